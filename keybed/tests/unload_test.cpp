// The game unloads the library with a device open, then the player presses a key: the
// platform's MIDI thread calls the callback the library gave it. A test build of the
// library takes its MIDI functions from a stand-in (Wine lists no MIDI input device
// here); the stand-in plays the platform's thread, outside the library, as WinMM does.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kScriptedModuleName[] = L"qv_keybed_scripted.dll";
constexpr int kCallOpen = 0, kCallStart = 1, kCallStop = 2, kCallClose = 3, kCallCount = 4, kCallCaps = 5;
constexpr int kCalls = 6;
constexpr const char* kCallNames[] = {"open", "start", "stop", "close", "count", "caps"};
constexpr UINT kScriptedError = 0x44;
constexpr int kNotAnswering = -1;
// No export here keeps the game's thread longer than this: the stand-in answers at once
// except in a stall, the library waits at most 500 ms for one driver call (3 s for its
// first, which may load the drivers), and once one call has not answered the export's
// other calls return at once; the rest is room for a loaded machine.
constexpr ULONGLONG kGameCallLimitMs = 6000;
// A build that does not bound its waits would hang on a stalled call for ever: past
// this the test lets the driver go, so that it fails rather than hangs.
constexpr DWORD kWatchdogMs = 8000;

std::uint32_t noteOn(std::uint32_t note) { return 0x90 | (note << 8) | (100 << 16); }

template <typename Function>
Function bind(HMODULE module, const char* name) {
  auto function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  EXPECT_NE(reinterpret_cast<void*>(function), nullptr) << name;
  return function;
}

// A call into an unmapped library faults; without this Wine would print a backtrace and
// the test would end with a code that names nothing.
LONG WINAPI reportFault(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "FAULT 0x%08lx at %p: the platform called into an unloaded library\n",
               info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  ExitProcess(3);
}

struct Standin {
  HMODULE module = LoadLibraryA(QV_MIDI_STANDIN_DLL);
  void (*reset)(UINT) = bind<void (*)(UINT)>(module, "standin_midi_reset");
  void (*fail)(int, int, UINT) = bind<void (*)(int, int, UINT)>(module, "standin_midi_fail");
  int (*uses)(int) = bind<int (*)(int)>(module, "standin_midi_uses");
  int (*state)() = bind<int (*)()>(module, "standin_midi_state");
  int (*deliver)(DWORD, DWORD) = bind<int (*)(DWORD, DWORD)>(module, "standin_midi_deliver");
  void (*stall)(int, int) = bind<void (*)(int, int)>(module, "standin_midi_stall");
  void (*release)() = bind<void (*)()>(module, "standin_midi_release");
  DWORD (*stalledThread)() = bind<DWORD (*)()>(module, "standin_midi_stalled_thread");
  void (*failThread)(int) = bind<void (*)(int)>(module, "standin_thread_fail");
  int (*threadUses)() = bind<int (*)()>(module, "standin_thread_uses");
};

// The library as the game binds it, loaded afresh.
struct Keybed {
  HMODULE module = LoadLibraryA(QV_KEYBED_SCRIPTED_DLL);
  int (*open)(int) = bind<int (*)(int)>(module, "hm_open");
  void (*close)() = bind<void (*)()>(module, "hm_close");
  int (*isOpen)() = bind<int (*)()>(module, "hm_is_open");
  int (*lastError)() = bind<int (*)()>(module, "hm_last_error");
  long long (*poll)() = bind<long long (*)()>(module, "hm_poll");
  int (*stillThere)() = bind<int (*)()>(module, "hm_still_there");
  int (*deviceCount)() = bind<int (*)()>(module, "hm_device_count");
  void unload() {
    FreeLibrary(module);
    module = nullptr;
  }
  std::vector<std::uint32_t> polledNotes() {
    std::vector<std::uint32_t> notes;
    while (const long long event = poll()) notes.push_back(static_cast<std::uint32_t>(event) & 0x7F);
    return notes;
  }
};

// The handles this process holds, counted in the system's handle table (Wine's
// GetProcessHandleCount answers 0).
std::size_t ownHandleCount() {
  struct Entry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  using QueryFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    if (query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) == 0) break;
    if (buffer.size() >= (64u << 20)) return 0;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::size_t count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].processId == GetCurrentProcessId();
  return count;
}

