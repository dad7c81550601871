#include "recorder.h"

#include <algorithm>
#include <cmath>

namespace taper {

Recorder::Recorder(CaptureSource& source, RecorderClock& clock, WavWriter& writer, VoiceBlock* voice)
    : source_(source), clock_(clock), writer_(writer), voice_(voice), format_(source.format()) {}

bool Recorder::begin() {
  // Without the counter the recording has no timeline: a frequency taken as 1 would count
  // every tick as a second and fill hours of silence at once.
  const std::optional<std::int64_t> frequency = clock_.counterFrequency();
  const std::optional<std::int64_t> start = clock_.counterNow();
  if (!frequency || *frequency <= 0 || !start) return false;
  frequency_ = *frequency;
  startCounter_ = lastCounter_ = *start;
  start100ns_ = static_cast<std::int64_t>(static_cast<double>(startCounter_) * 10000000.0 / frequency_);
  limitFrames_ = framesAt(kLongestRecordingSeconds);
  placer_.emplace(writer_.sampleRate(), start100ns_);
  if (voice_) {
    ring_.emplace(writer_.sampleRate());
    voice_->startSession();
  }
  return true;
}

void Recorder::abandon() {
  if (voice_) voice_->setActive(false);
  writer_.refreshHeader();
}

StopReason Recorder::run() {
  lastRefreshMs_ = clock_.tickMs();
  while (cycle()) {
  }
  return stopReason();
}

double Recorder::elapsedSeconds() {
  // The counter's ticks are not 100-ns units (3,579,545 a second on some machines): the
  // difference is taken in ticks, then divided, so it stays exact for years.
  const std::optional<std::int64_t> now = clock_.counterNow();
  counterFresh_ = now.has_value();
  if (now) lastCounter_ = *now;
  return static_cast<double>(lastCounter_ - startCounter_) / static_cast<double>(frequency_);
}

std::uint64_t Recorder::framesAt(double seconds) const {
  const double frames = seconds * writer_.sampleRate();
  // A clock that jumps by centuries must not wrap the count.
  if (!(frames > 0)) return 0;
  return frames < 1.8e19 ? static_cast<std::uint64_t>(frames) : UINT64_MAX;
}

std::uint64_t Recorder::dueFrames() { return framesAt(elapsedSeconds()); }

bool Recorder::cycle() {
  stop_.reset();
  source_.wait();
  const double elapsed = elapsedSeconds();
  const std::uint64_t due = framesAt(elapsed);
  if (ring_) {
    // After a stall longer than the ring, the packets the device still holds lie past its
    // window: the ring moves on first (what it passes is long flushed or silence), so that
    // they are kept.
    const std::uint64_t reach = due + framesAt(kStampAheadLimitSeconds);
    if (reach > ring_->capacity()) {
      if (placer_->pending() && reach - ring_->capacity() > heldFollowsAt()) settlePending(nullptr, due);
      bringFileTo(reach - ring_->capacity(), true);
    }
  }
  if (!stop_) drainCapture(due);

  const std::uint64_t lag = writer_.sampleRate() / 5;
  // A held packet waits for its successor as long as the file waits for late packets (a
  // late interrupt delays the next packet too), and is settled before the file moves past
  // where it would follow on.
  if (placer_->pending() && due > heldFollowsAt() + lag) settlePending(nullptr, due);
  if (!stop_) {
    if (!ring_) {
      // Nothing captured for a while (loopback delivers nothing while nothing plays): the
      // file follows the clock with silence, but only up to the device buffer's length
      // behind it, where no packet still to come can belong.
      if (writer_.total() + lag < due) bringFileTo(due - lag, true);
    } else {
      drainVoice();
      bringFileTo(due > lag ? due - lag : 0, true);
      // The stream moved on without its packets: the next one continues nothing.
      if (ring_->catchUp(std::min(due, limitFrames_))) placer_->breakContinuity();
    }
  }

  const std::uint64_t now = clock_.tickMs();
  if (now - lastRefreshMs_ > kHeaderRefreshMs) {
    lastRefreshMs_ = now;
    writer_.refreshHeader();
  }

  if (!stop_) {
    if (writer_.failed())
      stop_ = StopReason::WriteFailed;
    else if (writer_.full())
      stop_ = StopReason::SizeLimit;
    else if (elapsed > kLongestRecordingSeconds)
      stop_ = StopReason::TimeLimit;
    else if (clock_.stopRequested())
      stop_ = StopReason::StopRequested;
  }
  return !stop_;
}

// Brings the file up to target, never past the time limit, a second at a time; with
// askForStop the stop file is asked between seconds, so a wake after hours leaves the
// recorder neither deaf to the stop nor writing gigabytes of silence in one go.
bool Recorder::bringFileTo(std::uint64_t target, bool askForStop) {
  target = std::min(target, limitFrames_);
  while (writer_.total() < target && !writer_.failed() && !writer_.full()) {
    const std::uint64_t piece = std::min<std::uint64_t>(target, writer_.total() + writer_.sampleRate());
    if (ring_)
      ring_->flushTo(piece, writer_);
    else
      writer_.appendSilence(piece - writer_.total());
    if (askForStop && writer_.total() < target && clock_.stopRequested()) {
      stop_ = StopReason::StopRequested;
      return false;
    }
  }
  return writer_.total() >= target;
}

void Recorder::drainCapture(std::uint64_t due) {
  std::uint32_t size = 0;
  SourceCall call = source_.nextPacketSize(size);
  while (call == SourceCall::Ok && size != 0) {
    CapturePacket packet;
    call = source_.getBuffer(packet);
    if (call != SourceCall::Ok) break;
    const bool silent = (packet.flags & kSilentFlag) != 0;
    const std::int16_t* stereo = nullptr;
    if (!silent && packet.frames > 0) {
      // Grows to the largest packet once, then is reused.
      if (converted_.size() < static_cast<std::size_t>(packet.frames) * 2) converted_.resize(packet.frames * 2ull);
      convertPacket(format_, packet.data, packet.frames, converted_.data());
      stereo = converted_.data();
    }
    if (packet.frames > 0) {
      // The clock once the packet is in hand: a stamp of its first frame's capture lies at
      // least its length before it.
      const std::uint64_t readAt = dueFrames();
      const PacketTiming timing = packet.timing();
      settlePending(&timing, readAt);
      if (stop_) {
        source_.releaseBuffer(packet.frames);
        return;
      }
      const std::int64_t next = ring_ ? ring_->captureNext() : static_cast<std::int64_t>(writer_.total());
      const Placement placed = placer_->place(timing, next, readAt, counterFresh_);
      if (placer_->pending()) {
        // Held until the next packet says whether a pause or a late stamp moved it.
        if (pendingStereo_.size() < converted_.size()) pendingStereo_.resize(converted_.size());
        if (stereo) std::copy(stereo, stereo + 2ull * packet.frames, pendingStereo_.begin());
        pendingSilent_ = stereo == nullptr;
      } else {
        put(stereo, packet.frames, placed);
      }
    }
    source_.releaseBuffer(packet.frames);
    if (stop_) return;
    call = source_.nextPacketSize(size);
  }
  if (call == SourceCall::DeviceLost) deviceLost(due);
}

void Recorder::settlePending(const PacketTiming* after, std::uint64_t readAt) {
  if (!placer_->pending()) return;
  const std::uint32_t frames = placer_->pendingFrames();
  const Placement placed = placer_->settle(after, readAt);
  put(pendingSilent_ ? nullptr : pendingStereo_.data(), frames, placed);
}

std::uint64_t Recorder::heldFollowsAt() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(placer_->pendingFollow(), 0));
}

