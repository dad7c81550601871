// Render time per 1024-frame block for 64, 256 and 1024 looping emitters at spread
// positions, offline through the device callback, in the scenes of the game (the same
// 48 kHz sound loaded into every emitter, or a different one each): panned only;
// with air absorption and the reverb; binaural through the stand-in library (its own time
// reported apart); and with 44.1 kHz 16-bit WAV and Ogg Vorbis sources, which pay for
// resampling and decoding. Run by tests/space_openal_bench/bench.sh, which times OpenAL
// Soft on the same scene before and after this program and prints the ratios from the
// "figure" lines at the end. The streamed rows count dry blocks at the device's pace: one
// file stalled among eight streams, and 32 streams at pitch 4 ("space_bench streams" runs
// only these).

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine.h"
#include "streaming.h"
#include "space_api.h"
#include "standin_control.h"
#include "wav_bytes.h"

namespace {

using space::testing::pcm16Wav;

constexpr int kFramesPerSound = 24000;  // half a second at 48 kHz

// The same spread as the OpenAL Soft program: a golden-angle spiral, 2 to 41 m away.
void placeEmitter(int i, float& x, float& y) {
  const float angle = static_cast<float>(i) * 2.39996323f;
  const float radius = 2.0f + static_cast<float>(i % 40);
  x = radius * std::cos(angle);
  y = radius * std::sin(angle);
}

std::vector<int16_t> noiseTone(int frames, int rate) {
  std::vector<int16_t> samples(static_cast<size_t>(frames));
  uint32_t seed = 12345;
  for (int i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    samples[static_cast<size_t>(i)] =
        static_cast<int16_t>(8000.0 * std::sin(2.0 * 3.14159265 * 440.0 * i / rate) + 4000.0 * noise);
  }
  return samples;
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double ticksPerMicrosecond() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart) / 1e6;
}

struct Figures {
  double medianUs;
  double meanUs;
  double binauralUs;  // time inside the stand-in's apply, per block
};

Figures timeBlocks(PhononStandinControl* control) {
  std::vector<float> buffer(2 * 1024);
  for (int i = 0; i < 5; ++i) space::renderForTesting(buffer.data(), 1024);  // warm up
  std::vector<double> times;
  const long long applyBefore = control ? control->applyTicks.load() : 0;
  const double perUs = ticksPerMicrosecond();
  double total = 0;
  while (times.size() < 200 && (times.size() < 20 || total < 3e6)) {
    LARGE_INTEGER begin, end;
    QueryPerformanceCounter(&begin);
    space::renderForTesting(buffer.data(), 1024);
    QueryPerformanceCounter(&end);
    times.push_back(static_cast<double>(end.QuadPart - begin.QuadPart) / perUs);
    total += times.back();
  }
  const double applyUs = control ? static_cast<double>(control->applyTicks.load() - applyBefore) / perUs : 0;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  return {sorted[sorted.size() / 2], total / static_cast<double>(times.size()),
          applyUs / static_cast<double>(times.size())};
}

// The device's pace: one block every 1024 / 48000 s, each timed on this thread (the
// device thread's share), with the streaming thread's CPU time over the same blocks.
struct PacedFigures {
  double medianUs, meanUs, worstUs;
  double cpuUsPerBlock;  // this thread's CPU time: blind to the time others took the core
  double streamingCpuUsPerBlock;
  uint64_t dryReads;
};

