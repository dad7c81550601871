#pragma once
// Where a time-stamped packet goes on a timeline. Stamps jitter, and a device's clock
// drifts from the performance counter by tens of parts per million, so placing every
// packet at its own stamp would leave a zero sample (a click) or overwrite samples at
// seams. A packet whose stamp lies within a millisecond of where the previous one ended
// follows it seamlessly instead; drift is absorbed one frame at a time (the packet's
// first frame held once more, or dropped) once it exceeds a quarter of a millisecond, so
// nothing lands more than that from its time and no step is audible. Only beyond the
// millisecond (sound after a pause, a stalled device) does the packet go to its own stamp.

#include <cmath>

namespace taper {

enum class Seam {
  Follow,  // right after the previous packet
  Hold,    // one frame later, the gap filled with the packet's first frame
  Skip,    // one frame earlier, the packet's first frame dropped
  Resync,  // at its own stamp
};

// next: where the previous packet ended; exact: where this one's stamp puts it; rate: the
// timeline's frames per second.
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

}  // namespace taper
