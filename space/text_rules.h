#pragma once
// Byte-level rules of the files the library reads and the log lines it writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace space {

// A hand-off file holds at most this many bytes of path.
constexpr size_t kHandoffMaxBytes = 259;

// The path in a hand-off file's bytes: the first 259 bytes, cut at the first zero byte
// (the text ends there), with trailing spaces, carriage returns and line feeds removed.
// Tabs stay part of the path.
std::string handoffPath(const char* bytes, size_t count);

// The machine field of a PE image from its first bytes: the 32-bit offset at byte 60,
// then the 16-bit field at that offset plus 4. False when the bytes are too short.
bool peMachine(const std::vector<uint8_t>& bytes, uint16_t& machine);

// The length of an Ogg Vorbis stream in frames at `outputRate`, from its first bytes (the
// identification header's sample rate) and its last bytes (the granule position of the
// last page). False when either is not found. The decoder cannot tell it without decoding.
bool oggVorbisFrames(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize, uint32_t outputRate,
                     uint64_t& frames);

// The log lines that report a loaded library's machine type.
std::vector<std::string> machineLogLines(uint16_t machine);

}  // namespace space
