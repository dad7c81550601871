#pragma once
// Mono RIFF WAV files built in memory.

#include <cstdint>
#include <vector>

namespace space::testing {

// 32-bit float samples (decoded to exactly these values at 48 kHz).
std::vector<unsigned char> floatWav(const std::vector<float>& samples, int rate = 48000);
// 16-bit samples.
std::vector<unsigned char> pcm16Wav(const std::vector<int16_t>& samples, int rate);

}  // namespace space::testing
