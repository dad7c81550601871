// The shipped program's writes: WriteFile itself (platform.h says why this is apart).

#include "platform.h"

namespace taper {

BOOL writeFileOnce(HANDLE file, const void* bytes, DWORD size, DWORD* written) {
  return WriteFile(file, bytes, size, written, nullptr);
}

}  // namespace taper
