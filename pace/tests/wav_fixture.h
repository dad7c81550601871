#pragma once
// Small WAV files made in memory for the tests: 32-bit float or 16-bit PCM, any rate and
// channel count, with the samples a test chooses.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pace_test {

enum class SampleFormat { Float32, Pcm16 };

// sample(frame, channel) gives each value in -1..1.
std::vector<std::uint8_t> makeWav(unsigned rate, unsigned channels, std::size_t frames, SampleFormat format,
                                  const std::function<float(std::size_t, unsigned)>& sample);

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);
std::vector<std::uint8_t> readBytes(const std::string& path);

// The 16-bit samples of a WAV file's data chunk (found by walking the chunks).
std::vector<std::int16_t> wavSamples(const std::vector<std::uint8_t>& file);

}  // namespace pace_test
