// What a deliverable DLL gives back of the static runtime's: everything at FreeLibrary,
// nothing at process exit. At exit the other threads are already gone, killed wherever
// they were, perhaps inside the thread runtime holding its locks; the release's detach
// of the thread runtime would then wait on them, and the process would never end.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kChildVariable[] = "QV_RELEASE_EXIT_CHILD";
constexpr DWORD kChildBoundMs = 20000;

using TakeIndex = DWORD (*)();
using WatchIndex = void (*)(DWORD, const wchar_t*);

template <typename Function>
Function bind(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::wstring reportPath() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return std::wstring(folder) + L"qv_release_exit_report.txt";
}

// Run in a child process: the watcher first, then the DLL with the release, an index
// taken through it, and the process ends with both loaded.
TEST(ReleaseOnUnloadChild, EndsWithTheIndexTaken) {
  if (GetEnvironmentVariableA(kChildVariable, nullptr, 0) == 0) {
    GTEST_SKIP() << "run by ReleaseOnUnload.NothingIsGivenBackAtProcessExit";
  }
  HMODULE watch = LoadLibraryA(QV_EXIT_WATCH_DLL);
  HMODULE probe = LoadLibraryA(QV_RELEASE_PROBE_DLL);
  if (!watch || !probe) ExitProcess(2);
  const DWORD index = bind<TakeIndex>(probe, "release_probe_take_tls_index")();
  if (index == TLS_OUT_OF_INDEXES) ExitProcess(3);
  const std::wstring path = reportPath();
  bind<WatchIndex>(watch, "exit_watch_tls_index")(index, path.c_str());
  ExitProcess(0);
}

TEST(ReleaseOnUnload, NothingIsGivenBackAtProcessExit) {
  const std::wstring path = reportPath();
  DeleteFileW(path.c_str());
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring commandLine = std::wstring(L"\"") + self + L"\" --gtest_filter=ReleaseOnUnloadChild.*";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(SetEnvironmentVariableA(kChildVariable, "1"));
  const BOOL started =
      CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableA(kChildVariable, nullptr);
  ASSERT_TRUE(started) << GetLastError();
  const DWORD waited = WaitForSingleObject(child.hProcess, kChildBoundMs);
  if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 99);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child never ended";
  ASSERT_EQ(code, 0u);
  std::string seen;
  if (HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      file != INVALID_HANDLE_VALUE) {
    char text[16] = {};
    DWORD read = 0;
    ReadFile(file, text, sizeof text - 1, &read, nullptr);
    CloseHandle(file);
    seen.assign(text, read);
  }
  DeleteFileW(path.c_str());
  EXPECT_EQ(seen, "held") << "the release ran at process exit";
}

// The same DLL unloaded by FreeLibrary gives the index back.
TEST(ReleaseOnUnload, AnUnloadGivesTheIndexBack) {
  HMODULE probe = LoadLibraryA(QV_RELEASE_PROBE_DLL);
  ASSERT_NE(probe, nullptr);
  const DWORD index = bind<TakeIndex>(probe, "release_probe_take_tls_index")();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  FreeLibrary(probe);
  ASSERT_EQ(GetModuleHandleW(L"release_probe.dll"), nullptr);
  EXPECT_FALSE(TlsFree(index)) << "the index outlived its DLL";
}

}  // namespace
