#pragma once
// Where a time-stamped packet goes on a timeline. Stamps jitter, and a device's clock
// drifts from the performance counter by tens of parts per million, so placing every
// packet at its own stamp would leave a zero sample (a click) or overwrite samples at
// seams. A packet that continues the previous one follows it seamlessly instead; drift is
// absorbed one frame at a time (the packet's first frame held once more, or dropped) once
// it exceeds a quarter of a millisecond, so nothing lands more than that from its time and
// no step is audible. Only a packet that does not continue the previous one (sound after
// a pause, a stalled device) goes to its own stamp.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace taper {

constexpr std::uint32_t kDataDiscontinuityFlag = 1;
constexpr std::uint32_t kSilentFlag = 2;
constexpr std::uint32_t kTimestampErrorFlag = 4;

// A packet whose stamp lies this close to where the previous one ended continues it.
constexpr double kContinueWindowSeconds = 0.001;
// Drift is absorbed once the stamps stray this far from the frames that follow one another.
constexpr double kDriftToleranceSeconds = 0.00025;
// Stamps taken when packets were read may stray this far from the frames the device
// numbers one after another; beyond it the device's count stood still through a pause.
constexpr double kStampJitterLimitSeconds = 0.05;
// A stamp taken when the first frame was captured leaves the whole packet captured by the
// time it is read, to within this (stamp scatter, the clock's rounding to a frame).
constexpr double kStampReadMarginSeconds = 0.0005;
// Drift is judged from stamps averaged over this long.
constexpr double kDriftAveragingSeconds = 2.0;
// Drift correction may move the timeline by up to this many frames per million, at any
// rate: twice what the worst device clock strays.
constexpr double kDriftBudgetPpm = 250;
// No packet starts after the clock (a stamp taken when the packet was read is at most a
// wake behind it), nor waited longer than a device buffer in it: a stamp outside these
// is wild and says nothing of where the packet belongs.
constexpr double kStampAheadLimitSeconds = 0.1;
constexpr double kStampBehindLimitSeconds = 1.0;

// A counter position (100-ns units) as frames after the start, in double: whatever the
// device or the writer said, held within ±2^62 frames (centuries), far from where a
// 64-bit integer overflows.
inline double stampToFrames(std::int64_t stamp100ns, std::int64_t start100ns, double rate) {
  constexpr double kFarFrames = 4611686018427387904.0;  // 2^62
  const double frames = (static_cast<double>(stamp100ns) - static_cast<double>(start100ns)) * rate / 10000000.0;
  return std::clamp(frames, -kFarFrames, kFarFrames);
}

enum class Seam {
  Follow,  // right after the previous packet
  Hold,    // one frame later, the gap filled with the packet's first frame
  Skip,    // one frame earlier, the packet's first frame dropped
  Resync,  // at its own stamp
};

// next: where the previous packet ended; exact: where this one's stamp puts it; rate:
// the timeline's frames per second.
inline Seam seamFor(double next, double exact, double rate) {
  const double error = exact - next;
  if (!(std::fabs(error) <= rate * kContinueWindowSeconds)) return Seam::Resync;
  if (error > rate * kDriftToleranceSeconds) return Seam::Hold;
  if (error < -rate * kDriftToleranceSeconds) return Seam::Skip;
  return Seam::Follow;
}

// A packet's frame i goes to start + i; positions from `from` up to start hold frame 0.
// Fractional, for the voice, which is resampled.
struct Span {
  double start;
  double from;
};

inline Span spanFor(Seam seam, double next, double exact) {
  switch (seam) {
    case Seam::Follow:
      return {next, next};
    case Seam::Hold:
      return {next + 1, next};
    case Seam::Skip:
      return {next - 1, next};
    case Seam::Resync:
      break;
  }
  return {exact, exact};
}

// What the device said of a captured packet.
struct PacketTiming {
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t devicePosition = 0;
  // The performance counter at the first frame, in 100-ns units; 0 when unknown.
  std::uint64_t counterPosition = 0;
};

// Where a captured packet lands, in whole frames: positions first to first + held - 1
// hold the packet's frame 0 (a slow device's step), then frames dropped to the last
// follow one after another (a fast device's frames dropped). It ends at end().
struct Placement {
  std::int64_t first = 0;
  std::uint32_t held = 0;
  std::uint32_t dropped = 0;

