#include "midi_message.h"

namespace keybed {

std::uint32_t packShortMessage(std::uint32_t message) {
  const std::uint32_t status = message & 0xFF;
  const std::uint32_t data1 = (message >> 8) & 0x7F;
  const std::uint32_t data2 = (message >> 16) & 0x7F;
  const std::uint32_t channel = status & 0x0F;
  switch (status & 0xF0) {
    case 0x80:
      return packEvent(EventKind::NoteOff, channel, data2, data1);
    case 0x90:
      // Many keyboards send note off as note on with velocity 0.
      return data2 > 0 ? packEvent(EventKind::NoteOn, channel, data2, data1)
                       : packEvent(EventKind::NoteOff, channel, 0, data1);
    case 0xB0:
      return packEvent(EventKind::ControlChange, channel, data2, data1);
    case 0xE0:
      return packEvent(EventKind::PitchBend, channel, data2 * 128 + data1, 0);
    default:
      // Poly and channel pressure, program change and every system message.
      return 0;
  }
}

}  // namespace keybed