bool scriptedLibraryMapped() { return GetModuleHandleW(kScriptedModuleName) != nullptr; }

class KeybedUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUnhandledExceptionFilter(reportFault);
    ASSERT_NE(standin.module, nullptr) << QV_MIDI_STANDIN_DLL;
    standin.reset(1);
    ASSERT_FALSE(scriptedLibraryMapped());
  }
  Standin standin;
};

TEST_F(KeybedUnload, UnloadedWithADeviceOpenItStaysMappedAndAReloadFindsTheDevice) {
  {
    Keybed game;
    ASSERT_NE(game.module, nullptr) << QV_KEYBED_SCRIPTED_DLL;
    ASSERT_EQ(game.open(0), 1);
    ASSERT_EQ(standin.deliver(noteOn(60), 10), 1);
    game.unload();  // no hm_close
  }
  // The player presses a key after the game's FreeLibrary.
  ASSERT_EQ(standin.deliver(noteOn(61), 20), 1) << "the device was closed behind the game's back";
  ASSERT_TRUE(scriptedLibraryMapped());

  Keybed reloaded;
  EXPECT_EQ(reloaded.isOpen(), 1) << "a reload finds the device still open";
  EXPECT_EQ(reloaded.open(0), 1);
  EXPECT_EQ(standin.uses(kCallOpen), 1) << "the open device is kept, not opened a second time";
  EXPECT_EQ(reloaded.polledNotes(), (std::vector<std::uint32_t>{60, 61}))
      << "a key played while the library was unloaded is still queued";
  reloaded.close();
  EXPECT_EQ(reloaded.isOpen(), 0);
  EXPECT_EQ(standin.state(), 0);
  reloaded.unload();
  EXPECT_FALSE(scriptedLibraryMapped()) << "hm_close gave back the library's hold on itself";
  EXPECT_EQ(standin.deliver(noteOn(62), 30), 0);
}

