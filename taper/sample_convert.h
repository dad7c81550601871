#pragma once
// The capture formats the recorder meets and their conversion to the 16-bit stereo
// frames of the WAV file.

#include <cstdint>

namespace taper {

enum class SampleKind { Float32, Int16, Int32, Int24, Unsupported };

struct CaptureFormat {
  std::uint32_t sampleRate = 48000;
  std::uint16_t channels = 2;
  SampleKind kind = SampleKind::Int16;
};

constexpr std::uint16_t kFormatTagPcm = 1;
constexpr std::uint16_t kFormatTagFloat = 3;
constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

// From the fields of a WAVEFORMATEX; subFormat is the 16 bytes of the extensible
// sub-format GUID, or null when the format is not extensible.
CaptureFormat describeFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                             std::uint16_t bitsPerSample, const std::uint8_t* subFormat);

// Writes frames × 2 interleaved values (left, right) into stereo. A mono source gives
// two equal channels; channels after the first two are dropped.
void convertPacket(const CaptureFormat& format, const void* data, std::uint32_t frames, std::int16_t* stereo);

}  // namespace taper
