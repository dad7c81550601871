#pragma once
// Decaying reverb tails and fades reach subnormal floats, which cost many times the
// normal arithmetic and never decay to zero (the smallest ones round back to themselves).
// While one of these is alive the thread flushes them to zero; the caller's MXCSR (the
// game's thread) is restored after. Results differ only below 1e-38, far under the
// 16-bit output's least step.

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace pace {

class FlushDenormals {
public:
#if defined(__SSE2__)
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
#else
  FlushDenormals() = default;
#endif
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
#if defined(__SSE2__)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

}  // namespace pace