void Recorder::put(const std::int16_t* stereo, std::uint32_t frames, const Placement& placed) {
  if (ring_)
    ring_->placeCapture(stereo, frames, placed);
  else
    appendDirect(stereo, frames, placed);
}

// A device unplugged, or the default device changed while recording everything: the
// stream is opened once more and the gap stays silence at its true length, placed by the
// new stream's stamps. Otherwise, or when each stream opened again is lost again at once,
// the recording ends and says why.
void Recorder::deviceLost(std::uint64_t due) {
  settlePending(nullptr, due);
  const bool quick = reopened_ && due - reopenedDue_ < framesAt(kQuickLossSeconds);
  quickLosses_ = quick ? quickLosses_ + 1 : 0;
  if (quickLosses_ < kQuickLossesEndingRecording && source_.reopen()) {
    reopened_ = true;
    reopenedDue_ = due;
    format_ = source_.format();
    // Another stream, perhaps of another device: its packets continue nothing, and its
    // stamps have shown nothing yet.
    placer_.emplace(writer_.sampleRate(), start100ns_);
    return;
  }
  stop_ = clock_.stopRequested() ? StopReason::StopRequested : StopReason::DeviceLost;
}

void Recorder::appendDirect(const std::int16_t* stereo, std::uint32_t frames, const Placement& placed) {
  const auto next = static_cast<std::int64_t>(writer_.total());
  // Nothing past the time limit is written.
  const std::int64_t end = std::min(placed.end(frames), static_cast<std::int64_t>(limitFrames_));
  // The file cannot be rewritten: what a late packet holds for frames already written is
  // dropped, so the rest stays at its time.
  if (end <= next) return;
  // Sound after a pause: the pause is true silence.
  if (placed.first > next && !bringFileTo(static_cast<std::uint64_t>(placed.first), true)) return;
  std::int64_t at = std::max(placed.first, next);
  const std::int64_t heldEnd = std::min(placed.first + placed.held, end);
  if (at < heldEnd) {
    // The device ran slow: its first frame once more, a step no one hears.
    const std::int16_t held[2] = {stereo ? stereo[0] : std::int16_t{0}, stereo ? stereo[1] : std::int16_t{0}};
    for (; at < heldEnd; ++at) writer_.appendFrames(held, 1);
  }
  if (at >= end) return;
  const std::int64_t start = placed.first + placed.held - placed.dropped;  // where frame 0 would be
  const auto first = static_cast<std::uint32_t>(at - start);
  const auto count = static_cast<std::uint32_t>(end - at);
  if (stereo)
    writer_.appendFrames(stereo + 2ull * first, count);
  else
    writer_.appendSilence(count);
}

void Recorder::drainVoice() {
  voice_->drain([this](const VoicePacket& packet) { ring_->placeVoice(packet, start100ns_); });
}

void Recorder::finish() {
  // Finishing brings the file to the clock, but no further than a stalled finish can
  // justify: the file then ends short rather than minutes long.
  settlePending(nullptr, dueFrames());
  const std::uint64_t reach = writer_.total() + framesAt(kFinishReachSeconds);
  if (!ring_) {
    // The file ends at the clock: the last fifth of a second kept back for late packets
    // was silence.
    bringFileTo(std::min(dueFrames(), reach), false);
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
  bringFileTo(std::min(std::max(placedEnd, due), reach), false);
  writer_.refreshHeader();
}

}  // namespace taper
