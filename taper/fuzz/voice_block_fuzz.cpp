// The voice block as another program may leave it: any magic, indices, sessions, counts
// and time stamps, changed between the recorder's drains; the packets it accepts go to
// the mix ring as in a recording, beside capture packets with any stamp. The input: the
// header's five fields, the recording's rate and start time, then a list of operations.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mix_ring.h"
#include "tests/fuzzing/fuzz_support.h"
#include "voice_block.h"
#include "wav_writer.h"

namespace {

using namespace taper;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  template <typename T>
  T take() {
    T value{};
    const size_t n = size_ < sizeof value ? size_ : sizeof value;
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class CountingSink : public WavSink {
 public:
  std::size_t append(const void*, std::size_t size) override {
    appended += size;
    return size;
  }
  bool rewriteHeader(const std::uint8_t*, std::size_t size) override {
    QV_FUZZ_CHECK(size == kWavHeaderBytes);
    return true;
  }
  std::uint64_t appended = 0;
};

constexpr uint32_t kRates[] = {8000, 22050, 44100, 48000, 96000, 192000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // Exactly the block's size: a read or write past its end is a heap overflow.
  auto memory = std::make_unique<std::uint64_t[]>(kVoiceBlockBytes / 8);
  auto* base = reinterpret_cast<std::uint8_t*>(memory.get());
  auto field = [&](std::size_t offset) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset)); };
  for (std::size_t offset : {voice_layout::kMagic, voice_layout::kActive, voice_layout::kSessionCounter,
                             voice_layout::kWriteIndex, voice_layout::kReadIndex})
    field(offset).store(in.take<uint32_t>());

  const uint32_t rate = kRates[in.take<uint8_t>() % (sizeof kRates / sizeof kRates[0])];
  const std::int64_t start100ns = in.take<std::int64_t>();
  CountingSink sink;
  WavWriter writer(sink, rate);
  MixRing ring(rate);
  PacketPlacer placer(rate, start100ns);
  VoiceBlock block(base);
  bool started = false;

  auto slotAt = [&](uint32_t index) {
    return base + voice_layout::kSlots + static_cast<std::size_t>(index % kVoiceSlotCount) * sizeof(VoicePacket);
  };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.take<uint8_t>() % 7) {
      case 0:
        block.startSession();
        started = true;
        QV_FUZZ_CHECK(field(voice_layout::kReadIndex).load() == field(voice_layout::kWriteIndex).load());
        QV_FUZZ_CHECK(field(voice_layout::kSessionCounter).load() == block.session());
        QV_FUZZ_CHECK(field(voice_layout::kActive).load() == 1);
        break;
      case 1: {  // the writer publishes a packet (its header from the input)
        VoicePacket packet{};
        packet.time100ns = in.take<std::int64_t>();
        const uint8_t sessionChoice = in.take<uint8_t>();
        packet.session = sessionChoice < 160 ? block.session() : in.take<uint32_t>();
        packet.count = sessionChoice & 1 ? in.take<uint16_t>() : 1 + in.take<uint16_t>() % kVoiceMaxSamples;
        const int16_t value = in.take<int16_t>();
        for (int16_t& s : packet.samples) s = value;
        const uint32_t write = field(voice_layout::kWriteIndex).load();
        std::memcpy(slotAt(write), &packet, sizeof packet);
        field(voice_layout::kWriteIndex).store(write + 1);
        break;
      }
      case 2:  // any index the writer may leave
        field(voice_layout::kWriteIndex).store(in.take<uint32_t>());
        break;
      case 3:
        field(voice_layout::kReadIndex).store(in.take<uint32_t>());
        break;
      case 4: {
        const uint32_t read = field(voice_layout::kReadIndex).load();
        const uint32_t write = field(voice_layout::kWriteIndex).load();
        const uint32_t backlog = write - read;
        // What must come out: the packets between the indices that keep the rules, in order.
        std::vector<VoicePacket> expected;
        if (backlog <= kVoiceSlotCount) {
          for (uint32_t k = 0; k < backlog; ++k) {
            VoicePacket p;
            std::memcpy(&p, slotAt(read + k), sizeof p);
            if (p.session == block.session() && p.count >= 1 && p.count <= kVoiceMaxSamples) expected.push_back(p);
          }
        }
        std::size_t seen = 0;
        const uint32_t consumed = block.drain([&](const VoicePacket& p) {
          QV_FUZZ_CHECK(p.session == block.session());
          QV_FUZZ_CHECK(p.count >= 1 && p.count <= kVoiceMaxSamples);
          QV_FUZZ_CHECK(seen < expected.size());
          QV_FUZZ_CHECK(std::memcmp(&p, &expected[seen], sizeof p) == 0);
          ++seen;
          if (started) ring.placeVoice(p, start100ns);
        });
        QV_FUZZ_CHECK(seen == expected.size());
        // A backlog past the slots is dropped whole; otherwise all of it is consumed.
        QV_FUZZ_CHECK(consumed == (backlog <= kVoiceSlotCount ? backlog : 0));
        QV_FUZZ_CHECK(field(voice_layout::kReadIndex).load() == write);
        break;
      }
      case 5: {  // the recording moves on by up to a second
        const std::uint64_t before = ring.flushed();
        const std::uint64_t target = before + in.take<uint16_t>() % (rate + 1);
        const std::uint64_t appended = sink.appended;
        ring.flushTo(target, writer);
        QV_FUZZ_CHECK(ring.flushed() == target);
        QV_FUZZ_CHECK(sink.appended - appended == (target - before) * kBytesPerFrame);
        break;
      }
      case 6: {  // a capture packet with whatever stamp and flags the device gave
        const uint32_t frames = in.take<uint16_t>() % 2048;
        const uint32_t flags = in.take<uint8_t>();
        const uint64_t counterPosition = in.take<uint64_t>();
        const uint64_t devicePosition = in.take<uint64_t>();
        std::vector<int16_t> stereo(static_cast<std::size_t>(frames) * 2, 1000);
        const std::uint64_t flushed = ring.flushed();
        const Placement placement =
            placer.place({frames, flags, devicePosition, counterPosition}, ring.captureNext(), ring.flushed() + ring.lag());
        ring.placeCapture(flags & 2 ? nullptr : stereo.data(), frames, placement);
        QV_FUZZ_CHECK(ring.flushed() == flushed);
        break;
      }
    }
  }
  return 0;
}
