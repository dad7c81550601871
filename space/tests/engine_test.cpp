// Start-up, shut-down, devices, the emitter table and the loaders, through the exports,
// with the offline device; log lines compared with the library's wording.

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "fixtures.h"
#include "space_api.h"

namespace space::testing {
namespace {

const std::vector<std::string> kStartWithoutPhonon = {
    "ha_init start", "ma_context_init", "ma_context_get_devices", "load_phonon",
    "phonon.dll NOT FOUND in any search path", "phonon NOT loaded (HRTF disabled)", "ma_device_init",
    "ma_device_start", "ha_init OK"};

class EngineTest : public Offline {
 protected:
  void TearDown() override {
    ha_shutdown();
    useDeviceModeForTesting(DeviceMode::offline);
    Offline::TearDown();
  }
};

TEST_F(EngineTest, StartsWithoutSteamAudioAndASecondStartOnlyLogs) {
  EXPECT_EQ(ha_ping(), 42);
  EXPECT_EQ(ha_get_device_count(), 0);
  EXPECT_EQ(ha_get_device_name(0), 0);
  EXPECT_EQ(ha_set_device(0), 0);
  ASSERT_EQ(ha_init(), 1);
  EXPECT_EQ(readLines("qv_space_log.txt"), kStartWithoutPhonon);
  EXPECT_EQ(ha_init(), 1);
  std::vector<std::string> twice = kStartWithoutPhonon;
  twice.push_back("ha_init start");
  EXPECT_EQ(readLines("qv_space_log.txt"), twice);
  ha_shutdown();
  EXPECT_EQ(ha_ping(), 42);
  EXPECT_EQ(ha_get_device_count(), 0);
}

TEST_F(EngineTest, DeviceFailuresKeepTheContextOpenAndARetryRunsEveryStep) {
  struct Case {
    DeviceMode mode;
    const char* lastLine;
  } cases[] = {{DeviceMode::offlineFailOpen, "FAIL ma_device_init"},
               {DeviceMode::offlineFailStart, "FAIL ma_device_start"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastLine);
    std::remove("qv_space_log.txt");
    useDeviceModeForTesting(c.mode);
    EXPECT_EQ(ha_init(), 0);
    EXPECT_EQ(readLines("qv_space_log.txt").back(), c.lastLine);
    EXPECT_GE(ha_get_device_count(), 1) << "the context stays open after a failed start";
    useDeviceModeForTesting(DeviceMode::offline);
    std::remove("qv_space_log.txt");
    ASSERT_EQ(ha_init(), 1);
    EXPECT_EQ(readLines("qv_space_log.txt"), kStartWithoutPhonon);
    ha_shutdown();
  }
}

// A failed start leaves the context open; a device chosen afterwards runs, and shut-down
// must close it and the context although the engine never became ready.
TEST_F(EngineTest, ShutdownClosesWhatAFailedStartAndADeviceSwitchLeftOpen) {
  useDeviceModeForTesting(DeviceMode::offlineFailOpen);
  EXPECT_EQ(ha_init(), 0);
  useDeviceModeForTesting(DeviceMode::offline);
  ASSERT_GE(ha_get_device_count(), 1);
  ASSERT_EQ(ha_set_device(0), 1);
  EXPECT_TRUE(deviceOpenForTesting());
  ha_shutdown();
  EXPECT_FALSE(deviceOpenForTesting());
  EXPECT_EQ(ha_get_device_count(), 0) << "the context is closed";
  EXPECT_EQ(ha_set_device(0), 0);
  ASSERT_EQ(ha_init(), 1) << "a start after it runs every step again";
}

// The real device (the test sink through Wine's PulseAudio driver) with a stop that hangs:
// ha_shutdown returns after its bound and the device, still running until its stop returns,
// no longer reaches the mixer; a start right away opens a new device that plays.
TEST_F(EngineTest, AHungDeviceStopHoldsNeitherShutdownNorTheNextStart) {
  useDeviceModeForTesting(DeviceMode::real);
  if (ha_init() != 1) GTEST_SKIP() << "no output device here";
  auto awaitCallbacks = [] {
    const uint64_t before = mixingCallbacksForTesting();
    for (int waited = 0; mixingCallbacksForTesting() < before + 3 && waited < 5000; waited += 5) Sleep(5);
    return mixingCallbacksForTesting() >= before + 3;
  };
  ASSERT_TRUE(awaitCallbacks()) << "the device never called back";
  deviceFaultForTesting(DeviceCall::stop, 1, 4 * kDeviceAnswerMs);
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  ha_shutdown();
  QueryPerformanceCounter(&end);
  const double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  EXPECT_LE(ms, 2.0 * kDeviceAnswerMs);  // room for a busy machine, well below the stall
  std::printf("ha_shutdown: %.1f ms with the device's stop hung for %u ms\n", ms, 4 * kDeviceAnswerMs);
  EXPECT_EQ(deviceCallsAwaitedForTesting(), 1);
  const std::vector<std::string> log = readLines("qv_space_log.txt");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "audio device did not answer ma_device_stop within 500 ms; it is closed once it does"),
            log.end());
  // The old device still runs (its stop has not begun) but mixes nothing: the mixer may be
  // started again by another device at any moment.
  const uint64_t afterShutdown = mixingCallbacksForTesting();
  Sleep(300);
  EXPECT_EQ(mixingCallbacksForTesting(), afterShutdown);
  ASSERT_EQ(ha_init(), 1) << "a start while the old device is still stopping";
  EXPECT_TRUE(awaitCallbacks()) << "the new device plays";
  ha_shutdown();
  for (int waited = 0; deviceCallsAwaitedForTesting() != 0 && waited < 5000; waited += 10) Sleep(10);
  EXPECT_EQ(deviceCallsAwaitedForTesting(), 0) << "the hung stop returned and its device closed";
  deviceFaultForTesting(DeviceCall::stop, 0, 0);
}

