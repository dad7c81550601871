#pragma once
// The sample store a recording fills and the per-buffer work of the audio callback:
// mono mix, level, anti-alias low-pass and decimation to 16 kHz. No lock, no allocation
// and no system call in `process`, which runs on the audio library's callback thread.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace scribe {

constexpr double kTargetRate = 16000.0;
constexpr uint64_t kStoreLength = 1920000;  // 120 s at 16 kHz

struct BiquadSection {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    // Transposed direct form II, in double precision.
    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// One second-order low-pass section at 6,900 Hz for the given device rate; `divisor` is 2Q.
BiquadSection lowPassSection(double deviceRate, double divisor);

// Two sections making a fourth-order Butterworth low-pass at 6,900 Hz.
constexpr double kSectionDivisors[2] = {1.0823922, 2.613126};

// True when the name (ASCII letters folded) names a device that records the
// computer's own playback.
bool isLoopbackName(std::string_view name);

class CaptureStore {
public:
    // Worker thread, before a stream starts: sizes and zeroes the store, clears the
    // count, the level and the resample phase.
    void reset();
    // Worker thread, before a stream starts: the stream's rate and channel count; sets up
    // the low-pass for rates above 16 kHz.
    void configure(double deviceRate, int channels);

    // Audio callback thread. Returns true when the store is full (the stream is complete).
    bool process(const float* interleaved, unsigned long frames);

    // Host thread: takes the level (0..1000) and leaves 0.
    int32_t takeLevel() { return level_.exchange(0); }

    uint64_t count() const { return count_.load(std::memory_order_acquire); }
    float* samples() { return buffer_.data(); }
    bool allocated() const { return !buffer_.empty(); }

    std::atomic<bool> usedDefault{false};

private:
    std::vector<float> buffer_;
    std::atomic<uint64_t> count_{0};
    std::atomic<int32_t> level_{0};
    double deviceRate_ = kTargetRate;
    int channels_ = 1;
    double phase_ = 0.0;
    BiquadSection sections_[2];
};

}  // namespace scribe