PacedFigures timePacedBlocks(int blocks) {
  std::vector<float> buffer(2 * 1024);
  const double perUs = ticksPerMicrosecond();
  const double blockUs = 1024.0 * 1e6 / 48000.0;
  for (int i = 0; i < 10; ++i) space::renderForTesting(buffer.data(), 1024);  // warm up
  Sleep(200);  // the rings fill up again
  auto ownCpuUs = [] {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto us = [](const FILETIME& t) {
      return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10.0;
    };
    return us(kernel) + us(user);
  };
  double renderCpuUs = 0;
  const double cpuBefore = space::streamingThreadCpuSecondsForTesting();
  const uint64_t dryBefore = space::streamDryReadsForTesting();
  std::vector<double> times;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < blocks; ++i) {
    LARGE_INTEGER begin, end;
    const double cpuAtStart = ownCpuUs();
    QueryPerformanceCounter(&begin);
    space::renderForTesting(buffer.data(), 1024);
    QueryPerformanceCounter(&end);
    renderCpuUs += ownCpuUs() - cpuAtStart;
    times.push_back(static_cast<double>(end.QuadPart - begin.QuadPart) / perUs);
    for (;;) {  // to the next block's deadline
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      const double late = static_cast<double>(now.QuadPart - start.QuadPart) / perUs - (i + 1) * blockUs;
      if (late >= 0) break;
      Sleep(late < -2000 ? 1 : 0);
    }
  }
  const double cpuUs = (space::streamingThreadCpuSecondsForTesting() - cpuBefore) * 1e6;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double t : times) total += t;
  return {sorted[sorted.size() / 2], total / static_cast<double>(times.size()), sorted.back(),
          renderCpuUs / static_cast<double>(blocks), cpuUs / static_cast<double>(blocks),
          space::streamDryReadsForTesting() - dryBefore};
}

// Every emitter gets the same bytes (they then share one decoded sound), or with
// `distinct` a copy whose last sample differs, so each holds a sound of its own.
void loadScene(int count, const std::vector<unsigned char>& sound, bool distinct = false) {
  for (int id = 0; id < 1024; ++id) ha_destroy_emitter(id);
  for (int i = 0; i < count; ++i) {
    const int id = ha_create_emitter();
    std::vector<unsigned char> bytes = sound;
    if (distinct) {
      bytes[bytes.size() - 2] = static_cast<unsigned char>(i);
      bytes[bytes.size() - 1] = static_cast<unsigned char>(i >> 8);
    }
    if (ha_load_memory(id, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      std::printf("load failed\n");
      std::exit(2);
    }
    float x = 0, y = 0;
    placeEmitter(i, x, y);
    ha_set_emitter_pos(id, x, y, 0);
    ha_play(id, 1);
  }
}

// The rows of streamed sounds that tell dry blocks, not times.
void streamRows(const std::vector<unsigned char>& longWav44) {
  // One slow file among eight looping streams: one file's reads held for 2 s at the real
  // pace; the dry blocks of the seven healthy streams (a stream that misses frames is
  // heard as a gap).
  {
    for (int id = 0; id < 1024; ++id) ha_destroy_emitter(id);
    int ids[8];
    for (int i = 0; i < 8; ++i) {
      const std::string name = "bench_stream" + std::to_string(i) + ".wav";
      std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(longWav44.data()),
                                                  static_cast<std::streamsize>(longWav44.size()));
      std::ofstream("qv_space_filepath.tmp", std::ios::binary) << name;
      ids[i] = ha_create_emitter();
      ha_load_sound(ids[i]);
      ha_play(ids[i], 1);
    }
    Sleep(300);
    space::holdReadsOfFilesForTesting("bench_stream0.wav");
    const uint32_t stalledBefore = space::emitterDryReadsForTesting(ids[0]);
    uint32_t healthyBefore = 0;
    for (int i = 1; i < 8; ++i) healthyBefore += space::emitterDryReadsForTesting(ids[i]);
    timePacedBlocks(94);  // 2 s
    uint32_t healthy = 0;
    for (int i = 1; i < 8; ++i) healthy += space::emitterDryReadsForTesting(ids[i]);
    const uint32_t stalled = space::emitterDryReadsForTesting(ids[0]) - stalledBefore;
    space::holdFileReadsForTesting(false);
    std::printf("\nOne file's reads held 2 s among 8 looping streams: %u dry blocks on the 7 healthy streams, %u on "
                "the stalled one\n",
                healthy - healthyBefore, stalled);
    std::printf("figure qv_space_stall_healthy_dry_blocks %u\n", healthy - healthyBefore);
    for (int i = 0; i < 8; ++i) ha_destroy_emitter(ids[i]);
  }
  // Many streams at the top pitch: 32 looping streamed sounds at pitch 4 each need four
  // times their frames, so the readers must serve the one nearest to dry first; the dry
  // blocks over 2 s at the real pace (the eight files above, four emitters each).
  {
    constexpr int kStreams = 32;
    int ids[kStreams];
    for (int i = 0; i < kStreams; ++i) {
      std::ofstream("qv_space_filepath.tmp", std::ios::binary) << "bench_stream" << i % 8 << ".wav";
      ids[i] = ha_create_emitter();
      ha_load_sound(ids[i]);
      ha_set_emitter_pitch(ids[i], 4.0f);
      float x = 0, y = 0;
      placeEmitter(i, x, y);
      ha_set_emitter_pos(ids[i], x, y, 0);
      ha_play(ids[i], 1);
    }
    Sleep(300);
    // Counted over the paced blocks only: the warm-up renders back to back, faster than
    // any device asks, and a ring holds only four blocks at pitch 4.
    const PacedFigures f = timePacedBlocks(94);  // 2 s
    std::printf("%d looping streams at pitch 4 for 2 s: %llu dry blocks among them (device thread median %.1f us "
                "per block, readers' CPU %.1f us per block)\n",
                kStreams, static_cast<unsigned long long>(f.dryReads), f.medianUs, f.streamingCpuUsPerBlock);
    std::printf("figure qv_space_32_streams_pitch4_dry_blocks %llu\n", static_cast<unsigned long long>(f.dryReads));
    for (int id : ids) ha_destroy_emitter(id);
  }
}

}  // namespace