// Whatever fails, the library holds itself loaded exactly while the platform may call it.
TEST_F(KeybedUnload, FailedDeviceCallsKeepTheLibraryMappedOnlyWhileTheDeviceIsOpen) {
  struct Case {
    const char* name;
    int failingCall;
    int expectedOpen;
    int expectedOpenAfterClose;
    int expectedError;
  } cases[] = {
      {"open fails", kCallOpen, 0, 0, kScriptedError},
      {"start fails", kCallStart, 0, 0, kScriptedError},
      {"close fails", kCallClose, 1, 1, kScriptedError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.reset(1);
    standin.fail(c.failingCall, 1, kScriptedError);
    Keybed game;
    EXPECT_EQ(game.open(0), c.expectedOpen);
    game.close();
    EXPECT_EQ(game.isOpen(), c.expectedOpenAfterClose);
    EXPECT_EQ(game.lastError(), c.expectedError);
    const bool deviceOpen = standin.state() != 0;
    EXPECT_EQ(deviceOpen, c.expectedOpenAfterClose == 1);
    game.unload();
    EXPECT_EQ(scriptedLibraryMapped(), deviceOpen);
    if (!deviceOpen) continue;

    // Reloaded, the game closes what its earlier close could not.
    Keybed reloaded;
    EXPECT_EQ(reloaded.isOpen(), 1);
    reloaded.close();
    EXPECT_EQ(reloaded.isOpen(), 0);
    EXPECT_EQ(standin.state(), 0);
    reloaded.unload();
    EXPECT_FALSE(scriptedLibraryMapped());
  }
}


// Runs one call of the game's thread; the longest any took is kept. A watchdog lets a
// stalled driver go after kWatchdogMs so that an unbounded wait fails the test.
class GameThreadClock {
 public:
  explicit GameThreadClock(Standin& standin) : standin_(standin) {}
  template <typename Call>
  auto operator()(Call call) {
    HANDLE watchdog = nullptr;
    CreateTimerQueueTimer(&watchdog, nullptr, releaseStall, &standin_, kWatchdogMs, 0, WT_EXECUTEONLYONCE);
    const ULONGLONG started = GetTickCount64();
    auto result = call();
    longestMs = std::max(longestMs, GetTickCount64() - started);
    DeleteTimerQueueTimer(nullptr, watchdog, INVALID_HANDLE_VALUE);
    return result;
  }
  ULONGLONG longestMs = 0;

 private:
  static void CALLBACK releaseStall(void* standin, BOOLEAN) { static_cast<Standin*>(standin)->release(); }
  Standin& standin_;
};

// Open, keys, the game's FreeLibrary without hm_close, a key, a reload, close; with each
// device call failing, and then stalling, at its Nth use, N = 1, 2, ... until the
// scenario runs clean.
TEST_F(KeybedUnload, EachDeviceCallFailingOrStallingAtItsNthUse) {
  for (const bool stalls : {false, true}) {
    for (const int call : {kCallOpen, kCallStart, kCallStop, kCallClose}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(kCallNames[call]) + (stalls ? " stalls" : " fails") + " at use " +
                     std::to_string(nth));
        standin.reset(1);
        if (stalls) {
          standin.stall(call, nth);
        } else {
          standin.fail(call, nth, kScriptedError);
        }
        GameThreadClock clock(standin);
        std::vector<std::uint32_t> notes;
        int opened, errorAfterOpen, openAfterReload, openAfterClose, errorAfterClose;
        {
          Keybed game;
          ASSERT_NE(game.module, nullptr);
          opened = clock([&] { return game.open(0); });
          errorAfterOpen = game.lastError();
          standin.deliver(noteOn(60), 1);
          game.unload();
        }
        standin.deliver(noteOn(61), 2);  // a key after the game's FreeLibrary
        Keybed reloaded;
        openAfterReload = reloaded.isOpen();
        notes = reloaded.polledNotes();
        clock([&] { reloaded.close(); return 0; });
        openAfterClose = reloaded.isOpen();
        errorAfterClose = reloaded.lastError();
        // The driver lets go; the game closes again until the device is gone.
        standin.release();
        for (int attempt = 0; attempt < 100 && reloaded.isOpen(); ++attempt) {
          Sleep(20);
          clock([&] { reloaded.close(); return 0; });
        }
        const bool misbehaved = standin.uses(call) >= nth;

        EXPECT_LE(clock.longestMs, kGameCallLimitMs) << "a call of the game's thread waited on the driver";
        EXPECT_EQ(reloaded.isOpen(), 0);
        EXPECT_EQ(standin.state(), 0) << "the device outlived the scenario";
        reloaded.unload();
        // A driver call's thread gives its reference back as it ends.
        for (int wait = 0; wait < 250 && scriptedLibraryMapped(); ++wait) Sleep(20);
        EXPECT_FALSE(scriptedLibraryMapped()) << "the library's hold on itself was not given back";

        const bool openRefused = misbehaved && (call == kCallOpen || call == kCallStart);
        const int expectedError = stalls ? kNotAnswering : static_cast<int>(kScriptedError);
        EXPECT_EQ(opened, openRefused ? 0 : 1);
        EXPECT_EQ(errorAfterOpen, openRefused ? expectedError : 0);
        EXPECT_EQ(notes, openRefused ? std::vector<std::uint32_t>{} : (std::vector<std::uint32_t>{60, 61}))
            << "a key played while the device was open was lost";
        // A refused open whose driver did not answer may yet open the device: held
        // until a close ends it.
        EXPECT_EQ(openAfterReload, openRefused && !stalls ? 0 : 1);
        const bool closeRefused = misbehaved && (stalls || call == kCallClose);
        EXPECT_EQ(openAfterClose, closeRefused ? 1 : 0) << "a close the driver refused leaves the device held";
        if (closeRefused) {
          EXPECT_EQ(errorAfterClose, expectedError);
        }
        if (!misbehaved) break;
      }
    }
  }
}