// ma_context_init joins the calling thread (the game's) to COM's multithreaded apartment and
// closing the context leaves it. With every stop hung, two devices at once outlive
// ha_shutdown and their contexts are closed on the threads left stopping them: the game's
// thread must still leave the apartment at each ha_shutdown, or a game that next asks COM for
// a single-threaded apartment on it (for speech output, say) is refused for good. A game's
// thread already in a single-threaded apartment keeps it: it was never joined.
TEST_F(EngineTest, TheGameThreadLeavesCOMAtShutdownWhileHungStopsKeepTheirContexts) {
  useDeviceModeForTesting(DeviceMode::real);
  HMODULE ole32 = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(ole32, nullptr);
  using Initialize = HRESULT(WINAPI*)(void*, DWORD);
  using Uninitialize = void(WINAPI*)();
  auto initialize = reinterpret_cast<Initialize>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoInitializeEx")));
  auto uninitialize = reinterpret_cast<Uninitialize>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoUninitialize")));
  // S_OK on a thread in no apartment, S_FALSE in a single-threaded one, an error in the
  // multithreaded one.
  auto askForSingleThreaded = [&] {
    const HRESULT result = initialize(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(result)) uninitialize();
    return result;
  };
  ASSERT_EQ(askForSingleThreaded(), S_OK);
  if (ha_init() != 1) GTEST_SKIP() << "no output device here";
  ha_shutdown();
  ASSERT_EQ(askForSingleThreaded(), S_OK) << "a clean start and stop";
  struct Case {
    bool gameInSingleThreaded;
    int hungStops;
  } cases[] = {{true, 1}, {false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gameInSingleThreaded ? "the game's thread in a single-threaded apartment" : "the game's thread outside COM");
    if (c.gameInSingleThreaded) {
      ASSERT_EQ(initialize(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    const HRESULT expected = c.gameInSingleThreaded ? S_FALSE : S_OK;
    deviceFaultForTesting(DeviceCall::stop, 1, 4 * kDeviceAnswerMs, true);
    for (int cycle = 1; cycle <= c.hungStops; ++cycle) {
      SCOPED_TRACE(::testing::Message() << "hung stop " << cycle);
      EXPECT_EQ(ha_init(), 1);
      ha_shutdown();
      EXPECT_EQ(deviceCallsAwaitedForTesting(), cycle);
      EXPECT_EQ(askForSingleThreaded(), expected) << "the game's thread's apartment changed";
    }
    deviceFaultForTesting(DeviceCall::stop, 0, 0);
    for (int waited = 0; deviceCallsAwaitedForTesting() != 0 && waited < 10000; waited += 10) Sleep(10);
    EXPECT_EQ(deviceCallsAwaitedForTesting(), 0) << "the hung stops returned and closed their devices";
    EXPECT_EQ(askForSingleThreaded(), expected);
    EXPECT_EQ(ha_init(), 1) << "a start once the driver answers again";
    ha_shutdown();
    EXPECT_EQ(askForSingleThreaded(), expected);
    if (c.gameInSingleThreaded) uninitialize();
  }
  FreeLibrary(ole32);
}

TEST_F(EngineTest, DeviceNamesAreWrittenWithoutLineEnd) {
  ASSERT_EQ(ha_init(), 1);
  const int count = ha_get_device_count();
  ASSERT_GE(count, 1);
  writeFile("qv_space_devicename.tmp", "untouched");
  EXPECT_EQ(ha_get_device_name(count), 0);
  EXPECT_EQ(ha_get_device_name(-1), 0);
  EXPECT_EQ(readFile("qv_space_devicename.tmp"), "untouched");
  EXPECT_EQ(ha_set_device(count), 0);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ha_get_device_name(i), 1);
    const std::string name = readFile("qv_space_devicename.tmp");
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos);
  }
}

