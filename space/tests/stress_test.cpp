// One host thread creating, loading (files and memory), playing, moving, reloading and
// destroying emitters at random for a minute while another thread runs the device callback
// without pause, with binaural effects from the stand-in library and HRTF replacements.
// The stand-in counts calls that reach a released effect or HRTF, the decoder backend
// counts reads of closed decoders; both must stay 0, and nothing may crash or hang.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "fixtures.h"
#include "space_api.h"
#include "standin_control.h"

namespace space::testing {
namespace {

using StressTest = Offline;

LONG WINAPI reportCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "crash: exception 0x%08lX at %p\n", info->ExceptionRecord->ExceptionCode,
               info->ExceptionRecord->ExceptionAddress);
  ExitProcess(3);
}

TEST_F(StressTest, RandomHostCallsWhileTheDeviceRendersForAMinute) {
  // A crash ends the run at once instead of waiting in Wine's debugger until the time-out.
  SetUnhandledExceptionFilter(reportCrash);
  CreateDirectoryA("lib", nullptr);
  ASSERT_TRUE(CopyFileA((std::string(QV_PHONON_DIR) + "\\full\\phonon.dll").c_str(), "lib\\phonon.dll", FALSE));
  ASSERT_EQ(ha_init(), 1);
  auto controlFn = reinterpret_cast<PhononStandinControlFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("phonon.dll"), "phonon_standin_control")));
  ASSERT_NE(controlFn, nullptr);
  PhononStandinControl* control = controlFn();
  writeFile("head.sofa", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(32, '\0'));
  writeFile("qv_space_sofapath.tmp", "head.sofa");
  ha_set_reverb(0.3f, 0.8f, 0.3f);
  ha_set_air_absorption(1);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  std::thread device([&] {
    std::vector<float> buffer(2 * 1500);
    std::mt19937 random(3);
    while (!stop.load()) {
      renderForTesting(buffer.data(), 1 + random() % 1500);
      blocks.fetch_add(1);
    }
  });

  const std::vector<unsigned char> shortWav = floatWav(ramp(700, 1.0f / 700.0f));
  const std::vector<unsigned char> longWav = floatWav(constant(30000, 0.2f));
  const char* files[] = {"tone.ogg", "tone.mp3", "tone.flac", "tone_44k_16bit.wav", "tone_10s.ogg"};
  std::mt19937 random(5);
  std::vector<int> live;
  uint64_t operations = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const int choice = static_cast<int>(random() % 100);
    const int id = live.empty() ? -1 : live[random() % live.size()];
    if (choice < 15 || live.empty()) {
      const int created = ha_create_emitter();
      if (created >= 0) live.push_back(created);
    } else if (choice < 30) {
      const auto& wav = random() % 2 ? shortWav : longWav;
      ha_load_memory(id, wav.data(), static_cast<int>(wav.size()));
    } else if (choice < 38) {
      writeFile("qv_space_filepath.tmp", std::string(QV_SPACE_FIXTURES) + "\\" + files[random() % 5]);
      ha_load_sound(id);
    } else if (choice < 55) {
      ha_play(id, static_cast<int>(random() % 2));
    } else if (choice < 70) {
      ha_set_emitter_pos(id, static_cast<float>(random() % 40) - 20.0f, static_cast<float>(random() % 40) - 20.0f,
                         static_cast<float>(random() % 5));
      ha_set_emitter_pitch(id, 0.05f * static_cast<float>(random() % 100));
    } else if (choice < 80) {
      ha_destroy_emitter(id);
      live.erase(std::find(live.begin(), live.end(), id));
    } else if (choice < 85) {
      ha_pause(id);
      ha_resume(id);
      ha_stop(id);
    } else if (choice < 90) {
      ha_set_hrtf_enabled(static_cast<int>(random() % 2));
    } else if (choice == 90) {
      EXPECT_EQ(ha_load_hrtf(), 1);
    } else {
      ha_set_listener(0, 0, 0, static_cast<float>(random() % 360));
    }
    ++operations;
  }
  stop = true;
  device.join();

  EXPECT_EQ(control->callsAfterRelease.load(), 0);
  EXPECT_EQ(readsOfClosedDecodersForTesting(), 0u);
  EXPECT_GT(control->applies.load(), 0);
  EXPECT_GT(blocks.load(), 100u);
  std::printf("%llu host operations, %llu device callbacks, %d binaural applies\n",
              static_cast<unsigned long long>(operations), static_cast<unsigned long long>(blocks.load()),
              control->applies.load());
  for (int id : live) ha_destroy_emitter(id);
  EXPECT_EQ(control->callsAfterRelease.load(), 0);
  ha_shutdown();
}

}  // namespace
}  // namespace space::testing