  std::int64_t end(std::uint32_t frames) const {
    return first + held + static_cast<std::int64_t>(frames) - std::min(dropped, frames);
  }
};

// The placement of one capture stream, for both the direct path and the mix ring. A
// capture device also numbers its frames: a packet whose device position continues the
// previous packet's, without a discontinuity flag, holds the very next frames. Such a
// packet follows the previous one, its drift taken from the stamps averaged over two
// seconds and corrected within the budget, unless its stamp says the device's count stood
// still through a pause (it numbers only the frames it delivers): then it goes to its own
// stamp. Other packets go by seamFor. A packet without a usable stamp follows the previous
// one; after a discontinuity its place is unknown, so the next good stamp sets the place
// again rather than the slow drift correction.
//
// Whether a stamp can tell a pause depends on the system. Stamps taken when the frames
// were captured stray by microseconds, so a continuing packet stamped over a millisecond
// after where the previous one ended followed a pause of that length. Some systems stamp
// packets when they were read (Wine: a batch of packets read at once shares one stamp),
// scattering them by a wake and more both ways: those stamps cannot tell a short pause
// from a late read, and the count's word holds. Such stamps give themselves away at once,
// and a pause never does either: a stamp later than the moment the packet was read less
// its length (its last frame not yet captured when it was read), or a continuing packet
// stamped earlier than where the previous one ended.
class PacketPlacer {
 public:
  PacketPlacer(std::uint32_t rate, std::int64_t start100ns)
      : rate_(rate), start100ns_(start100ns), correctionSpacing_(1e6 / kDriftBudgetPpm) {}

  // next: where the previous packet ended on the timeline; readAt: the clock's position
  // (frames after the start) once the packet had been read; readAtFresh: false when that
  // read failed and readAt is an older one, which says nothing of this packet's stamp.
  Placement place(const PacketTiming& packet, std::int64_t next, std::uint64_t readAt, bool readAtFresh = true) {
    const bool continues = continuesCount(packet);
    broken_ = false;
    havePosition_ = true;
    positionEnd_ = packet.devicePosition + packet.frames;
    sinceCorrection_ += packet.frames;
    double exact = 0;
    if (!usableStamp(packet, readAt, exact)) {
      averaging_ = false;
      if (!continues) anchored_ = false;
      return {next, 0, 0};
    }
    if (readAtFresh && exact + packet.frames > static_cast<double>(readAt) + rate_ * kStampReadMarginSeconds)
      captureTimeStamps_ = false;
    const auto rounded = static_cast<std::int64_t>(std::floor(exact + 0.5));
    const double error = exact - static_cast<double>(next);
    if (!continues || !anchored_) {
      averaging_ = false;
      anchored_ = true;
      return seam(seamFor(static_cast<double>(next), exact, rate_), next, rounded);
    }
    // Measured from where the run began, which was placed at its own stamp.
    if (!averaging_) average_ = 0;
    if (error <= rate_ * kContinueWindowSeconds) {
      // A pause only ever makes a stamp later, and one shorter than the window is none
      // to place: a stamp that strays this far otherwise was not taken at the capture.
      if (std::fabs(error - average_) > rate_ * kStampReadMarginSeconds) captureTimeStamps_ = false;
    } else if (captureTimeStamps_) {
      // The device's count stood still through a pause, or this one stamp came late (a
      // late interrupt): only the next packet can tell, so the caller holds this one until
      // settle() says where it goes.
      pending_ = true;
      pendingAt_ = rounded;
      pendingFollow_ = next;
      pendingFrames_ = packet.frames;
      return {rounded, 0, 0};
    }
    if (!(std::fabs(error) <= rate_ * kStampJitterLimitSeconds)) {
      averaging_ = false;
      return {rounded, 0, 0};
    }
    averaging_ = true;
    const double weight = std::fmin(1.0, packet.frames / (kDriftAveragingSeconds * rate_));
    average_ += (error - average_) * weight;
    if (sinceCorrection_ < correctionSpacing_) return {next, 0, 0};
    const double tolerance = rate_ * kDriftToleranceSeconds;
    if (average_ > tolerance) {
      sinceCorrection_ = 0;
      average_ -= 1;  // the packets after this one land a frame later
      return seam(Seam::Hold, next, rounded);
    }
    if (average_ < -tolerance) {
      sinceCorrection_ = 0;
      average_ += 1;
      return seam(Seam::Skip, next, rounded);
    }
    return {next, 0, 0};
  }

