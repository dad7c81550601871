// The floor under the recorder's CPU figure on this machine: the capture loop's mandated
// cycle with no audio in it (a 10-ms sleep, the performance counter, the tick count, the
// stop file's attributes, a zero wait on a process handle) for the given seconds,
// printing the share of one core it used. Under Wine each of these calls costs far more
// than on Windows, so the recorder's own work is its figure minus this one.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG end = start + static_cast<ULONGLONG>(seconds * 1000);
  LARGE_INTEGER counter;
  while (GetTickCount64() < end) {
    Sleep(10);
    QueryPerformanceCounter(&counter);
    GetFileAttributesW(L"qv_floor_no_such_stop_file.txt");
    WaitForSingleObject(self, 0);
  }
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const double used = (ULARGE_INTEGER{{kernel.dwLowDateTime, kernel.dwHighDateTime}}.QuadPart +
                       ULARGE_INTEGER{{user.dwLowDateTime, user.dwHighDateTime}}.QuadPart) / 1e7;
  std::printf("%.3f\n", 100.0 * used / ((GetTickCount64() - start) / 1000.0));
  CloseHandle(self);
  return 0;
}
