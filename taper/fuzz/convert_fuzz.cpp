// Capture packets of any format the device may report (tag, channels, bits, sub-format)
// and any length, converted to the file's 16-bit stereo frames. The input: the format's
// fields and the frame count, then the packet's bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sample_convert.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

using namespace taper;

struct Header {
  uint16_t tag;
  uint16_t channels;
  uint32_t rate;
  uint16_t bits;
  uint8_t extensibleFloat;
  uint8_t subFormat[16];
  uint16_t frames;
};

constexpr uint8_t kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint32_t widthOf(SampleKind kind) {
  switch (kind) {
    case SampleKind::Float32:
    case SampleKind::Int32:
      return 4;
    case SampleKind::Int16:
      return 2;
    case SampleKind::Int24:
      return 3;
    case SampleKind::Unsupported:
      break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Header h{};
  if (size < sizeof h) return 0;
  std::memcpy(&h, data, sizeof h);
  data += sizeof h;
  size -= sizeof h;
  // The tag takes the three values that mean something most of the time.
  const uint16_t kTags[] = {kFormatTagPcm, kFormatTagFloat, kFormatTagExtensible};
  const uint16_t tag = h.tag < 0xC000 ? kTags[h.tag % 3] : h.tag;
  if (h.extensibleFloat & 1) std::memcpy(h.subFormat, kFloatSubFormat, sizeof h.subFormat);
  const uint8_t* sub = (h.extensibleFloat & 2) ? nullptr : h.subFormat;
  // Channel counts past eight are rare but possible; keep most runs small.
  const uint16_t channels = (h.extensibleFloat & 4) ? h.channels : h.channels % 9;

  const CaptureFormat format = describeFormat(tag, channels, h.rate, h.bits, sub);
  QV_FUZZ_CHECK(format.sampleRate == h.rate && format.channels == channels);
  const bool isFloat = tag == kFormatTagFloat ||
                       (tag == kFormatTagExtensible && sub && std::memcmp(sub, kFloatSubFormat, 16) == 0);
  if (channels == 0 || (h.bits != 16 && h.bits != 24 && h.bits != 32))
    QV_FUZZ_CHECK(format.kind == SampleKind::Unsupported);
  if (format.kind == SampleKind::Float32) QV_FUZZ_CHECK(isFloat && h.bits == 32);

  // The packet holds frames × channels samples; a format the recorder cannot read gets
  // any bytes and must not read them.
  const uint32_t width = widthOf(format.kind);
  const std::size_t frameBytes = static_cast<std::size_t>(width) * channels;
  uint32_t frames = h.frames;
  if (frameBytes > 0 && frames * frameBytes > size) frames = static_cast<uint32_t>(size / frameBytes);
  // The recorder converts only packets that hold frames.
  if (frames == 0) return 0;
  const std::vector<uint8_t> packet(data, data + frames * frameBytes);  // exact: ASan sees a read past it

  // Two outputs pre-filled differently come out equal: every one of frames × 2 values
  // (frames × 4 bytes) was written, and (ASan) nothing after them.
  std::vector<int16_t> first(static_cast<std::size_t>(frames) * 2, 0x5555);
  std::vector<int16_t> second(static_cast<std::size_t>(frames) * 2, -0x5556);
  convertPacket(format, packet.data(), frames, first.data());
  convertPacket(format, packet.data(), frames, second.data());
  QV_FUZZ_CHECK(first == second);

  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t left = first[2 * i], right = first[2 * i + 1];
    if (channels == 1 || format.kind == SampleKind::Unsupported) QV_FUZZ_CHECK(left == right);
    if (format.kind == SampleKind::Unsupported) QV_FUZZ_CHECK(left == 0);
    const uint8_t* frame = packet.data() + i * frameBytes;
    const uint8_t* second_ = frame + (channels > 1 ? width : 0);
    switch (format.kind) {
      case SampleKind::Int16:
      case SampleKind::Int24:
      case SampleKind::Int32: {
        // The top two bytes of each little-endian sample.
        QV_FUZZ_CHECK(left == static_cast<int16_t>(frame[width - 2] | frame[width - 1] << 8));
        QV_FUZZ_CHECK(right == static_cast<int16_t>(second_[width - 2] | second_[width - 1] << 8));
        break;
      }
      case SampleKind::Float32: {
        float l, r;
        std::memcpy(&l, frame, 4);
        std::memcpy(&r, second_, 4);
        // Full scale is ±32767; NaN is silence; beyond full scale is clipped.
        QV_FUZZ_CHECK(left >= -32767);
        if (std::isnan(l)) QV_FUZZ_CHECK(left == 0);
        if (l >= 1.0f) QV_FUZZ_CHECK(left == 32767);
        if (std::isfinite(l) && std::fabs(l) < 1.0f) QV_FUZZ_CHECK(std::fabs(left - l * 32767.0f) < 1.0f);
        if (std::isnan(r)) QV_FUZZ_CHECK(right == 0);
        break;
      }
      case SampleKind::Unsupported:
        break;
    }
  }
  return 0;
}
