#include "fixtures.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine.h"
#include "space_api.h"

namespace space::testing {

namespace {

void put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void putTag(std::vector<unsigned char>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(tag[i]));
}

std::vector<unsigned char> wav(const void* data, size_t bytes, uint16_t format, uint16_t bits, int rate) {
  std::vector<unsigned char> out;
  putTag(out, "RIFF");
  put32(out, static_cast<uint32_t>(36 + bytes));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, format);
  put16(out, 1);
  put32(out, static_cast<uint32_t>(rate));
  put32(out, static_cast<uint32_t>(rate) * bits / 8);
  put16(out, bits / 8);
  put16(out, bits);
  putTag(out, "data");
  put32(out, static_cast<uint32_t>(bytes));
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) out.push_back(p[i]);
  return out;
}

}  // namespace

std::vector<unsigned char> floatWav(const std::vector<float>& samples, int rate) {
  return wav(samples.data(), samples.size() * sizeof(float), 3, 32, rate);
}

std::vector<unsigned char> pcm16Wav(const std::vector<int16_t>& samples, int rate) {
  return wav(samples.data(), samples.size() * sizeof(int16_t), 1, 16, rate);
}

std::vector<float> constant(size_t frames, float value) { return std::vector<float>(frames, value); }

std::vector<float> ramp(size_t frames, float step) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(i) * step;
  return out;
}

Stereo render(size_t frames, size_t chunk) {
  std::vector<float> interleaved(frames * 2, -7.0f);
  for (size_t done = 0; done < frames;) {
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
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Tests run in parallel processes: each works in a folder of its own, since the library
// reads and writes its files in the working directory.
void enterScratchFolder() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  static int counter = 0;
  const std::string folder = std::string(base) + "qv_space_test_" + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(counter++);
  CreateDirectoryA(folder.c_str(), nullptr);
  SetCurrentDirectoryA(folder.c_str());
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
