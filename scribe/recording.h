#pragma once
// What recognition adds around the recogniser: the rejections, the peak for the game,
// level normalisation, the shortened encoder context and the clean-up of the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scribe {

constexpr size_t kShortestRecording = 4800;  // 0.3 s at 16 kHz
constexpr float kQuietLimit = 0.003f;

struct RecordingStats {
    double sum = 0.0;
    float largest = 0.0f;  // largest absolute sample
};

RecordingStats measureRecording(const float* samples, size_t count);

// 0..100, min(largest, 1) * 100 rounded half away from zero.
int32_t peakPercent(float largest);

enum class Rejection : int32_t { None = 0, TooShort = 1, Silent = 2, TooQuiet = 3, NoModel = 4 };

Rejection rejectionFor(size_t count, float largest, bool modelResident);

// Removes the mean and raises the peak towards 0.6 with a gain of at most 25; every
// sample ends clamped to -1..1. Returns the gain used.
float normalizeRecording(float* samples, size_t count, const RecordingStats& stats);

// 128 frames plus 50 per second of audio, kept within 512..1500.
int32_t encoderContextFor(size_t count);

// Drops [bracketed] parts, trims blanks, and empties a text that is only a
// (parenthesised) or *starred* sound description.
std::string cleanTranscript(std::string_view text);

}  // namespace scribe
