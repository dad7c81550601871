/*
 * Prepares captured audio: averages each frame's channels to mono, low-passes it through two
 * cascaded biquad sections when the device rate is above kTargetRate, and keeps samples at
 * kTargetRate in a fixed store. process relies on configure having set the rate, channel count and
 * filter; reset empties the store. process publishes the stored count with release order and
 * raises the peak level with a compare-exchange.
 */
#include "capture.h"

#include <algorithm>
#include <cmath>

namespace scribe {

BiquadSection lowPassSection(double deviceRate, double divisor) {
    constexpr double kCornerOmegaNumerator = 43353.97861953914;  // 2 pi 6900
    const double w0 = kCornerOmegaNumerator / deviceRate;
    // Low-pass coefficients, with w0 the corner in radians per sample, all divided by a0 so the
    // filter's own a0 is 1.
    const double alpha = std::sin(w0) / divisor;
    const double a0 = 1.0 + alpha;
    const double cosW0 = std::cos(w0);
    BiquadSection section;
    section.b0 = (1.0 - cosW0) / (2.0 * a0);
    section.b1 = (1.0 - cosW0) / a0;
    section.b2 = section.b0;
    section.a1 = -2.0 * cosW0 / a0;
    section.a2 = (1.0 - alpha) / a0;
    return section;
}

bool isLoopbackName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view term : {"loopback", "stereo mix", "what u hear", "wave out"}) {
        if (lower.find(term) != std::string::npos) return true;
    }
    return false;
}

void CaptureStore::reset() {
    buffer_.assign(kStoreLength, 0.0f);
    count_.store(0, std::memory_order_release);
    level_.store(0);
    phase_ = 0.0;
}

void CaptureStore::configure(double deviceRate, int channels) {
    deviceRate_ = deviceRate;
    // At least one channel, since process divides by the count.
    channels_ = std::max(channels, 1);
    if (deviceRate > kTargetRate) {
        for (int i = 0; i < 2; ++i) sections_[i] = lowPassSection(deviceRate, kSectionDivisors[i]);
    }
}

bool CaptureStore::process(const float* interleaved, unsigned long frames) {
    uint64_t stored = count_.load(std::memory_order_relaxed);
    float loudest = 0.0f;
    const bool filtering = deviceRate_ > kTargetRate;
    const double step = kTargetRate / deviceRate_;
    float* store = buffer_.data();
    for (unsigned long frame = 0; frame < frames && stored < kStoreLength; ++frame) {
        const float* channel = interleaved + size_t(frame) * size_t(channels_);
        float sum = 0.0f;
        for (int c = 0; c < channels_; ++c) sum += channel[c];
        float x = sum / static_cast<float>(channels_);
        if (!std::isfinite(x)) x = 0.0f;
        loudest = std::max(loudest, std::fabs(x));
        float y = x;
        if (filtering) {
            const float first = static_cast<float>(sections_[0].run(x));
            y = static_cast<float>(sections_[1].run(first));
        }
        // A phase accumulator decimates: step is kTargetRate / deviceRate_, so with a step of 0.5
        // every second frame is stored.
        phase_ += step;
        if (phase_ >= 1.0) {
            phase_ -= 1.0;
            store[stored++] = std::clamp(y, -1.0f, 1.0f);
        }
    }
    // The peak in thousandths, capped at 1000; the loop only ever raises level_.
    const int32_t candidate = static_cast<int32_t>(std::min(loudest, 1.0f) * 1000.0f);
    int32_t current = level_.load(std::memory_order_relaxed);
    while (candidate > current && !level_.compare_exchange_weak(current, candidate)) {
    }
    count_.store(stored, std::memory_order_release);
    return stored >= kStoreLength;
}

}  // namespace scribe
