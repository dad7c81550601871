// Times a bare start of a program from inside the Wine prefix: runs the command line
// `runs` times, one after another, its output into a file, and prints the milliseconds
// from CreateProcess to the process's end, one run a line. The relay's benchmark sets
// this floor beside its own request-to-ready figure.
//
//   relay_spawn_timer.exe <runs> <output file> <command line...>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr || count < 4) {
    std::fprintf(stderr, "usage: relay_spawn_timer.exe <runs> <output file> <command line...>\n");
    return 2;
  }
  const int runs = _wtoi(argv[1]);
  const std::wstring outputPath = argv[2];
  std::wstring commandLine;
  for (int i = 3; i < count; ++i) {
    if (i > 3) commandLine += L' ';
    commandLine += L'"';
    commandLine += argv[i];
    commandLine += L'"';
  }
  LocalFree(argv);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  for (int run = 0; run < runs; ++run) {
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return 3;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    std::wstring writable = commandLine;
    writable.push_back(L'\0');
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
      CloseHandle(output);
      return 4;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    LARGE_INTEGER ended;
    QueryPerformanceCounter(&ended);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(output);
    std::printf("%.1f\n", static_cast<double>(ended.QuadPart - started.QuadPart) * 1000.0 / frequency.QuadPart);
    std::fflush(stdout);
  }
  return 0;
}