// A driver call that outlives its bound and ends only after the game's FreeLibrary
// returns from the driver into the library's code: the library must still be mapped
// then. While the call runs, every export answers at once and none reaches the driver.
TEST_F(KeybedUnload, ADriverCallThatEndsAfterTheGamesFreeLibraryReturnsIntoMappedCode) {
  for (const int call : {kCallOpen, kCallStart, kCallStop, kCallClose}) {
    SCOPED_TRACE(std::string(kCallNames[call]) + " stalls");
    standin.reset(1);
    GameThreadClock clock(standin);
    HANDLE stalledThread = nullptr;
    {
      Keybed game;
      ASSERT_NE(game.module, nullptr);
      const bool stallsInOpen = call == kCallOpen || call == kCallStart;
      if (!stallsInOpen) {
        ASSERT_EQ(game.open(0), 1);
      }
      standin.stall(call, 1);
      if (stallsInOpen) {
        EXPECT_EQ(clock([&] { return game.open(0); }), 0);
      } else {
        clock([&] { game.close(); return 0; });
      }
      EXPECT_EQ(game.lastError(), kNotAnswering);
      ASSERT_NE(standin.stalledThread(), 0u) << "the driver call did not stall";
      stalledThread = OpenThread(SYNCHRONIZE, FALSE, standin.stalledThread());
      ASSERT_NE(stalledThread, nullptr);

      int usesBefore[kCalls];
      for (int c = 0; c < kCalls; ++c) usesBefore[c] = standin.uses(c);
      EXPECT_EQ(clock([&] { return game.open(0); }), 0);
      EXPECT_EQ(game.lastError(), kNotAnswering);
      clock([&] { game.close(); return 0; });
      EXPECT_EQ(game.lastError(), kNotAnswering);
      EXPECT_EQ(game.isOpen(), 1);
      EXPECT_EQ(game.stillThere(), 0);
      EXPECT_EQ(game.deviceCount(), 0) << "a count while the driver hangs lists nothing";
      EXPECT_EQ(game.poll(), 0);
      for (int c = 0; c < kCalls; ++c) {
        EXPECT_EQ(standin.uses(c), usesBefore[c]) << kCallNames[c] << " reached the driver while a call ran";
      }
      game.unload();
    }
    ASSERT_TRUE(scriptedLibraryMapped()) << "unmapped while a driver call runs in it";
    standin.release();
    EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(stalledThread);
    EXPECT_TRUE(scriptedLibraryMapped()) << "the device the late call left open holds the library";

    // Reloaded, one close settles the late call and closes the device.
    Keybed reloaded;
    EXPECT_EQ(reloaded.isOpen(), 1);
    clock([&] { reloaded.close(); return 0; });
    EXPECT_EQ(reloaded.isOpen(), 0);
    EXPECT_EQ(standin.state(), 0);
    reloaded.unload();
    EXPECT_FALSE(scriptedLibraryMapped());
    EXPECT_LE(clock.longestMs, kGameCallLimitMs);
  }
}

