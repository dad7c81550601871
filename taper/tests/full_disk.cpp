// The test build's writes: with QV_TAPER_TEST_DISK_ROOM set to a byte count, a write that
// would take a file past that many bytes fails with ERROR_DISK_FULL and writes nothing,
// as a full disk answers; the small files beside the recording fit. The shipped program
// never links this file.

#include <windows.h>

#include <cstdlib>

#include "platform.h"

namespace taper {

BOOL writeFileOnce(HANDLE file, const void* bytes, DWORD size, DWORD* written) {
  static const char* room = std::getenv("QV_TAPER_TEST_DISK_ROOM");
  if (room) {
    LARGE_INTEGER position{};
    const LARGE_INTEGER zero{};
    if (SetFilePointerEx(file, zero, &position, FILE_CURRENT) &&
        static_cast<unsigned long long>(position.QuadPart) + size > std::strtoull(room, nullptr, 10)) {
      *written = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
  }
  return WriteFile(file, bytes, size, written, nullptr);
}

}  // namespace taper
