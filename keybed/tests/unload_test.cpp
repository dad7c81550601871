// The game unloads the library with a device open, then the player presses a key: the
// platform's MIDI thread calls the callback the library gave it. A test build of the
// library takes its MIDI functions from a stand-in (Wine lists no MIDI input device
// here); the stand-in plays the platform's thread, outside the library, as WinMM does.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

constexpr wchar_t kScriptedModuleName[] = L"qv_keybed_scripted.dll";
constexpr int kCallOpen = 0, kCallStart = 1, kCallClose = 3;
constexpr UINT kScriptedError = 0x44;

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
};

// The library as the game binds it, loaded afresh.
struct Keybed {
  HMODULE module = LoadLibraryA(QV_KEYBED_SCRIPTED_DLL);
  int (*open)(int) = bind<int (*)(int)>(module, "hm_open");
  void (*close)() = bind<void (*)()>(module, "hm_close");
  int (*isOpen)() = bind<int (*)()>(module, "hm_is_open");
  int (*lastError)() = bind<int (*)()>(module, "hm_last_error");
  long long (*poll)() = bind<long long (*)()>(module, "hm_poll");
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

}  // namespace
