// Figures of the offline mix, one step per run so each step's peak memory is its own.
// bench_pace.py runs it beside sox on the same material and prints the ratios.
//   pace_bench.exe QV_PACE_DLL FOLDER place LIST_FILE      100 placements into 10 minutes, then a save
//   pace_bench.exe QV_PACE_DLL FOLDER long MUSIC_WAV       30 minutes filled, saved, reverberated
//   pace_bench.exe QV_PACE_DLL FOLDER one SOUND_WAV        one long sound into a 30-minute mix
//   pace_bench.exe - FOLDER save                           30 minutes converted and written, flush apart
//   pace_bench.exe - - kernels                             the reverb's two forms on 30 minutes
// Prints "name value" lines: seconds, and megabytes of peak private memory.

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "mix_math.h"
#include "reverb.h"
#include "wav_output.h"
#include "wav_fixture.h"

namespace {

double now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Processor time of this thread (user and kernel), for figures on a shared machine where
// wall time depends on what else runs.
double cpuNow() {
  FILETIME creation, exit, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) return 0.0;
  const auto seconds = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

double peakMegabytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PeakPagefileUsage) / (1024.0 * 1024.0);
}

void report(const char* name, double value) { std::printf("%s %.3f\n", name, value); }

template <typename Signature>
Signature bind(HMODULE module, const char* name) {
  auto address = GetProcAddress(module, name);
  if (!address) {
    std::printf("missing %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(address));
}

struct Pace {
  explicit Pace(const std::string& dll) {
    module = LoadLibraryA(dll.c_str());
    if (!module) {
      std::printf("cannot load %s\n", dll.c_str());
      std::exit(3);
    }
    init = bind<int (*)()>(module, "ht_init");
    lastError = bind<int (*)()>(module, "ht_last_error");
    begin = bind<int (*)(int)>(module, "ht_mix_begin");
    add = bind<int (*)(int, int, int)>(module, "ht_mix_add");
    save = bind<int (*)(int)>(module, "ht_mix_save");
    reverb = bind<int (*)(float, float, float, float, float)>(module, "ht_mix_reverb");
    mixFree = bind<void (*)()>(module, "ht_mix_free");
    if (init() != 1) fail("ht_init");
  }
  void fail(const char* step) {
    std::printf("failed %s error %d\n", step, lastError());
    std::exit(1);
  }
  void addFile(const std::string& path, int offsetMs, int volume) {
    pace_test::writeText("qv_pace_path.tmp", path);
    if (add(offsetMs, volume, 0) != 1) fail("ht_mix_add");
  }
  void saveTo(const std::string& path) {
    pace_test::writeText("qv_pace_path.tmp", path);
    if (save(1000) != 1) fail("ht_mix_save");
  }
  HMODULE module;
  int (*init)();
  int (*lastError)();
  int (*begin)(int);
  int (*add)(int, int, int);
  int (*save)(int);
  int (*reverb)(float, float, float, float, float);
  void (*mixFree)();
};

// The save's own file calls, with the flush timed apart: the flush waits for the disk,
// which the peer (sox) never asks for, so it is printed beside the ratio, not in it.
class TimedFlush : public pace::WindowsSaveFiles {
public:
  pace::SystemError flush() override {
    const double start = now();
    const double cpuStart = cpuNow();
    const pace::SystemError error = WindowsSaveFiles::flush();
    flushCpuSeconds += cpuNow() - cpuStart;
    flushSeconds += now() - start;
    return error;
  }
  double flushSeconds = 0.0;
  double flushCpuSeconds = 0.0;
};

class SaveSink : public pace::ByteSink {
public:
  explicit SaveSink(pace::ReplacingFile& file) : file_(file) {}
  bool write(const void* bytes, std::size_t count) override {
    const double start = now();
    const bool written = file_.write(bytes, count);
    writeSeconds += now() - start;
    return written;
  }
  double writeSeconds = 0.0;

private:
  pace::ReplacingFile& file_;
};

constexpr float kDry = 0.5f, kWet = 0.3f, kRoom = 0.5f, kDamping = 0.5f, kWidth = 1.0f;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string step = argv[3];
  if (step == "kernels") {
    // The frame-by-frame reference against the blocked pass, on 30 minutes of material.
    const std::int64_t frames = pace::mixFramesForMs(pace::kMaxMixMs);
    std::vector<float> mix(2 * frames);
    for (std::int64_t f = 0; f < frames; ++f) {
      mix[2 * f] = 0.3f * static_cast<float>((f % 101) - 50) / 50.0f;
      mix[2 * f + 1] = 0.3f * static_cast<float>((f % 203) - 101) / 101.0f;
    }
    const pace::ReverbSettings settings{kDry, kWet, kRoom, kDamping, kWidth};
    // The floor: one pass that only reads and writes the mix in memory (a gain the compiler
    // cannot know is 1), as the reverb's final mix pass does at the least.
    volatile float unity = 1.0f;
    const float gain = unity;
    double start = now();
    for (float& sample : mix) sample *= gain;
    report("floor_s", now() - start);
    start = now();
    pace::applyReverbReference(mix.data(), frames, settings);
    report("reverb_reference_s", now() - start);
    start = now();
    pace::applyReverbUsing(pace::ReverbLoops::Baseline, mix.data(), frames, settings);
    report("reverb_baseline_s", now() - start);
    start = now();
    pace::applyReverb(mix.data(), frames, settings);
    report("reverb_blocked_s", now() - start);
    start = now();
    pace::applyReverbUsing(pace::ReverbLoops::Wide, mix.data(), frames, settings);
    report("reverb_wide_s", now() - start);
    report("reverb_loops_here", pace::reverbLoopsRun(pace::ReverbLoops::Widest) ? 2.0
                                : pace::reverbLoopsRun(pace::ReverbLoops::Wide) ? 1.0
                                                                                 : 0.0);
    // The save's conversion alone, piece by piece as the save does it.
    std::vector<std::int16_t> piece(pace::kSavePieceFloats);
    start = now();
    for (std::size_t done = 0; done < mix.size(); done += pace::kSavePieceFloats) {
      const std::size_t count = std::min(pace::kSavePieceFloats, mix.size() - done);
      pace::convertToPcm16(mix.data() + done, count, 1000, piece.data());
    }
    report("save_conversion_s", now() - start);
    return 0;
  }

  if (step == "save") {
    // A 30-minute mix saved the way ht_mix_save saves it (the same functions, linked here),
    // with the flush timed apart. FOLDER is where the file goes.
    if (argc < 4 || !SetCurrentDirectoryA(argv[2])) return 2;
    const std::int64_t frames = pace::mixFramesForMs(pace::kMaxMixMs);
    std::vector<float> mix(2 * frames);
    for (std::int64_t f = 0; f < frames; ++f) {
      mix[2 * f] = 0.3f * static_cast<float>((f % 101) - 50) / 50.0f;
      mix[2 * f + 1] = 0.3f * static_cast<float>((f % 203) - 101) / 101.0f;
    }
    TimedFlush files;
    const double start = now();
    const double cpuStart = cpuNow();
    pace::WavPlan plan = pace::planWav(pace::infoEntriesFor(pace::TagText{}), mix.size());
    pace::ReplacingFile file(files);
    SaveSink sink(file);
    if (!file.create("save_ours.wav") || !pace::writeWav(sink, plan, mix.data(), mix.size(), 1000) || !file.commit()) {
      std::printf("failed save error %u\n", static_cast<unsigned>(file.error()));
      return 1;
    }
    const double total = now() - start;
    const double cpu = cpuNow() - cpuStart;
    report("save_inproc_cpu_s", cpu);
    report("save_flush_cpu_s", files.flushCpuSeconds);
    report("save_without_flush_cpu_s", cpu - files.flushCpuSeconds);
    report("save_inproc_s", total);
    report("save_flush_s", files.flushSeconds);
    report("save_without_flush_s", total - files.flushSeconds);
    report("save_write_s", sink.writeSeconds);
    return 0;
  }

  if (argc < 5 || !SetCurrentDirectoryA(argv[2])) return 2;
  Pace pace(argv[1]);
  const std::string input = argv[4];
  const double baseline = peakMegabytes();
  report("peak_mb_loaded", baseline);

  if (step == "place") {
    std::ifstream list(input);
    std::vector<std::pair<std::string, int>> sounds;
    std::string name;
    int offset = 0;
    while (list >> name >> offset) sounds.emplace_back(name, offset);
    if (pace.begin(600000) != 1) pace.fail("ht_mix_begin");
    const double start = now();
    for (const auto& [file, offsetMs] : sounds) pace.addFile(file, offsetMs, 300);
    report("place_s", now() - start);
    report("place_peak_mb", peakMegabytes());
    const double saveStart = now();
    pace.saveTo("place_ours.wav");
    report("place_save_s", now() - saveStart);
    return 0;
  }
  if (step == "long") {
    if (pace.begin(pace::kMaxMixMs) != 1) pace.fail("ht_mix_begin");
    report("long_mix_peak_mb", peakMegabytes());
    for (int minute = 0; minute < 30; ++minute) pace.addFile(input, minute * 60000, 1000);
    report("long_filled_peak_mb", peakMegabytes());
    double start = now();
    const double saveCpuStart = cpuNow();
    pace.saveTo("long_ours.wav");
    report("save_cpu_s", cpuNow() - saveCpuStart);
    report("save_s", now() - start);
    report("save_peak_mb", peakMegabytes());
    start = now();
    const double cpuStart = cpuNow();
    if (pace.reverb(kDry, kWet, kRoom, kDamping, kWidth) != 1) pace.fail("ht_mix_reverb");
    report("reverb_cpu_s", cpuNow() - cpuStart);
    report("reverb_s", now() - start);
    report("reverb_peak_mb", peakMegabytes());
    return 0;
  }
  if (step == "one") {
    if (pace.begin(pace::kMaxMixMs) != 1) pace.fail("ht_mix_begin");
    report("one_mix_peak_mb", peakMegabytes());
    const double start = now();
    pace.addFile(input, 1000, 1000);
    report("one_place_s", now() - start);
    report("one_place_peak_mb", peakMegabytes());
    return 0;
  }
  return 2;
}