  // The next packet does not continue this one, whatever its device position says: the
  // timeline moved under it.
  void breakContinuity() { broken_ = true; }

  // Whether the last packet placed waits for settle(): its stamp put it later than where
  // the previous one ended, which a pause and a late stamp alike do.
  bool pending() const { return pending_; }
  // Where the pending packet starts if it follows on, and how long it is.
  std::int64_t pendingFollow() const { return pendingFollow_; }
  std::uint32_t pendingFrames() const { return pendingFrames_; }

  // Where the pending packet goes, judged by the packet after it (null when none came
  // in time, or the stream moved on). After a pause the next continuing packet is stamped
  // where the pending one ends at its stamp, or later (another pause); one stamped
  // earlier shows that the pending packet's stamp was late, and it follows on. Stamped
  // where the pending one would end had it followed on, the late stamp was one alone (a
  // late interrupt); stamped anywhere else, the stamps stray both ways and were not taken
  // at the capture. Otherwise it stays at its own stamp (where place() put it). Drift makes
  // the stamps stray from the frames as they run, so the comparisons count the drift
  // averaged so far. readAt as for place().
  Placement settle(const PacketTiming* after, std::uint64_t readAt) {
    pending_ = false;
    double exact = 0;
    const double margin = rate_ * kStampReadMarginSeconds;
    const bool continues = after && continuesCount(*after) && usableStamp(*after, readAt, exact);
    if (continues && averaging_) exact -= average_;
    const bool followsOn = continues && exact < static_cast<double>(pendingAt_ + pendingFrames_) - margin;
    if (followsOn) {
      if (std::fabs(exact - static_cast<double>(pendingFollow_ + pendingFrames_)) > margin) captureTimeStamps_ = false;
      return {pendingFollow_, 0, 0};
    }
    averaging_ = false;  // a pause: the run begins again at the pending packet's stamp
    // Taken for a pause without a stamp to show it (none came, or the next had none): the
    // next good stamp places the sound again, as after a discontinuity, rather than the
    // sound running on late and the stamps taken for read-time.
    if (!continues) anchored_ = false;
    return {pendingAt_, 0, 0};
  }

  // Whether the stamps seen so far could all be the moments their first frames were
  // captured.
  bool captureTimeStamps() const { return captureTimeStamps_; }

 private:
  // The device numbers this packet's frames right after the previous packet's.
  bool continuesCount(const PacketTiming& packet) const {
    return !broken_ && havePosition_ && packet.devicePosition == positionEnd_ &&
           !(packet.flags & kDataDiscontinuityFlag);
  }

  bool usableStamp(const PacketTiming& packet, std::uint64_t readAt, double& exact) const {
    if (packet.counterPosition == 0 || (packet.flags & kTimestampErrorFlag)) return false;
    exact = stampToFrames(static_cast<std::int64_t>(packet.counterPosition), start100ns_, rate_);
    const double clock = static_cast<double>(readAt);
    return exact <= clock + rate_ * kStampAheadLimitSeconds && exact >= clock - rate_ * kStampBehindLimitSeconds;
  }

  static Placement seam(Seam seam, std::int64_t next, std::int64_t rounded) {
    switch (seam) {
      case Seam::Follow:
        return {next, 0, 0};
      case Seam::Hold:
        return {next, 1, 0};
      case Seam::Skip:
        return {next, 0, 1};
      case Seam::Resync:
        break;
    }
    return {rounded, 0, 0};
  }

  double rate_;
  std::int64_t start100ns_;
  double correctionSpacing_;  // frames between two corrections
  bool havePosition_ = false;
  std::uint64_t positionEnd_ = 0;
  bool broken_ = false;
  bool anchored_ = true;
  bool averaging_ = false;
  double average_ = 0;
  // Until a stamp shows otherwise, stamps are taken to be the moments of capture.
  bool captureTimeStamps_ = true;
  // A packet placed at its stamp (pendingAt_), later than where the previous one ended,
  // waits for the next to say whether it followed a pause; had it followed on, it would
  // start at pendingFollow_.
  bool pending_ = false;
  std::int64_t pendingAt_ = 0;
  std::int64_t pendingFollow_ = 0;
  std::uint32_t pendingFrames_ = 0;
  double sinceCorrection_ = 1e300;
};

}  // namespace taper
