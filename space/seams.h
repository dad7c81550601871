#pragma once
// A call at an OS seam (a file's open, read or seek, the device's start or stop, a thread's
// start) that a test makes fail, or stall and then go on, at its Nth use. Idle (one atomic
// load per use) unless a test arms it.

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace space {

class NthUseFault {
 public:
  // The `nth` use from now fails (stallMs 0), or first waits stallMs and then goes on; with
  // `andAfter` every later use fails too. nth 0 clears it.
  void arm(uint64_t nth, uint32_t stallMs, bool andAfter = false) {
    at_.store(0);
    uses_.store(0);
    stallMs_.store(stallMs);
    andAfter_.store(andAfter);
    at_.store(nth, std::memory_order_release);
  }
  // False when this use is to fail.
  bool survives() {
    const uint64_t at = at_.load(std::memory_order_acquire);
    if (at == 0) return true;
    const uint64_t use = uses_.fetch_add(1) + 1;
    if (use < at || (use > at && !andAfter_.load())) return true;
    const uint32_t stall = stallMs_.load();
    if (stall == 0) return false;
    Sleep(stall);
    return true;
  }
  // Uses since the last arm (counted only while armed).
  uint64_t uses() const { return uses_.load(); }

 private:
  std::atomic<uint64_t> uses_{0};
  std::atomic<uint64_t> at_{0};  // 0: none
  std::atomic<uint32_t> stallMs_{0};
  std::atomic<bool> andAfter_{false};
};

}  // namespace space
