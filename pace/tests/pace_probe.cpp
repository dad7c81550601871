// Loads the qv_pace.dll given on the command line, as the game does, calls ht_init and
// prints "init <result> error <ht_last_error>". A separate process per scenario, because
// a bass.dll once loaded stays loaded.

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HMODULE pace = LoadLibraryW(argv[1]);
  if (!pace) return 3;
  using IntCall = int (*)();
  auto init = reinterpret_cast<IntCall>(reinterpret_cast<void (*)()>(GetProcAddress(pace, "ht_init")));
  auto lastError = reinterpret_cast<IntCall>(reinterpret_cast<void (*)()>(GetProcAddress(pace, "ht_last_error")));
  auto available = reinterpret_cast<IntCall>(reinterpret_cast<void (*)()>(GetProcAddress(pace, "ht_available")));
  if (!init || !lastError || !available) return 4;
  const int first = init();
  const int firstError = lastError();
  // A second try must fail the same way: nothing half-bound may count as ready.
  const int second = init();
  std::printf("init %d error %d again %d error %d available %d\n", first, firstError, second, lastError(),
              available());
  return 0;
}
