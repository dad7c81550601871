// Events per second through the MIDI queue: one thread feeds the real device callback
// (as the platform's MIDI thread does), the main thread polls hm_poll as the game does.
// Prints figures; run under Wine: wine keybed_queue_bench.exe [events]

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "module.h"
#include "winmm_devices.h"

extern "C" long long hm_poll();

int main(int argc, char** argv) {
  const std::uint32_t events = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20'000'000;
  keybed::moduleQueue().reset();

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t fullWaits = 0;
  std::thread midiThread([&] {
    for (std::uint32_t i = 0; i < events;) {
      if (keybed::moduleQueue().queued() >= keybed::EventQueue::kCapacity) {
        ++fullWaits;
        std::this_thread::yield();
        continue;
      }
      keybed::midiInputCallback(nullptr, 0x3C3, 0, 0x90 | ((i % 128) << 8) | (100 << 16), i);
      ++i;
    }
  });
  std::uint32_t received = 0;
  std::uint64_t emptyPolls = 0;
  while (received < events) {
    if (hm_poll() != 0) {
      ++received;
    } else {
      ++emptyPolls;
    }
  }
  midiThread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("events: %u in %.3f s\n", received, seconds);
  std::printf("throughput: %.1f million events/s (%.1f ns per event)\n", received / seconds / 1e6,
              seconds * 1e9 / received);
  std::printf("empty polls: %llu, producer waits on a full queue: %llu\n",
              static_cast<unsigned long long>(emptyPolls), static_cast<unsigned long long>(fullWaits));
  return 0;
}
