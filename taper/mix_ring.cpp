#include "mix_ring.h"

#include <algorithm>
#include <cmath>

#include "seam.h"

namespace taper {

MixRing::MixRing(std::uint32_t rate)
    : rate_(rate),
      capacity_(2ull * rate),
      gameLane_(capacity_ * 2, 0),
      voiceLane_(capacity_, 0),
      mixChunk_(static_cast<std::size_t>(kMaxWriteFrames) * 2, 0) {}

void MixRing::placeCapture(const std::int16_t* stereo, std::uint32_t frames, const Placement& placement) {
  if (frames == 0) return;
  const std::int64_t start = placement.first + placement.held - placement.dropped;
  const std::int64_t end = placement.end(frames);
  // Only the window can be written: skip straight to it.
  const std::int64_t from = std::max(placement.first, static_cast<std::int64_t>(flushed_));
  const std::int64_t to = std::min(end, static_cast<std::int64_t>(flushed_ + capacity_));
  for (std::int64_t p = from; p < to; ++p) {
    const std::int64_t i = p < start + placement.dropped ? 0 : p - start;
    const std::size_t slot = static_cast<std::size_t>(static_cast<std::uint64_t>(p) % capacity_) * 2;
    gameLane_[slot] = stereo ? stereo[2 * i] : 0;
    gameLane_[slot + 1] = stereo ? stereo[2 * i + 1] : 0;
  }
  if (end > 0) {
    captureNext_ = end;
    highWater_ = std::max(highWater_, static_cast<std::uint64_t>(end));
  }
}

void MixRing::placeVoice(const VoicePacket& packet, std::int64_t start100ns) {
  const double count = packet.count;
  // The stamp comes from another program and may be anything: the difference is taken in
  // double, and a packet that misses the window is dropped before its positions become
  // integers.
  const double exact = stampToFrames(packet.time100ns, start100ns, kVoiceRate);
  const Span span = voiceStarted_ ? spanFor(seamFor(voiceNext_, exact, kVoiceRate), voiceNext_, exact)
                                  : Span{exact, exact};
  const double v = span.start;
  // Ring position j covers the voice time j * 48000 / rate; this packet owns the times
  // from span.from up to its end, the previous one those before span.from, so the two
  // meet without a gap or an overlap.
  const double vEnd = v + count;
  if (std::isfinite(vEnd)) {
    voiceNext_ = vEnd;
    voiceStarted_ = true;
  }
  const double firstExact = std::floor(rate_ * span.from / kVoiceRate);
  const double endExact = std::ceil(vEnd * rate_ / kVoiceRate);
  const double windowEnd = static_cast<double>(flushed_ + capacity_);
  if (!(endExact > static_cast<double>(flushed_)) || !(firstExact < windowEnd)) return;
  const auto end = static_cast<std::int64_t>(std::min(endExact, windowEnd));
  // Nothing before the window can be written; skip straight to it.
  const auto from = static_cast<std::int64_t>(std::max(firstExact, static_cast<double>(flushed_)));
  for (std::int64_t j = from; j < end; ++j) {
    if (!inWindow(j)) break;
    const double time = static_cast<double>(j) * kVoiceRate / rate_;
    if (!(time >= span.from && time < vEnd)) continue;
    const double s = time - v;
    double value = packet.samples[0];
    if (s > 0) {
      const auto i = static_cast<std::uint32_t>(s);
      const double f = s - i;
      const std::uint32_t next = std::min(i + 1, packet.count - 1);
      value = packet.samples[i] * (1 - f) + packet.samples[next] * f;
    }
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

bool MixRing::catchUp(std::uint64_t due) {
  if (captureNext_ >= 0 && static_cast<std::uint64_t>(captureNext_) + lag() >= due) return false;
  captureNext_ = static_cast<std::int64_t>(due - rate_ / 20);
  highWater_ = std::max(highWater_, static_cast<std::uint64_t>(captureNext_));
  return true;
}

}  // namespace taper
