/*
 * Helpers for a finished recording of 16 kHz samples. measureRecording gives the sum and the peak
 * that rejectionFor, peakPercent and normalizeRecording use. encoderContextFor sizes the encoder's
 * context from the sample count, and cleanTranscript tidies the recognised text.
 */
#include "recording.h"

#include <algorithm>
#include <cmath>

namespace scribe {

RecordingStats measureRecording(const float* samples, size_t count) {
    RecordingStats stats;
    for (size_t i = 0; i < count; ++i) {
        stats.sum += samples[i];
        stats.largest = std::max(stats.largest, std::fabs(samples[i]));
    }
    return stats;
}

int32_t peakPercent(float largest) {
    return static_cast<int32_t>(std::lround(std::min(largest, 1.0f) * 100.0f));
}

Rejection rejectionFor(size_t count, float largest, bool modelResident) {
    // The checks run in this order, so a short silent recording reports TooShort, and NoModel only
    // shows for audio that would otherwise be used.
    if (count < kShortestRecording) return Rejection::TooShort;
    if (largest == 0.0f) return Rejection::Silent;
    if (largest < kQuietLimit) return Rejection::TooQuiet;
    if (!modelResident) return Rejection::NoModel;
    return Rejection::None;
}

float normalizeRecording(float* samples, size_t count, const RecordingStats& stats) {
    constexpr float kTarget = 0.6f;
    constexpr float kLargestGain = 25.0f;
    if (count == 0) return 1.0f;
    const double mean = stats.sum / static_cast<double>(count);
    // The gain comes from the peak measured before the mean is removed, and the clamp catches any
    // overshoot. Example: a peak of 0.1 gives a gain of 6, while a peak of 0.01 would give 60 and
    // is capped at 25.
    const float gain = stats.largest < kTarget ? std::min(kTarget / stats.largest, kLargestGain) : 1.0f;
    for (size_t i = 0; i < count; ++i) {
        const float value = static_cast<float>((static_cast<double>(samples[i]) - mean) * gain);
        samples[i] = std::clamp(value, -1.0f, 1.0f);
    }
    return gain;
}

int32_t encoderContextFor(size_t count) {
    // Example: 10 s is 160000 samples, or -500 frames, giving 628. 2 s gives 228, which is raised
    // to 512. 30 s gives 1628, which is cut to 1500.
    const double frames = static_cast<double>(count) / -16000.0 * 50.0;
    const int64_t f = static_cast<int64_t>(frames);  // toward zero, so a part-frame still counts
    return static_cast<int32_t>(std::clamp<int64_t>(128 - f, 512, 1500));
}

std::string cleanTranscript(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    int depth = 0;
    for (char c : text) {
        // Brackets nest, and a ']' with none open is kept as text. Example: "[MUSIC] hi [a [b]]
        // there" keeps " hi  there", which is trimmed to "hi  there".
        if (c == '[') {
            ++depth;
        } else if (c == ']' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept += c;
        }
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = kept.size();
    while (begin < end && blank(kept[begin])) ++begin;
    while (end > begin && blank(kept[end - 1])) --end;
    std::string trimmed = kept.substr(begin, end - begin);
    if (trimmed.size() >= 2) {
        const char first = trimmed.front();
        const char last = trimmed.back();
        // The test comes after trimming, so " (laughs) " also gives an empty text.
        if ((first == '(' && last == ')') || (first == '*' && last == '*')) return {};
    }
    return trimmed;
}

}  // namespace scribe