// The device count and the name reads reach the driver too: each failing, and then
// stalling, at its Nth use in the game's usual sequence (list, open, still there, close),
// N = 1, 2, ... until clean. No export waits past its bound, a read that did not answer
// makes the open fail with "not answering" and opens nothing, the late read's thread
// returns into mapped code after the game's FreeLibrary, and afterwards the device opens.
TEST_F(KeybedUnload, DeviceCountAndNameReadsFailingOrStallingAtTheirNthUse) {
  int (*listDevices)() = nullptr;
  for (const bool stalls : {false, true}) {
    for (const int call : {kCallCount, kCallCaps}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(kCallNames[call]) + (stalls ? " stalls" : " fails") + " at use " +
                     std::to_string(nth));
        standin.reset(1);
        if (stalls) {
          standin.stall(call, nth);
        } else {
          standin.fail(call, nth, kScriptedError);
        }
        GameThreadClock clock(standin);
        HANDLE stalledThread = nullptr;
        int listed, opened, errorAfterOpen, stillThere;
        {
          Keybed game;
          ASSERT_NE(game.module, nullptr);
          listDevices = bind<int (*)()>(game.module, "hm_list_devices");
          listed = clock([&] { return listDevices(); });
          opened = clock([&] { return game.open(0); });
          errorAfterOpen = game.lastError();
          stillThere = clock([&] { return game.stillThere(); });
          if (standin.stalledThread() != 0) stalledThread = OpenThread(SYNCHRONIZE, FALSE, standin.stalledThread());
          clock([&] { game.close(); return 0; });
          game.unload();
        }
        const bool misbehaved = standin.uses(call) >= nth;
        EXPECT_LE(clock.longestMs, kGameCallLimitMs) << "a call of the game's thread waited on the driver";
        if (stalls && misbehaved) {
          ASSERT_NE(stalledThread, nullptr) << "the read did not stall";
          ASSERT_TRUE(scriptedLibraryMapped()) << "unmapped while a driver call runs in it";
        }
        standin.reset(1);  // the script ends here: what follows is the game recovering
        standin.release();
        if (stalledThread) {
          EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
          CloseHandle(stalledThread);
        }
        // What a late read leaves is settled by the next load's calls; then the device opens.
        Keybed reloaded;
        for (int attempt = 0; attempt < 100 && reloaded.isOpen(); ++attempt) {
          Sleep(20);
          clock([&] { reloaded.close(); return 0; });
        }
        EXPECT_EQ(clock([&] { return reloaded.open(0); }), 1);
        clock([&] { reloaded.close(); return 0; });
        EXPECT_EQ(reloaded.isOpen(), 0);
        EXPECT_EQ(standin.state(), 0) << "the device outlived the scenario";
        reloaded.unload();
        for (int wait = 0; wait < 250 && scriptedLibraryMapped(); ++wait) Sleep(20);
        EXPECT_FALSE(scriptedLibraryMapped()) << "a driver call's thread kept its hold on the library";
        EXPECT_LE(clock.longestMs, kGameCallLimitMs) << "a call of the game's thread waited on the driver";

        if (!misbehaved) {
          EXPECT_EQ(listed, 1);
          EXPECT_EQ(opened, 1);
          EXPECT_EQ(stillThere, 1);
          break;
        }
        // The game's sequence reads the count and a name once each in hm_list_devices
        // (use 1), hm_open (use 2) and hm_still_there (use 3).
        struct Expected {
          int listed, opened, error, stillThere;
        };
        Expected expected;
        if (stalls) {
          // Once a read has not answered, nothing else reaches the driver until it ends.
          expected = {call == kCallCount && nth == 1 ? 0 : 1, nth <= 2 ? 0 : 1, nth <= 2 ? kNotAnswering : 0, 0};
        } else if (call == kCallCount) {
          // A count that lists nothing: no device to list, open or find.
          expected = {nth == 1 ? 0 : 1, nth == 2 ? 0 : 1, nth == 2 ? 1 : 0, nth == 1 ? 1 : 0};
        } else {
          // A name that cannot be read does not stop the open; a name stored empty at the
          // open no longer matches, so the device reads as gone.
          expected = {1, 1, 0, nth == 1 ? 1 : 0};
        }
        EXPECT_EQ(listed, expected.listed);
        EXPECT_EQ(opened, expected.opened);
        EXPECT_EQ(errorAfterOpen, expected.error);
        EXPECT_EQ(stillThere, expected.stillThere);
      }
    }
  }
}

// A driver slower than the bound: the open or start answers late, and the game's next
// hm_open keeps and starts that device rather than closing it and opening it again
// (which would time out again, every time).
TEST_F(KeybedUnload, TheNextOpenFinishesAnOpenTheDriverAnsweredLate) {
  for (const int call : {kCallOpen, kCallStart}) {
    SCOPED_TRACE(std::string(kCallNames[call]) + " answers late");
    standin.reset(1);
    GameThreadClock clock(standin);
    Keybed game;
    ASSERT_NE(game.module, nullptr);
    standin.stall(call, 1);
    EXPECT_EQ(clock([&] { return game.open(0); }), 0);
    EXPECT_EQ(game.lastError(), kNotAnswering);
    HANDLE stalledThread = OpenThread(SYNCHRONIZE, FALSE, standin.stalledThread());
    ASSERT_NE(stalledThread, nullptr);
    standin.release();
    EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(stalledThread);

    EXPECT_EQ(clock([&] { return game.open(0); }), 1);
    EXPECT_EQ(game.lastError(), 0);
    EXPECT_EQ(standin.uses(kCallOpen), 1) << "the device was opened again";
    EXPECT_EQ(standin.uses(kCallClose), 0);
    EXPECT_EQ(standin.deliver(noteOn(64), 1), 1);
    EXPECT_EQ(game.polledNotes(), std::vector<std::uint32_t>{64});
    game.close();
    EXPECT_EQ(game.isOpen(), 0);
    EXPECT_EQ(standin.state(), 0);
    game.unload();
    EXPECT_FALSE(scriptedLibraryMapped());
    EXPECT_LE(clock.longestMs, kGameCallLimitMs);
  }
}

