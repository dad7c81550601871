// The head of whatever file was found as phonon.dll: the machine field is read through
// an offset taken from the file itself, and the log lines are worded from any value.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fuzzing/fuzz_support.h"
#include "text_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the bytes given: a read past them is a heap overflow.
  const std::vector<uint8_t> bytes(data, data + size);
  uint16_t machine = 0xABCD;
  const bool found = space::peMachine(bytes, machine);

  uint64_t offset = 0;
  if (size >= 64) offset = bytes[60] | bytes[61] << 8 | bytes[62] << 16 | static_cast<uint64_t>(bytes[63]) << 24;
  // Found exactly when the head holds the offset and the field it points to.
  QV_FUZZ_CHECK(found == (size >= 64 && offset + 6 <= size));
  if (!found) {
    QV_FUZZ_CHECK(machine == 0xABCD);  // left alone
    return 0;
  }
  QV_FUZZ_CHECK(machine == (bytes[offset + 4] | bytes[offset + 5] << 8));

  const std::vector<std::string> lines = space::machineLogLines(machine);
  const char* kind = machine == 0x8664 ? "64-bit" : machine == 0x14C ? "32-bit" : "unknown";
  char first[80];
  std::snprintf(first, sizeof first, "phonon.dll machine type: 0x%04X (%s)", machine, kind);
  QV_FUZZ_CHECK(lines.size() == (machine == 0x14C ? 3u : 2u));
  QV_FUZZ_CHECK(lines[0] == first);
  QV_FUZZ_CHECK(lines[1] == "qv_space.dll is: 64-bit");
  if (machine == 0x14C) QV_FUZZ_CHECK(lines[2] == "MISMATCH WARNING: phonon is 32-bit but qv_space is 64-bit!");
  return 0;
}
