#include "mix_ring.h"

#include <algorithm>
#include <cmath>

namespace taper {

namespace {
constexpr double kFarFrames = 4611686018427387904.0;  // 2^62
}  // namespace

MixRing::MixRing(std::uint32_t rate)
    : rate_(rate),
      capacity_(2ull * rate),
      gameLane_(capacity_ * 2, 0),
      voiceLane_(capacity_, 0),
      mixChunk_(static_cast<std::size_t>(kMaxWriteFrames) * 2, 0) {}

void MixRing::placeCapture(const std::int16_t* stereo, std::uint32_t frames, std::uint32_t flags,
                           std::uint64_t counterPosition, std::int64_t start100ns) {
  std::int64_t start;
  if (counterPosition != 0 && !(flags & kTimestampErrorFlag)) {
    // The stamp is whatever the device reported: the difference is taken in double and the
    // position held within ±2^62 frames (centuries), far from where an integer overflows.
    const double offset =
        static_cast<double>(static_cast<std::int64_t>(counterPosition)) - static_cast<double>(start100ns);
    start = static_cast<std::int64_t>(std::clamp(offset * rate_ / 10000000.0, -kFarFrames, kFarFrames));
  } else {
    start = static_cast<std::int64_t>(highWater_);
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int64_t p = start + i;
    if (!inWindow(p)) continue;
    const std::size_t slot = static_cast<std::size_t>(static_cast<std::uint64_t>(p) % capacity_) * 2;
    gameLane_[slot] = stereo ? stereo[2 * i] : 0;
    gameLane_[slot + 1] = stereo ? stereo[2 * i + 1] : 0;
  }
  const std::int64_t end = start + frames;
  if (end > 0) highWater_ = std::max(highWater_, static_cast<std::uint64_t>(end));
}

void MixRing::placeVoice(const VoicePacket& packet, std::int64_t start100ns) {
  const double count = packet.count;
  // The stamp comes from another program and may be anything: the difference is taken in
  // double, and a packet that misses the window is dropped before its positions become
  // integers.
  const double v =
      (static_cast<double>(packet.time100ns) - static_cast<double>(start100ns)) * kVoiceRate / 10000000.0;
  const double firstExact = std::floor(rate_ * v / kVoiceRate);
  const double endExact = std::ceil((count + v) * rate_ / kVoiceRate);
  const double windowEnd = static_cast<double>(flushed_ + capacity_);
  if (!(endExact > static_cast<double>(flushed_)) || !(firstExact < windowEnd)) return;
  const auto end = static_cast<std::int64_t>(std::min(endExact, windowEnd));
  // Nothing before the window can be written; skip straight to it.
  const auto from = static_cast<std::int64_t>(std::max(firstExact, static_cast<double>(flushed_)));
  for (std::int64_t j = from; j < end; ++j) {
    if (!inWindow(j)) break;
    const double s = static_cast<double>(j) * kVoiceRate / rate_ - v;
    if (!(s >= 0 && s < count)) continue;
    const auto i = static_cast<std::uint32_t>(s);
    const double f = s - i;
    const std::uint32_t next = std::min(i + 1, packet.count - 1);
    const double value = packet.samples[i] * (1 - f) + packet.samples[next] * f;
    voiceLane_[static_cast<std::size_t>(static_cast<std::uint64_t>(j) % capacity_)] =
        static_cast<std::int16_t>(std::round(value));
  }
}

void MixRing::flushTo(std::uint64_t target, WavWriter& writer) {
  while (flushed_ < target) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - flushed_, kMaxWriteFrames));
    for (std::uint32_t k = 0; k < chunk; ++k) {
      const std::size_t slot = static_cast<std::size_t>((flushed_ + k) % capacity_);
      const int voice = voiceLane_[slot];
      const int left = gameLane_[2 * slot] + voice;
      const int right = gameLane_[2 * slot + 1] + voice;
      mixChunk_[2 * k] = static_cast<std::int16_t>(std::clamp(left, -32768, 32767));
      mixChunk_[2 * k + 1] = static_cast<std::int16_t>(std::clamp(right, -32768, 32767));
      gameLane_[2 * slot] = gameLane_[2 * slot + 1] = voiceLane_[slot] = 0;
    }
    flushed_ += chunk;
    writer.appendFrames(mixChunk_.data(), chunk);
  }
}

void MixRing::catchUp(std::uint64_t due) {
  if (highWater_ + lag() < due) highWater_ = due - rate_ / 20;
}

}  // namespace taper
