#pragma once
// The shared-memory voice block through which the game's voice library hands the
// transmitted voice to the recorder: a header of free-running indices and 256 slots of
// 20-ms packets. The writer owns write_index and the slots; the recorder owns active,
// read_index and the increments of session_counter. No lock: every shared index access
// is an atomic operation with full ordering, packet bytes are plain copies made only
// after write_index shows them published.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace taper {

constexpr std::uint32_t kVoiceMagic = 0x51565231;
constexpr std::size_t kVoiceBlockBytes = 495680;
constexpr std::uint32_t kVoiceSlotCount = 256;
constexpr std::uint32_t kVoiceMaxSamples = 960;
constexpr std::uint32_t kVoiceRate = 48000;

struct VoicePacket {
  std::int64_t time100ns;
  std::uint32_t session;
  std::uint32_t count;
  std::int16_t samples[kVoiceMaxSamples];
};
static_assert(sizeof(VoicePacket) == 1936);

namespace voice_layout {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kActive = 4;
constexpr std::size_t kSessionCounter = 8;
constexpr std::size_t kWriteIndex = 12;
constexpr std::size_t kReadIndex = 16;
constexpr std::size_t kSlots = 24;
}  // namespace voice_layout
static_assert(voice_layout::kSlots + kVoiceSlotCount * sizeof(VoicePacket) + 40 == kVoiceBlockBytes);

// A view of a mapped block; the mapping itself is the program's business.
class VoiceBlock {
 public:
  explicit VoiceBlock(void* view) : base_(static_cast<std::uint8_t*>(view)) {}

  bool magicMatches() const { return field(voice_layout::kMagic).load() == kVoiceMagic; }

  // Discards every packet published before and takes a new session number, so packets
  // of an earlier recording are never mixed in.
  void startSession() {
    field(voice_layout::kActive).store(0);
    field(voice_layout::kReadIndex).store(field(voice_layout::kWriteIndex).load());
    session_ = field(voice_layout::kSessionCounter).fetch_add(1) + 1;
    field(voice_layout::kActive).store(1);
  }

  void setActive(bool active) { field(voice_layout::kActive).store(active ? 1 : 0); }
  std::uint32_t session() const { return session_; }

  // Consumes what the writer published: a backlog of more than 256 packets is dropped
  // whole; otherwise up to 256 packets are copied out, and those of this session with
  // a count of 1 to 960 are handed to accept. Returns the number consumed.
  template <typename Accept>
  std::uint32_t drain(Accept&& accept) {
    std::uint32_t read = field(voice_layout::kReadIndex).load();
    const std::uint32_t write = field(voice_layout::kWriteIndex).load();
    if (write - read > kVoiceSlotCount) {
      field(voice_layout::kReadIndex).store(write);
      return 0;
    }
    std::uint32_t consumed = 0;
    while (read != write && consumed < kVoiceSlotCount) {
      std::memcpy(&packet_, base_ + voice_layout::kSlots + (read % kVoiceSlotCount) * sizeof(VoicePacket),
                  sizeof(VoicePacket));
      ++read;
      ++consumed;
      field(voice_layout::kReadIndex).store(read);
      if (packet_.session == session_ && packet_.count >= 1 && packet_.count <= kVoiceMaxSamples) accept(packet_);
    }
    return consumed;
  }

 private:
  std::atomic_ref<std::uint32_t> field(std::size_t offset) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + offset));
  }

  std::uint8_t* base_;
  std::uint32_t session_ = 0;
  VoicePacket packet_{};
};

}  // namespace taper
