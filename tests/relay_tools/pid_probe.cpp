// Tells whether Windows processes still live, from inside the Wine prefix where their
// ids mean something: prints "<pid> alive" or "<pid> gone" for each argument and exits
// with the number still alive.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int alive = 0;
  for (int i = 1; i < argc; ++i) {
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10));
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const bool running = process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process != nullptr) CloseHandle(process);
    std::printf("%lu %s\n", static_cast<unsigned long>(pid), running ? "alive" : "gone");
    alive += running ? 1 : 0;
  }
  std::fflush(stdout);
  return alive;
}
