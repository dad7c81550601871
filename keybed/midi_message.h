#pragma once
// Turning a MIDI short message into the packed event the game polls.
//   bits 0-6 number, 7-20 value (14 bits), 21-24 channel, 25-27 kind, 28-31 zero.
// A packed event is never 0, so 0 can stand for "nothing queued".

#include <cstdint>

namespace keybed {

enum class EventKind : std::uint32_t { NoteOn = 1, NoteOff = 2, ControlChange = 3, PitchBend = 4 };

// The short-message notification of the multimedia MIDI input callback.
inline constexpr std::uint32_t kMimData = 0x3C3;

constexpr std::uint32_t packEvent(EventKind kind, std::uint32_t channel, std::uint32_t value,
                                  std::uint32_t number) {
  return (static_cast<std::uint32_t>(kind) << 25) | ((channel & 0xF) << 21) | ((value & 0x3FFF) << 7) |
         (number & 0x7F);
}

// The packed event for a short message (status in the low byte, then data 1 and
// data 2), or 0 when the message is of a kind the game does not get.
std::uint32_t packShortMessage(std::uint32_t message);

}  // namespace keybed