TEST_F(EngineTest, RestartKeepsSettingsButResetsGroupVolumes) {
  ASSERT_EQ(ha_init(), 1);
  ha_set_master_volume(0.5f);
  ha_set_group_volume(1, 0.2f);
  ha_shutdown();
  ASSERT_EQ(ha_init(), 1);
  const int id = emitterWith(constant(4096, 0.5f), true);
  ha_set_emitter_group(id, 1);
  const Stereo out = render(1024);
  EXPECT_NEAR(out.left[7], 0.5f * 0.5f * 0.5f, 1e-6f);  // master kept, group back at 1.0
}

TEST_F(EngineTest, EmitterTableFillsAndReusesTheLowestFreeSlot) {
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(ha_create_emitter(), i);
  EXPECT_EQ(ha_create_emitter(), -1);
  ha_destroy_emitter(5);
  EXPECT_EQ(ha_create_emitter(), 5);
  ha_destroy_emitter(1024);
  ha_destroy_emitter(-1);
  EXPECT_EQ(ha_is_playing(-1), 0);
  EXPECT_EQ(ha_is_playing(1024), 0);
}

TEST_F(EngineTest, PlayBeforeAnyLoadDoesNothing) {
  const int id = ha_create_emitter();
  ha_play(id, 1);
  EXPECT_EQ(ha_is_playing(id), 0);
}

