/*
 * Test helpers for the renderer tests: they build small sample vectors, drive the device callback
 * offline in chunks and split its interleaved output into left and right, poll a streamed emitter,
 * read and write files, and give each test process its own working folder. Offline::SetUp enters
 * that folder first, so the library's log and hand-off files land there, then resets volumes,
 * listener, reverb, HRTF and the mixer's block. TearDown frees every emitter slot and removes the
 * hand-off file.
 */
#include "fixtures.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine.h"
#include "space_api.h"

namespace space::testing {

std::vector<float> constant(size_t frames, float value) { return std::vector<float>(frames, value); }

std::vector<float> ramp(size_t frames, float step) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(i) * step;
  return out;
}

Stereo render(size_t frames, size_t chunk) {
  // Filled with -7 so a frame the callback leaves unwritten stands out from any real sample.
  std::vector<float> interleaved(frames * 2, -7.0f);
  for (size_t done = 0; done < frames;) {
    // The last call may be shorter: 2500 frames at chunk 1024 render as 1024, 1024, 452.
    const size_t n = std::min(chunk, frames - done);
    renderForTesting(interleaved.data() + done * 2, static_cast<uint32_t>(n));
    done += n;
  }
  Stereo out;
  for (size_t i = 0; i < frames; ++i) {
    out.left.push_back(interleaved[2 * i]);
    out.right.push_back(interleaved[2 * i + 1]);
  }
  return out;
}

void awaitStream(int id, size_t frames) {
  for (int waited = 0; streamedFramesReadyForTesting(id) < frames; ++waited) {
    // One-millisecond sleeps, so the wait gives up after about 20 seconds with a failure rather
    // than hanging.
    if (waited == 20000) {
      ADD_FAILURE() << "emitter " << id << " is not fed";
      return;
    }
    Sleep(1);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // Binary mode: lines split at '\n' only, so a '\r' before it stays in the line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Tests run in parallel processes: each works in a folder of its own, since the library
// reads and writes its files in the working directory.
void enterScratchFolder() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  // Wine reuses process ids, so a folder of an earlier test process may exist: take only a
  // folder this call created.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // The attempt number changes the name until CreateDirectoryA succeeds, so an existing folder is
  // never taken.
  for (unsigned attempt = 0;; ++attempt) {
    const std::string folder = std::string(base) + "qv_space_test_" + std::to_string(GetCurrentProcessId()) + "_" +
                               std::to_string(now.QuadPart) + "_" + std::to_string(attempt);
    if (CreateDirectoryA(folder.c_str(), nullptr)) {
      SetCurrentDirectoryA(folder.c_str());
      return;
    }
  }
}

void Offline::SetUp() {
  enterScratchFolder();
  useDeviceModeForTesting(DeviceMode::offline);
  for (int g = 0; g < 4; ++g) ha_set_group_volume(g, 1.0f);
  ha_set_master_volume(1.0f);
  ha_set_listener(0, 0, 0, 0);
  ha_set_air_absorption(0);
  ha_set_reverb(0.0f, 0.84f, 0.35f);
  ha_set_hrtf_enabled(1);
  mixer().clearReverb();
  mixer().restartBlock();
  std::remove("qv_space_log.txt");
}

void Offline::TearDown() {
  // Every slot of the 1024-entry table, claimed or not.
  for (int id = 0; id < 1024; ++id) ha_destroy_emitter(id);
  std::remove("qv_space_filepath.tmp");
}

int Offline::emitterWith(const std::vector<float>& sound, bool loop) {
  const int id = ha_create_emitter();
  EXPECT_GE(id, 0);
  const std::vector<unsigned char> bytes = floatWav(sound);
  EXPECT_EQ(ha_load_memory(id, bytes.data(), static_cast<int>(bytes.size())), 1);
  ha_play(id, loop ? 1 : 0);
  return id;
}

}  // namespace space::testing
