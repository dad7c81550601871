#pragma once
// Where a time-stamped packet goes on a timeline. Stamps jitter, and a device's clock
// drifts from the performance counter by tens of parts per million, so placing every
// packet at its own stamp would leave a zero sample (a click) or overwrite samples at
// seams. A packet that continues the previous one follows it seamlessly instead; drift is
// absorbed one frame at a time (the packet's first frame held once more, or dropped) once
// it exceeds a quarter of a millisecond, so nothing lands more than that from its time and
// no step is audible. Only a packet that does not continue the previous one (sound after
// a pause, a stalled device) goes to its own stamp.

#include <cmath>
#include <cstdint>

namespace taper {

enum class Seam {
  Follow,  // right after the previous packet
  Hold,    // one frame later, the gap filled with the packet's first frame
  Skip,    // one frame earlier, the packet's first frame dropped
  Resync,  // at its own stamp
};

// A packet continues the previous one when its stamp lies within a millisecond of where
// that one ended. next: where the previous packet ended; exact: where this one's stamp
// puts it; rate: the timeline's frames per second.
inline Seam seamFor(double next, double exact, double rate) {
  const double error = exact - next;
  if (!(std::fabs(error) <= rate / 1000.0)) return Seam::Resync;
  if (error > rate / 4000.0) return Seam::Hold;
  if (error < -rate / 4000.0) return Seam::Skip;
  return Seam::Follow;
}

// A packet's frame i goes to start + i; positions from `from` up to start hold frame 0.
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

constexpr std::uint32_t kDataDiscontinuityFlag = 1;

// The seams of one capture stream. A capture device also numbers its frames: a packet
// whose device position continues the previous packet's, without a discontinuity flag,
// holds the very next frames, however its stamp jitters (some systems stamp packets when
// they were read, milliseconds off). Such a packet follows the previous one unless its
// stamp is off by more than a jitter could be (then the device's count stood still
// through a pause); its drift is taken from the stamps averaged over two seconds, at most
// one frame per tenth of a second. Other packets go by seamFor.
class CaptureSeams {
 public:
  explicit CaptureSeams(double rate) : rate_(rate) {}

  // stamped: exact is meaningful; the span's start and from are whole frames.
  Span place(double next, bool stamped, double exact, std::uint64_t devicePosition, std::uint32_t frames,
             std::uint32_t flags) {
    const bool continues = havePosition_ && devicePosition == positionEnd_ && !(flags & kDataDiscontinuityFlag);
    havePosition_ = true;
    positionEnd_ = devicePosition + frames;
    sinceCorrection_ += frames;
    if (!stamped) {
      averaging_ = false;
      return {next, next};
    }
    const double rounded = std::floor(exact + 0.5);
    const double error = exact - next;
    if (!continues) {
      averaging_ = false;
      return spanFor(seamFor(next, exact, rate_), next, rounded);
    }
    if (!(std::fabs(error) <= rate_ / 20.0)) {
      averaging_ = false;
      return {rounded, rounded};
    }
    // Measured from where the run began, which was placed at its own stamp.
    if (!averaging_) average_ = 0;
    averaging_ = true;
    average_ += (error - average_) * std::fmin(1.0, frames / (2.0 * rate_));
    if (sinceCorrection_ < rate_ / 10.0) return {next, next};
    if (average_ > rate_ / 4000.0) {
      sinceCorrection_ = 0;
      average_ -= 1;  // the packets after this one land a frame later
      return spanFor(Seam::Hold, next, rounded);
    }
    if (average_ < -rate_ / 4000.0) {
      sinceCorrection_ = 0;
      average_ += 1;
      return spanFor(Seam::Skip, next, rounded);
    }
    return {next, next};
  }

 private:
  double rate_;
  bool havePosition_ = false;
  std::uint64_t positionEnd_ = 0;
  bool averaging_ = false;
  double average_ = 0;
  double sinceCorrection_ = 1e300;
};

}  // namespace taper