TEST_F(EngineTest, LoadSoundFailuresAreLogged) {
  const int claimed = ha_create_emitter();
  struct Case {
    const char* name;
    int id;
    const char* handoff;  // nullptr: no hand-off file
    std::vector<std::string> lines;
  } cases[] = {
      {"id 1024", 1024, "x.wav", {"load_sound fail: invalid id"}},
      {"id -1", -1, "x.wav", {"load_sound fail: invalid id"}},
      {"unclaimed slot", 700, "x.wav", {"load_sound fail: emitter not active"}},
      {"no hand-off file", claimed, nullptr, {"load_sound fail: could not read temp file"}},
      {"missing sound file", claimed, "no_such_sound.wav\r\n",
       {"load_sound reading filepath: 'no_such_sound.wav'", "load_sound: fopen FAILED! errno = 2",
        "load_sound fail: ma_decoder_init_file failed with code -7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("qv_space_log.txt");
    std::remove("qv_space_filepath.tmp");
    if (c.handoff) writeFile("qv_space_filepath.tmp", c.handoff);
    EXPECT_EQ(ha_load_sound(c.id), 0);
    EXPECT_EQ(readLines("qv_space_log.txt"), c.lines);
  }
}

TEST_F(EngineTest, LoadMemoryRefusesShortNullAndUndecodableBytesCleanly) {
  const int id = ha_create_emitter();
  const unsigned char three[3] = {'R', 'I', 'F'};
  EXPECT_EQ(ha_load_memory(id, three, 3), 0);
  EXPECT_EQ(ha_load_memory(id, nullptr, 100), 0);
  EXPECT_EQ(ha_load_memory(id, three, 0), 0);
  EXPECT_EQ(ha_load_memory(id, three, -5), 0);
  EXPECT_EQ(ha_load_memory(1024, three, 3), 0);
  EXPECT_TRUE(readLines("qv_space_log.txt").empty()) << "bad arguments log nothing";

  const std::vector<unsigned char> wav = floatWav(constant(4096, 0.5f));
  std::mt19937 random(11);
  std::vector<std::vector<unsigned char>> undecodable;
  for (size_t size : {4u, 7u, 44u, 300u, 5000u}) {
    std::vector<unsigned char> noise(size);
    for (auto& b : noise) b = static_cast<unsigned char>(random());
    undecodable.push_back(noise);
  }
  undecodable.emplace_back(wav.begin(), wav.begin() + 20);  // cut inside the header
  for (const auto& bytes : undecodable) {
    SCOPED_TRACE(bytes.size());
    std::remove("qv_space_log.txt");
    EXPECT_EQ(ha_load_memory(id, bytes.data(), static_cast<int>(bytes.size())), 0);
    const std::vector<std::string> lines = readLines("qv_space_log.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("load_memory failed, code -", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(", " + std::to_string(bytes.size()) + " bytes"), std::string::npos) << lines[0];
    ha_play(id, 1);
    EXPECT_EQ(ha_is_playing(id), 0) << "a failed load leaves no sound";
  }
  // A good load after the failures plays, and the caller's buffer is not needed afterwards.
  std::vector<unsigned char> copy = wav;
  ASSERT_EQ(ha_load_memory(id, copy.data(), static_cast<int>(copy.size())), 1);
  copy.assign(copy.size(), 0);
  ha_play(id, 1);
  EXPECT_NEAR(render(1024).left[3], 0.25f, 1e-6f);
}

TEST_F(EngineTest, LoadSoundRefusesRandomTruncatedAndEmptyFilesCleanly) {
  const int id = ha_create_emitter();
  const std::vector<unsigned char> wav = floatWav(constant(4096, 0.5f));
  const std::string flac = readFile(std::string(QV_SPACE_FIXTURES) + "\\tone.flac");
  std::mt19937 random(17);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"random bytes", noise},
      {"wav cut in its header", std::string(wav.begin(), wav.begin() + 30)},
      {"flac cut after its signature", flac.substr(0, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("broken.snd", c.bytes);
    writeFile("qv_space_filepath.tmp", "broken.snd");
    std::remove("qv_space_log.txt");
    EXPECT_EQ(ha_load_sound(id), 0);
    const std::vector<std::string> lines = readLines("qv_space_log.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "load_sound: fopen SUCCESS! The file exists and is readable.");
    EXPECT_EQ(lines[2].rfind("load_sound fail: ma_decoder_init_file failed with code -", 0), 0u) << lines[2];
    ha_play(id, 1);
    EXPECT_EQ(ha_is_playing(id), 0);
  }
}

TEST_F(EngineTest, SoundFilesOfEveryFormatLoadAndPlayToTheirEnd) {
  struct Case {
    const char* file;
    int frames;  // half a second at 48 kHz
  } cases[] = {{"tone_44k_16bit.wav", 24000}, {"tone.flac", 24000}, {"tone.mp3", 24000}, {"tone.ogg", 24000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const int id = ha_create_emitter();
    writeFile("qv_space_filepath.tmp", std::string(QV_SPACE_FIXTURES) + "\\" + c.file + "\r\n");
    ASSERT_EQ(ha_load_sound(id), 1);
    ha_play(id, 0);
    const Stereo out = render(48 * 1024);
    EXPECT_EQ(ha_is_playing(id), 0);
    int audible = 0;
    double energy = 0;
    for (size_t j = 0; j < out.left.size(); ++j) {
      if (std::fabs(out.left[j]) > 1e-4f) ++audible;
      energy += out.left[j] * out.left[j];
    }
    // The tone's amplitude is 0.5, centred (x 0.5): RMS 0.177 over its length. MP3 adds
    // encoder delay and padding.
    EXPECT_NEAR(audible, c.frames, 2500);
    EXPECT_NEAR(std::sqrt(energy / c.frames), 0.177, 0.02);
    ha_destroy_emitter(id);
  }
}

TEST_F(EngineTest, HandoffPathKeepsATrailingTab) {
  const int id = ha_create_emitter();
  writeFile("qv_space_filepath.tmp", std::string(QV_SPACE_FIXTURES) + "\\tone.flac\t");
  EXPECT_EQ(ha_load_sound(id), 0);
  EXPECT_NE(readLines("qv_space_log.txt").back().find("ma_decoder_init_file failed"), std::string::npos);
}

// A game that unloads the library without ha_shutdown and loads it again finds it still
// running (it holds itself while its threads run): ha_init continues that session. Calling
// ha_shutdown first starts afresh.
TEST_F(EngineTest, InitOnARunningLibraryContinuesItsSessionAndShutdownFirstStartsAfresh) {
  ASSERT_EQ(ha_init(), 1);
  const int id = emitterWith(constant(4096, 0.5f), true);
  ha_set_group_volume(0, 0.5f);
  EXPECT_EQ(ha_init(), 1);
  EXPECT_EQ(ha_is_playing(id), 1) << "the session goes on";
  EXPECT_EQ(render(1024).left[10], 0.5f * 0.5f * 0.5f) << "and keeps its group volumes";

  ha_shutdown();
  ASSERT_EQ(ha_init(), 1);
  EXPECT_EQ(ha_create_emitter(), id) << "every emitter was freed";
  ha_play(id, 1);
  EXPECT_EQ(ha_is_playing(id), 0) << "with no sound";
  const int other = emitterWith(constant(4096, 0.5f), true);
  EXPECT_EQ(render(1024).left[10], 0.5f * 0.5f) << "group volumes are 1 again";
  ha_destroy_emitter(other);
  ha_shutdown();
}

}  // namespace
}  // namespace space::testing
