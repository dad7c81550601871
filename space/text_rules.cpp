/*
 * Parses the few byte layouts the library reads without a full decoder, and formats the
 * machine-type log lines. handoffPath trims a path read from a hand-off file, peMachine reads a PE
 * header's machine field, and oggVorbisFrames works out a stream's length from its first and last
 * bytes; each function stands alone and keeps no state.
 */
#include "text_rules.h"

#include <cstdio>
#include <cstring>

namespace space {

std::string handoffPath(const char* bytes, size_t count) {
  if (count > kHandoffMaxBytes) count = kHandoffMaxBytes;
  // The buffer is terminated after the bytes read, so an embedded zero ends the text.
  const void* zero = std::memchr(bytes, 0, count);
  if (zero) count = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  // Example: "C:\a.ogg" followed by a carriage return and line feed, with count 10, loses those
  // two bytes and returns the 8-byte path.
  while (count > 0) {
    const char last = bytes[count - 1];
    if (last != ' ' && last != '\r' && last != '\n') break;
    --count;
  }
  return std::string(bytes, count);
}

bool peMachine(const std::vector<uint8_t>& bytes, uint16_t& machine) {
  if (bytes.size() < 64) return false;
  const uint32_t offset = static_cast<uint32_t>(bytes[60]) | static_cast<uint32_t>(bytes[61]) << 8 |
                          static_cast<uint32_t>(bytes[62]) << 16 | static_cast<uint32_t>(bytes[63]) << 24;
  // Subtracting rather than adding keeps a huge offset from wrapping; the 6 bytes cover the 4-byte
  // signature before the field and the 2-byte field itself.
  if (offset > bytes.size() || bytes.size() - offset < 6) return false;
  machine = static_cast<uint16_t>(bytes[offset + 4] | bytes[offset + 5] << 8);
  return true;
}

bool oggVorbisFrames(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize, uint32_t outputRate,
                     uint64_t& frames) {
  auto little = [](const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
  };
  if (headSize < 4 || std::memcmp(head, "OggS", 4) != 0) return false;
  // The identification packet: 0x01 "vorbis", version (4 bytes), channels (1), rate (4).
  static const uint8_t kIdentification[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  uint32_t rate = 0;
  // The bound i + 16 keeps the 4-byte rate, which starts 12 bytes after the packet type, inside
  // head.
  for (size_t i = 0; i + 16 <= headSize && rate == 0; ++i)
    if (std::memcmp(head + i, kIdentification, 7) == 0) rate = static_cast<uint32_t>(little(head + i + 12, 4));
  if (rate == 0) return false;
  // The last page that ends a packet carries the stream's last sample position.
  for (size_t i = tailSize >= 14 ? tailSize - 14 : 0; tailSize >= 14; --i) {
    if (std::memcmp(tail + i, "OggS", 4) == 0) {
      const uint64_t granule = little(tail + i + 6, 8);
      if (granule != ~uint64_t{0}) {
        // A granule of all ones marks a page on which no packet ends, so the scan moves on to
        // earlier pages. Example: granule 441000 in a 44100 Hz stream with outputRate 48000 gives
        // 480000 frames.
        frames = static_cast<uint64_t>(static_cast<long double>(granule) * outputRate / rate);
        return true;
      }
    }
    if (i == 0) break;
  }
  return false;
}

std::vector<std::string> machineLogLines(uint16_t machine) {
  const char* kind = machine == 0x8664 ? "64-bit" : machine == 0x14C ? "32-bit" : "unknown";
  char line[256];
  std::snprintf(line, sizeof line, "phonon.dll machine type: 0x%04X (%s)", machine, kind);
  std::vector<std::string> lines{line, "qv_space.dll is: 64-bit"};
  if (machine == 0x14C) lines.emplace_back("MISMATCH WARNING: phonon is 32-bit but qv_space is 64-bit!");
  return lines;
}

}  // namespace space
