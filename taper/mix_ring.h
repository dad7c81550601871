#pragma once
// The timeline on which captured sound and transmitted voice meet: two lanes of two
// seconds, indexed by WAV frame position, mixed and written a fifth of a second behind
// real time. Only positions in [flushed, flushed + capacity) are ever written; anything
// outside that window is dropped, so the file stays in step with the clock.

#include <cstdint>
#include <vector>

#include "seam.h"
#include "voice_block.h"
#include "wav_writer.h"

namespace taper {

class MixRing {
 public:
  explicit MixRing(std::uint32_t rate);

  // A captured packet of frames stereo frames (stereo null when the packet is silent)
  // where the capture's PacketPlacer put it; nothing outside the window is written.
  void placeCapture(const std::int16_t* stereo, std::uint32_t frames, const Placement& placement);
  // A voice packet, resampled from 48 kHz to the ring's rate by linear interpolation, and
  // kept seamless with the previous one by the same rule as captured packets.
  void placeVoice(const VoicePacket& packet, std::int64_t start100ns);
  // Mixes and writes every position below target.
  void flushTo(std::uint64_t target, WavWriter& writer);
  // A capture stream that fell more than lag behind the clock resumes a twentieth of a
  // second behind it. True when it moved: the next packet then continues nothing.
  bool catchUp(std::uint64_t due);

  std::uint32_t rate() const { return rate_; }
  std::uint64_t flushed() const { return flushed_; }
  std::uint64_t capacity() const { return capacity_; }
  // Just past the latest captured frame placed so far.
  std::uint64_t highWater() const { return highWater_; }
  // Where the next captured packet follows.
  std::int64_t captureNext() const { return captureNext_; }
  std::uint64_t lag() const { return rate_ / 5; }

 private:
  bool inWindow(std::int64_t position) const {
    return position >= 0 && static_cast<std::uint64_t>(position) >= flushed_ &&
           static_cast<std::uint64_t>(position) < flushed_ + capacity_;
  }

  std::uint32_t rate_;
  std::uint64_t flushed_ = 0;
  std::uint64_t capacity_;
  std::uint64_t highWater_ = 0;
  std::int64_t captureNext_ = 0;
  // Where the previous voice packet ended, in 48 kHz samples after the start; none before
  // the first.
  double voiceNext_ = 0;
  bool voiceStarted_ = false;
  std::vector<std::int16_t> gameLane_;
  std::vector<std::int16_t> voiceLane_;
  std::vector<std::int16_t> mixChunk_;
};

}  // namespace taper
