/*
 * Plays the writer's side of the voice block for tests. It writes a packet into the slot that
 * write_index selects and only then advances write_index, so a reader that copies a slot after
 * seeing the index never gets a partly written packet.
 */
#pragma once
// The writer's side of the voice block, as the game's voice library plays it: fill a
// slot completely, then advance write_index.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "voice_block.h"

namespace taper::testing {

class VoiceWriter {
 public:
  explicit VoiceWriter(void* view) : base_(static_cast<std::uint8_t*>(view)) {}

  // Stores the magic only; the rest of the block stays as the caller left it.
  void init(std::uint32_t magic = kVoiceMagic) { field(voice_layout::kMagic).store(magic); }
  std::atomic_ref<std::uint32_t> field(std::size_t offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + offset));
  }
  std::uint32_t session() { return field(voice_layout::kSessionCounter).load(); }

  void publish(std::int64_t time100ns, std::uint32_t session, std::uint32_t count, std::int16_t value) {
    VoicePacket packet{};
    packet.time100ns = time100ns;
    packet.session = session;
    packet.count = count;
    for (std::uint32_t i = 0; i < kVoiceMaxSamples; ++i) packet.samples[i] = value;
    publish(packet);
  }

  // Never looks at read_index, so tests can publish a backlog of more than 256, with later packets
  // overwriting the oldest slots.
  void publish(const VoicePacket& packet) {
    const std::uint32_t write = field(voice_layout::kWriteIndex).load();
    std::memcpy(base_ + voice_layout::kSlots + (write % kVoiceSlotCount) * sizeof(VoicePacket), &packet,
                sizeof packet);
    field(voice_layout::kWriteIndex).store(write + 1);
  }

 private:
  std::uint8_t* base_;
};

}  // namespace taper::testing