// With "streams" only the streamed rows run (a quick look at the readers).
int main(int argc, char** argv) {
  const bool streamsOnly = argc > 1 && std::string(argv[1]) == "streams";

  // Work in a scratch folder with the stand-in Steam Audio at lib/phonon.dll.
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  const std::string folder = std::string(base) + "qv_space_bench_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  SetCurrentDirectoryA(folder.c_str());
  CreateDirectoryA("lib", nullptr);
  CopyFileA((std::string(QV_PHONON_DIR) + "\\full\\phonon.dll").c_str(), "lib\\phonon.dll", FALSE);
  space::useDeviceModeForTesting(space::DeviceMode::offline);
  if (ha_init() != 1) return 2;
  PhononStandinControl* control = nullptr;
  if (HMODULE phonon = GetModuleHandleA("phonon.dll")) {
    auto fn = reinterpret_cast<PhononStandinControlFn>(
        reinterpret_cast<void*>(GetProcAddress(phonon, "phonon_standin_control")));
    if (fn) control = fn();
  }

  const std::vector<unsigned char> wav48 = pcm16Wav(noiseTone(kFramesPerSound, 48000), 48000);
  std::vector<float> floatTone(kFramesPerSound);
  {
    const std::vector<int16_t> tone = noiseTone(kFramesPerSound, 48000);
    // Not 16-bit values, so the decoded sound stays float.
    for (size_t i = 0; i < tone.size(); ++i) floatTone[i] = static_cast<float>(tone[i]) / 32768.0f + 1e-6f;
  }
  const std::vector<unsigned char> floatWav48 = space::testing::floatWav(floatTone);
  const std::vector<unsigned char> wav44 = pcm16Wav(noiseTone(22050, 44100), 44100);
  const std::vector<unsigned char> ogg = readBytes(std::string(QV_SPACE_FIXTURES) + "\\tone.ogg");
  const std::vector<unsigned char> longWav44 = pcm16Wav(noiseTone(10 * 44100, 44100), 44100);
  const std::vector<unsigned char> longOgg = readBytes(std::string(QV_SPACE_FIXTURES) + "\\tone_10s.ogg");
  if (streamsOnly) {
    streamRows(longWav44);
    ha_shutdown();
    return 0;
  }

  std::printf("qv_space render time per 1024-frame block (48 kHz stereo), microseconds\n");
  std::printf("%-44s %8s %10s %10s\n", "scene", "emitters", "median", "mean");
  double ours1024AirReverb = 0, ours1024Panned = 0;
  struct Scene {
    const char* name;
    bool air, reverb, binaural;
  } scenes[] = {{"panned", false, false, false},
                {"panned + air absorption + reverb", true, true, false},
                {"binaural (stand-in) + air + reverb", true, true, true}};
  for (int count : {64, 256, 1024}) {
    loadScene(count, wav48);
    for (const Scene& scene : scenes) {
      ha_set_air_absorption(scene.air ? 1 : 0);
      ha_set_reverb(scene.reverb ? 0.3f : 0.0f, 0.84f, 0.35f);
      ha_set_hrtf_enabled(scene.binaural ? 1 : 0);
      const Figures f = timeBlocks(control);
      std::printf("%-44s %8d %10.1f %10.1f", scene.name, count, f.medianUs, f.meanUs);
      if (scene.binaural) std::printf("   (stand-in's own apply: %.1f per block)", f.binauralUs);
      std::printf("\n");
      if (count == 1024 && !scene.binaural) (scene.air ? ours1024AirReverb : ours1024Panned) = f.medianUs;
    }
  }
  ha_set_air_absorption(1);
  ha_set_reverb(0.3f, 0.84f, 0.35f);
  ha_set_hrtf_enabled(0);
  double ours1024Distinct = 0;
  for (int count : {64, 256, 1024}) {
    loadScene(count, wav48, true);
    const Figures f = timeBlocks(control);
    std::printf("%-44s %8d %10.1f %10.1f\n", "air + reverb, a different sound each", count, f.medianUs, f.meanUs);
    if (count == 1024) ours1024Distinct = f.medianUs;
  }
  // Sounds up to 8 s are decoded (and resampled) once when loaded; longer ones pay for it
  // on the device thread, block by block.
  struct Source {
    const char* name;
    const std::vector<unsigned char>* bytes;
    int largest;
  } sources[] = {{"0.5 s 44.1 kHz 16-bit WAV, air + reverb", &wav44, 1024},
                 {"0.5 s Ogg Vorbis, air + reverb", &ogg, 1024}};
  for (const Source& source : sources) {
    for (int count : {64, 256, 1024}) {
      if (count > source.largest) continue;
      loadScene(count, *source.bytes);
      const Figures f = timeBlocks(control);
      std::printf("%-44s %8d %10.1f %10.1f\n", source.name, count, f.medianUs, f.meanUs);
    }
  }

  // Streamed against decoded-at-load, at the device's pace: blocks rendered back to back
  // would outrun any streaming thread and time only the silence of dry rings.
  std::printf("\nAt the device's pace, air + reverb, 300 blocks: device-thread microseconds per block, wall\n"
              "time (median, mean, worst) and CPU time (mean; counted in the system's ticks, so only the mean\n"
              "over many blocks means anything); the streaming thread's CPU per block beside it (another core)\n");
  std::printf("%-40s %8s %8s %8s %8s %8s %12s %6s\n", "scene", "emitters", "median", "mean", "worst", "CPU",
              "stream CPU", "dry");
  // Like for like is a decoded sound of its own per emitter: each streamed emitter reads a
  // ring of its own, fresh from the streaming thread's core, so each decoded one reads a
  // buffer of its own too and both read new memory for every emitter. A 16-bit sound is
  // kept as 16-bit (2 bytes a frame, half a ring's 4), a float one as float (the same bytes
  // as a ring). Emitters that all share one decoded sound read the same few kilobytes,
  // which stay in this core's caches: a cheaper scene than any streamed one can be.
  struct Paced {
    const char* name;
    const std::vector<unsigned char>* bytes;
    bool distinct;
  } paced[] = {{"0.5 s Ogg, decoded at load, all share", &ogg, false},
               {"0.5 s 16-bit WAV, decoded, one each", &wav48, true},
               {"0.5 s float WAV, decoded, one each", &floatWav48, true},
               {"10 s Ogg Vorbis, streamed", &longOgg, false},
               {"10 s 44.1 kHz WAV, streamed", &longWav44, false}};
  for (int count : {256, 1024}) {
    double sharedMedian = 0, eachMedian = 0, eachCpu = 0, floatEachMedian = 0;
    for (const Paced& p : paced) {
      loadScene(count, *p.bytes, p.distinct);
      const PacedFigures f = timePacedBlocks(300);
      std::printf("%-40s %8d %8.1f %8.1f %8.1f %8.1f %12.1f %6llu\n", p.name, count, f.medianUs, f.meanUs, f.worstUs,
                  f.cpuUsPerBlock, f.streamingCpuUsPerBlock, static_cast<unsigned long long>(f.dryReads));
      if (p.bytes == &ogg) sharedMedian = f.medianUs;
      if (p.bytes == &wav48) {
        eachMedian = f.medianUs;
        eachCpu = f.cpuUsPerBlock;
      }
      if (p.bytes == &floatWav48) floatEachMedian = f.medianUs;
      if (p.bytes == &longOgg) {
        std::printf("  streamed Ogg / decoded at load, %d emitters, device thread, wall median%s:\n", count,
                    f.dryReads ? " (rings ran dry: the streaming thread could not keep up, so these flatter streaming)"
                               : "");
        std::printf("    %.2f against a 16-bit sound each: like for like, every emitter reads memory of its own "
                    "(target 1.5 or less; CPU mean %.2f)\n",
                    f.medianUs / eachMedian, f.cpuUsPerBlock / eachCpu);
        std::printf("    %.2f against a float sound each: like for like, and the same 4 bytes a frame as a ring\n",
                    f.medianUs / floatEachMedian);
        std::printf("    %.2f against one sound all %d share: not like for like, its frames never leave this core's "
                    "caches\n",
                    f.medianUs / sharedMedian, count);
        std::printf("figure qv_space_%d_streamed_ogg_ratio %.3f\n", count, f.medianUs / eachMedian);
        std::printf("figure qv_space_%d_streamed_ogg_shared_ratio %.3f\n", count, f.medianUs / sharedMedian);
      }
    }
  }
  streamRows(longWav44);
  // bench.sh times OpenAL Soft before and after this program and takes its faster median;
  // the scenes set against it are timed a second time here and the faster median of the
  // two taken, so both sides are measured the same way.
  std::printf("\nThe scenes set against OpenAL Soft, timed again (the figures take the faster median of the two "
              "passes, as for OpenAL Soft)\n");
  ha_set_hrtf_enabled(0);
  loadScene(1024, wav48);
  for (const bool air : {false, true}) {
    ha_set_air_absorption(air ? 1 : 0);
    ha_set_reverb(air ? 0.3f : 0.0f, 0.84f, 0.35f);
    const Figures f = timeBlocks(control);
    std::printf("%-44s %8d %10.1f %10.1f\n", air ? "panned + air absorption + reverb" : "panned", 1024, f.medianUs,
                f.meanUs);
    double& figure = air ? ours1024AirReverb : ours1024Panned;
    figure = std::min(figure, f.medianUs);
  }
  loadScene(1024, wav48, true);
  {
    const Figures f = timeBlocks(control);
    std::printf("%-44s %8d %10.1f %10.1f\n", "air + reverb, a different sound each", 1024, f.medianUs, f.meanUs);
    ours1024Distinct = std::min(ours1024Distinct, f.medianUs);
  }
  std::printf("figure qv_space_1024_panned %.1f\n", ours1024Panned);
  std::printf("figure qv_space_1024_air_reverb %.1f\n", ours1024AirReverb);
  std::printf("figure qv_space_1024_air_reverb_distinct %.1f\n", ours1024Distinct);
  for (int id = 0; id < 1024; ++id) ha_destroy_emitter(id);
  ha_shutdown();
  return 0;
}
