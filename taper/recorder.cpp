#include "recorder.h"

#include <algorithm>
#include <cmath>

#include "seam.h"

namespace taper {

Recorder::Recorder(CaptureSource& source, RecorderClock& clock, WavWriter& writer, VoiceBlock* voice)
    : source_(source),
      clock_(clock),
      writer_(writer),
      voice_(voice),
      format_(source.format()),
      directSeams_(writer.sampleRate()) {}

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
    // Nothing captured for a while (loopback delivers nothing while nothing plays): the file
    // follows the clock with silence, but only up to the device buffer's length behind it,
    // where no packet still to come can belong.
    if (writer_.total() + lag < due) writer_.appendSilence(due - lag - writer_.total());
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
      ring_->placeCapture(stereo, packet.frames, packet.flags, packet.counterPosition, start100ns_,
                          packet.devicePosition);
    } else {
      appendDirect(stereo, packet);
    }
    source_.releaseBuffer(packet.frames);
    if (!source_.nextPacketSize(size)) return;
  }
}

void Recorder::appendDirect(const std::int16_t* stereo, const CapturePacket& packet) {
  if (packet.frames == 0) return;
  const auto next = static_cast<std::int64_t>(writer_.total());
  const bool stamped = packet.counterPosition != 0 && !(packet.flags & kTimestampErrorFlag);
  // Held within ±2^62 frames, far from where an integer overflows, whatever the device said.
  constexpr double kFar = 4611686018427387904.0;
  const double offset =
      static_cast<double>(static_cast<std::int64_t>(packet.counterPosition)) - static_cast<double>(start100ns_);
  const double exact = stamped ? std::clamp(offset * writer_.sampleRate() / 10000000.0, -kFar, kFar) : 0;
  const Span span = directSeams_.place(static_cast<double>(next), stamped, exact, packet.devicePosition,
                                       packet.frames, packet.flags);
  const auto start = static_cast<std::int64_t>(span.start);
  const auto from = static_cast<std::int64_t>(span.from);
  const std::int64_t end = start + packet.frames;
  // The file cannot be rewritten: what a late packet holds for frames already written is
  // dropped, so the rest stays at its time.
  if (end <= next) return;
  // Sound after a pause: the pause is true silence.
  if (from > next) writer_.appendSilence(static_cast<std::uint64_t>(from - next));
  std::int64_t at = std::max(from, next);
  if (at < start) {
    // The device ran slow: its first frame once more, a step no one hears.
    const std::int16_t held[2] = {stereo ? stereo[0] : std::int16_t{0}, stereo ? stereo[1] : std::int16_t{0}};
    for (; at < start; ++at) writer_.appendFrames(held, 1);
  }
  const auto first = static_cast<std::uint32_t>(at - start);
  if (stereo)
    writer_.appendFrames(stereo + 2ull * first, packet.frames - first);
  else
    writer_.appendSilence(packet.frames - first);
}

void Recorder::drainVoice() {
  voice_->drain([this](const VoicePacket& packet) { ring_->placeVoice(packet, start100ns_); });
}

void Recorder::finish() {
  if (!ring_) {
    // The file ends at the clock: the last fifth of a second kept back for late packets
    // was silence.
    const std::uint64_t due = dueFrames();
    if (writer_.total() < due) writer_.appendSilence(due - writer_.total());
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
