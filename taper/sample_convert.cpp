/*
 * Turns one packet of captured audio, in any format describeFormat recognises, into interleaved
 * 16-bit left/right pairs. describeFormat picks a SampleKind from the wave-format fields, and
 * convertPacket dispatches on it to a per-sample conversion applied frame by frame.
 */
#include "sample_convert.h"

#include <cstring>

namespace taper {

namespace {

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, as laid out in memory.
constexpr std::uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Out-of-range values are clipped to full scale, and the cast truncates toward zero: 0.5 gives
// 16383.5, stored as 16383, and -1.0 gives -32767, never -32768.
std::int16_t fromFloat(float x) {
  // NaN compares false both ways and would make the cast undefined: it becomes silence.
  if (!(x >= -1.0f)) x = (x != x) ? 0.0f : -1.0f;
  if (x > 1.0f) x = 1.0f;
  return static_cast<std::int16_t>(x * 32767.0f);
}

// Frames are channels × width bytes apart. memcpy reads samples that need not be aligned in the
// packet. With one channel, rightOffset is 0, so the left sample is read twice.
template <typename Sample, typename Convert>
void convertEach(const std::uint8_t* bytes, std::uint32_t frames, std::uint32_t channels, std::int16_t* stereo,
                 Convert convert) {
  const std::uint32_t width = sizeof(Sample);
  const std::uint32_t rightOffset = channels > 1 ? width : 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = bytes + static_cast<std::size_t>(i) * channels * width;
    Sample left, right;
    std::memcpy(&left, frame, width);
    std::memcpy(&right, frame + rightOffset, width);
    stereo[2 * i] = convert(left);
    stereo[2 * i + 1] = convert(right);
  }
}

// Keeps the two high bytes of a little-endian 24-bit sample and drops the low one. Going through
// uint16 lets byte 2's top bit become the sign.
std::int16_t upperTwoBytes(const std::uint8_t* sample) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(sample[2] << 8 | sample[1]));
}

}  // namespace

CaptureFormat describeFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                             std::uint16_t bitsPerSample, const std::uint8_t* subFormat) {
  CaptureFormat format;
  format.sampleRate = sampleRate;
  format.channels = channels;
  // Float is tested before the integer widths, so 32-bit float and 32-bit integer are told apart
  // by the tag alone.
  const bool floatTag = formatTag == kFormatTagFloat ||
                        (formatTag == kFormatTagExtensible && subFormat &&
                         std::memcmp(subFormat, kSubtypeFloat, sizeof kSubtypeFloat) == 0);
  if (channels == 0)
    format.kind = SampleKind::Unsupported;
  else if (floatTag && bitsPerSample == 32)
    format.kind = SampleKind::Float32;
  else if (bitsPerSample == 16)
    format.kind = SampleKind::Int16;
  else if (bitsPerSample == 32)
    format.kind = SampleKind::Int32;
  else if (bitsPerSample == 24)
    format.kind = SampleKind::Int24;
  else
    format.kind = SampleKind::Unsupported;
  return format;
}

void convertPacket(const CaptureFormat& format, const void* data, std::uint32_t frames, std::int16_t* stereo) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t channels = format.channels;
  switch (format.kind) {
    case SampleKind::Float32:
      convertEach<float>(bytes, frames, channels, stereo, fromFloat);
      return;
    case SampleKind::Int16:
      convertEach<std::int16_t>(bytes, frames, channels, stereo, [](std::int16_t s) { return s; });
      return;
    case SampleKind::Int32:
      convertEach<std::int32_t>(bytes, frames, channels, stereo,
                                [](std::int32_t s) { return static_cast<std::int16_t>(s >> 16); });
      return;
    // Three-byte samples have no C++ type to memcpy into, so this case walks the frames itself.
    case SampleKind::Int24: {
      const std::uint32_t rightOffset = channels > 1 ? 3 : 0;
      for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = bytes + static_cast<std::size_t>(i) * channels * 3;
        stereo[2 * i] = upperTwoBytes(frame);
        stereo[2 * i + 1] = upperTwoBytes(frame + rightOffset);
      }
      return;
    }
    case SampleKind::Unsupported:
      break;
  }
  // An unsupported format still fills all frames × 2 values, with silence, so the caller's
  // timeline keeps its length.
  std::memset(stereo, 0, static_cast<std::size_t>(frames) * 2 * sizeof(std::int16_t));
}

}  // namespace taper
