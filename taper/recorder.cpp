#include "recorder.h"

#include <algorithm>

namespace taper {

Recorder::Recorder(CaptureSource& source, RecorderClock& clock, WavWriter& writer, VoiceBlock* voice)
    : source_(source), clock_(clock), writer_(writer), voice_(voice), format_(source.format()) {}

void Recorder::begin() {
  frequency_ = clock_.counterFrequency();
  if (frequency_ <= 0) frequency_ = 1;
  startCounter_ = clock_.counterNow();
  start100ns_ = static_cast<std::int64_t>(static_cast<double>(startCounter_) * 10000000.0 / frequency_);
  if (voice_) {
    ring_.emplace(writer_.sampleRate());
    voice_->startSession();
  }
}

void Recorder::abandon() {
  if (voice_) voice_->setActive(false);
  writer_.refreshHeader();
}

StopReason Recorder::run() {
  lastRefreshMs_ = clock_.tickMs();
  while (cycle()) {
  }
  return timeLimitReached_ ? StopReason::TimeLimit : StopReason::StopRequested;
}

double Recorder::elapsedSeconds() {
  return static_cast<double>(clock_.counterNow() - startCounter_) / static_cast<double>(frequency_);
}

std::uint64_t Recorder::dueFrames() {
  const double due = elapsedSeconds() * writer_.sampleRate();
  return due > 0 ? static_cast<std::uint64_t>(due) : 0;
}

bool Recorder::cycle() {
  source_.wait();
  drainCapture();

  const double elapsed = elapsedSeconds();
  const double dueExact = elapsed * writer_.sampleRate();
  const std::uint64_t due = dueExact > 0 ? static_cast<std::uint64_t>(dueExact) : 0;
  const std::uint32_t rate = writer_.sampleRate();
  const std::uint64_t lag = rate / 5;
  if (!ring_) {
    // Nothing (or too little) captured for a while: the file follows the clock with
    // silence, a twentieth of a second behind, so that late packets still fit after it.
    if (writer_.total() + lag < due) writer_.appendSilence(due - rate / 20 - writer_.total());
  } else {
    drainVoice();
    ring_->flushTo(due > lag ? due - lag : 0, writer_);
    ring_->catchUp(due);
  }

  const std::uint64_t now = clock_.tickMs();
  if (now - lastRefreshMs_ > kHeaderRefreshMs) {
    lastRefreshMs_ = now;
    writer_.refreshHeader();
  }

  if (elapsed > kLongestRecordingSeconds) {
    timeLimitReached_ = true;
    return false;
  }
  return !clock_.stopRequested();
}

void Recorder::drainCapture() {
  std::uint32_t size = 0;
  if (!source_.nextPacketSize(size)) return;
  while (size != 0) {
    CapturePacket packet;
    if (!source_.getBuffer(packet)) return;
    const bool silent = (packet.flags & kSilentFlag) != 0;
    const std::int16_t* stereo = nullptr;
    if (!silent && packet.frames > 0) {
      // Grows to the largest packet once, then is reused.
      if (converted_.size() < static_cast<std::size_t>(packet.frames) * 2) converted_.resize(packet.frames * 2ull);
      convertPacket(format_, packet.data, packet.frames, converted_.data());
      stereo = converted_.data();
    }
    if (ring_) {
      ring_->placeCapture(stereo, packet.frames, packet.flags, packet.counterPosition, start100ns_);
    } else if (stereo) {
      writer_.appendFrames(stereo, packet.frames);
    } else {
      writer_.appendSilence(packet.frames);
    }
    source_.releaseBuffer(packet.frames);
    if (!source_.nextPacketSize(size)) return;
  }
}

void Recorder::drainVoice() {
  voice_->drain([this](const VoicePacket& packet) { ring_->placeVoice(packet, start100ns_); });
}

void Recorder::finish() {
  if (!ring_) {
    writer_.refreshHeader();
    return;
  }
  voice_->setActive(false);
  clock_.sleepMs(kVoiceFinishPauseMs);
  drainVoice();
  // Placed audio beyond real time reaches the file too, but nothing past the ring's
  // window can have been placed: a wild time stamp must not add minutes of silence.
  const std::uint64_t due = dueFrames();
  const std::uint64_t placedEnd = std::min(ring_->highWater(), ring_->flushed() + ring_->capacity());
  ring_->flushTo(std::max(placedEnd, due), writer_);
  writer_.refreshHeader();
}

}  // namespace taper
