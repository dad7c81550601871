// The hand-off files "qv_space_filepath.tmp" and "qv_space_sofapath.tmp": any bytes the
// game (or anything else) left in them. The input is the whole file; the reader takes at
// most its first kHandoffMaxBytes, as the library reads it.
#include <cstdint>
#include <string>

#include "tests/fuzzing/fuzz_support.h"
#include "text_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the bytes given is a heap overflow.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = space::handoffPath(bytes.data(), bytes.size());

  // Never longer than the file or the limit, and always its beginning.
  QV_FUZZ_CHECK(path.size() <= space::kHandoffMaxBytes);
  QV_FUZZ_CHECK(path.size() <= size);
  QV_FUZZ_CHECK(bytes.compare(0, path.size(), path) == 0);
  // The text ends at the first zero byte, and no blank that is trimmed is left at its end.
  QV_FUZZ_CHECK(path.find('\0') == std::string::npos);
  if (!path.empty()) {
    const char last = path.back();
    QV_FUZZ_CHECK(last != ' ' && last != '\r' && last != '\n');
  }
  // What was cut (within the limit, before any zero byte) was only spaces, CR and LF.
  size_t end = size < space::kHandoffMaxBytes ? size : space::kHandoffMaxBytes;
  const size_t zero = bytes.find('\0');
  if (zero < end) end = zero;
  for (size_t i = path.size(); i < end; ++i) {
    const char c = bytes[i];
    QV_FUZZ_CHECK(c == ' ' || c == '\r' || c == '\n');
  }
  // Trimming is idempotent.
  QV_FUZZ_CHECK(space::handoffPath(path.data(), path.size()) == path);
  return 0;
}