// A driver call that outlives its bound and ends after the game's FreeLibrary (it then
// ends the library as it ends), or ends before it with nothing settling it: the cycle of
// load, a late count, unload leaves no handle behind, however often the game goes
// through it.
TEST_F(KeybedUnload, ALateCallEndingTheLibraryLeavesNoHandleBehind) {
  constexpr int kCycles = 7;
  std::size_t handlesAfterFirst = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    standin.reset(1);
    standin.stall(kCallCount, 2);
    HANDLE stalledThread = nullptr;
    {
      Keybed game;
      ASSERT_NE(game.module, nullptr);
      EXPECT_EQ(game.deviceCount(), 1);  // the drivers load
      EXPECT_EQ(game.deviceCount(), 0);
      stalledThread = OpenThread(SYNCHRONIZE, FALSE, standin.stalledThread());
      ASSERT_NE(stalledThread, nullptr);
      const bool endsBeforeUnload = cycle % 2 == 1;
      if (endsBeforeUnload) {
        standin.release();
        EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
      }
      game.unload();
    }
    standin.release();
    EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(stalledThread);
    for (int wait = 0; wait < 250 && scriptedLibraryMapped(); ++wait) Sleep(20);
    ASSERT_FALSE(scriptedLibraryMapped());
    if (cycle == 0) handlesAfterFirst = ownHandleCount();
  }
  const std::size_t handles = ownHandleCount();
  ASSERT_GT(handles, 0u);
  EXPECT_LE(handles, handlesAfterFirst) << "handles left by " << kCycles - 1 << " cycles";
}

// No thread can be started for the Nth driver call of the game's usual sequence (list,
// open, still there, close, unload), N = 1, 2, ... until clean: the call fails at once in
// the library's words, nothing is left open or held, and the library unmaps at unload.
TEST_F(KeybedUnload, DriverCallThreadsThatCannotStartAtTheirNthUse) {
  constexpr int kNoMemory = 7;  // MMSYSERR_NOMEM
  // The sequence's thread starts: list (count 1, name 2), open (count 3, name 4, open 5,
  // start 6), still there (count 7, name 8), close (stop 9, close 10).
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("thread start " + std::to_string(nth) + " fails");
    standin.reset(1);
    standin.failThread(nth);
    GameThreadClock clock(standin);
    int listed, opened, errorAfterOpen, stillThere, openAfterClose;
    {
      Keybed game;
      ASSERT_NE(game.module, nullptr);
      const auto listDevices = bind<int (*)()>(game.module, "hm_list_devices");
      listed = clock([&] { return listDevices(); });
      opened = clock([&] { return game.open(0); });
      errorAfterOpen = game.lastError();
      stillThere = clock([&] { return game.stillThere(); });
      clock([&] { game.close(); return 0; });
      openAfterClose = game.isOpen();
      if (openAfterClose) clock([&] { game.close(); return 0; });  // the game closes again
      EXPECT_EQ(game.isOpen(), 0);
      game.unload();
    }
    EXPECT_FALSE(scriptedLibraryMapped()) << "a thread that never started holds the library";
    EXPECT_EQ(standin.state(), 0) << "the device outlived the scenario";
    EXPECT_LE(clock.longestMs, kGameCallLimitMs);
    if (standin.threadUses() < nth) {
      EXPECT_EQ(nth, 11) << "the sequence starts ten driver-call threads";
      EXPECT_EQ(opened, 1);
      EXPECT_EQ(stillThere, 1);
      break;
    }
    EXPECT_EQ(listed, nth == 1 ? 0 : 1);
    // A count that could not be asked lists nothing and says the driver did not answer;
    // an open or start that could not be asked gives the platform's "no memory".
    EXPECT_EQ(opened, nth == 3 || nth == 5 || nth == 6 ? 0 : 1);
    EXPECT_EQ(errorAfterOpen, nth == 3 ? kNotAnswering : nth == 5 || nth == 6 ? kNoMemory : 0);
    EXPECT_EQ(stillThere, opened == 1 && nth != 4 && nth != 7 && nth != 8 ? 1 : 0);
    EXPECT_EQ(openAfterClose, nth == 10 ? 1 : 0) << "a close that could not be asked keeps the device";
  }
}

// An open that outlives its bound and then fails: the next hm_open reports the driver's
// own code for it, not a code of the library's bookkeeping, whether that open settles the
// late call itself or a device count settled it first; nothing stays held.
TEST_F(KeybedUnload, AnOpenThatFailsLateGivesTheDriversCode) {
  for (const bool countedBetween : {false, true}) {
    SCOPED_TRACE(countedBetween ? "a count settles the late open" : "the next open settles it");
    standin.reset(1);
    GameThreadClock clock(standin);
    Keybed game;
    ASSERT_NE(game.module, nullptr);
    standin.stall(kCallOpen, 1);
    standin.fail(kCallOpen, 1, kScriptedError);
    EXPECT_EQ(clock([&] { return game.open(0); }), 0);
    EXPECT_EQ(game.lastError(), kNotAnswering);
    HANDLE stalledThread = OpenThread(SYNCHRONIZE, FALSE, standin.stalledThread());
    ASSERT_NE(stalledThread, nullptr);
    standin.release();
    EXPECT_EQ(WaitForSingleObject(stalledThread, kWatchdogMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(stalledThread);
    if (countedBetween) {
      EXPECT_EQ(clock([&] { return game.deviceCount(); }), 1);
    }
    EXPECT_EQ(clock([&] { return game.open(0); }), 0);
    EXPECT_EQ(game.lastError(), static_cast<int>(kScriptedError));
    EXPECT_EQ(game.isOpen(), 0);
    EXPECT_EQ(standin.state(), 0);
    // The failure is not kept: the open after it succeeds.
    EXPECT_EQ(clock([&] { return game.open(0); }), 1);
    EXPECT_EQ(game.lastError(), 0);
    game.close();
    game.unload();
    EXPECT_FALSE(scriptedLibraryMapped());
    EXPECT_LE(clock.longestMs, kGameCallLimitMs);
  }
}

// The first call that reaches the MIDI functions in a process loads the drivers: Wine
// here takes 0.5 to 1.3 s for it, and Windows' own load can take most of a second. A
// keyboard that is there must not be listed as missing, nor fail to open, because of it.
TEST_F(KeybedUnload, TheDriversSlowFirstLoadStillFindsTheKeyboard) {
  constexpr DWORD kDriverLoadMs = 1300;
  for (const bool opensFirst : {false, true}) {
    SCOPED_TRACE(opensFirst ? "hm_open first" : "hm_list_devices first");
    standin.reset(1);
    standin.stall(kCallCount, 1);
    HANDLE load = nullptr;
    CreateTimerQueueTimer(&load, nullptr, [](void* standin, BOOLEAN) { static_cast<Standin*>(standin)->release(); },
                          &standin, kDriverLoadMs, 0, WT_EXECUTEONLYONCE);
    Keybed game;
    ASSERT_NE(game.module, nullptr);
    if (opensFirst) {
      EXPECT_EQ(game.open(0), 1) << "error " << game.lastError();
    } else {
      EXPECT_EQ(bind<int (*)()>(game.module, "hm_list_devices")(), 1);
      EXPECT_EQ(game.open(0), 1) << "error " << game.lastError();
    }
    DeleteTimerQueueTimer(nullptr, load, INVALID_HANDLE_VALUE);
    standin.release();
    game.close();
    EXPECT_EQ(standin.state(), 0);
    game.unload();
    for (int wait = 0; wait < 250 && scriptedLibraryMapped(); ++wait) Sleep(20);
    EXPECT_FALSE(scriptedLibraryMapped());
  }
}

}  // namespace
