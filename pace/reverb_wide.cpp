#include "reverb_wide.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "reverb.h"

// Only the functions marked so use the wider instructions: library code this file
// instantiates (vector, fill, memmove) stays baseline, since the linker may keep this
// copy of it for every caller. The shared pass in reverb_wide_body.inc is compiled once
// per width, each time marked with that width's instructions: a function may only inline
// the intrinsics of the instructions it is compiled for, and one compiled for the wider
// set could use them where the narrower processor has none.
#define QV_WIDE __attribute__((target("avx2,fma")))
#define QV_WIDEST __attribute__((target("avx512f")))

namespace pace {
namespace {

constexpr int kBlockFrames = kReverbCheckFrames;
// Within a block no line may read what the same block writes.
static_assert(kBlockFrames <= kAllpassLengths[0][3] && kBlockFrames <= kCombLengths[0][0]);

// Each delay line is a stretch of memory that the write position slides along instead of a
// ring: the value written now is read back exactly its length later, so a block reads
// [t, t + count) and writes [t + length, t + length + count) of the line's own stretch, with
// no wrap inside a block. After this many frames the newest `length` values are moved back
// to the front. Each stretch begins with eight values of history, so that the frame before
// any read is still there to load.
constexpr int kSlideFrames = 16 * kBlockFrames;  // about 450 KB of lines in all
constexpr int kHistory = 8;

struct Layout {
  int combRead[2][kCombCount];
  int combWrite[2][kCombCount];
  int allpassRead[2][kAllpassCount];
  int allpassWrite[2][kAllpassCount];
  int start[2 * (kCombCount + kAllpassCount)];
  int length[2 * (kCombCount + kAllpassCount)];
  int total;
};

constexpr Layout makeLayout() {
  Layout layout{};
  int next = 0, line = 0;
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kCombCount; ++k, ++line) {
      layout.start[line] = next;
      layout.length[line] = kCombLengths[ch][k];
      layout.combRead[ch][k] = next;
      layout.combWrite[ch][k] = next + kCombLengths[ch][k];
      next += kHistory + kCombLengths[ch][k] + kSlideFrames;
    }
    for (int k = 0; k < kAllpassCount; ++k, ++line) {
      layout.start[line] = next;
      layout.length[line] = kAllpassLengths[ch][k];
      layout.allpassRead[ch][k] = next;
      layout.allpassWrite[ch][k] = next + kAllpassLengths[ch][k];
      next += kHistory + kAllpassLengths[ch][k] + kSlideFrames;
    }
  }
  layout.total = next;
  return layout;
}

constexpr Layout kLayout = makeLayout();
constexpr int kLineCount = 2 * (kCombCount + kAllpassCount);

bool finite(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

constexpr float kInputScale = 0.015f;

// The mix streams from memory once; asking for the block two ahead keeps the loads of the
// block at hand from waiting on it (about 8% of the pass over a 30-minute mix).
inline void prefetchAhead(const float* frame, std::int64_t f0, std::int64_t frames) {
  constexpr int kAhead = 2 * kBlockFrames;
  if (f0 + kAhead >= frames) return;
  const char* ahead = reinterpret_cast<const char*>(frame + 2 * kAhead);
  for (int offset = 0; offset < 2 * kBlockFrames * static_cast<int>(sizeof(float)); offset += 64) {
    _mm_prefetch(ahead + offset, _MM_HINT_T0);
  }
}

// Eight frames a vector in AVX2 and FMA.
namespace wide {

#define QV_VECTOR_TARGET QV_WIDE
#define QV_VECTOR_FN QV_WIDE inline __attribute__((always_inline))

struct Ops {
  using V = __m256;
  using Mask = __m256i;  // all ones in the chosen lanes
  static constexpr int kLanes = 8;
  struct Lanes {
    __m256i shift2;  // lane j takes lane j - 2
    __m256i last;    // every lane takes lane 7
  };

  QV_VECTOR_FN static Lanes lanes() { return {_mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5), _mm256_set1_epi32(7)}; }
  QV_VECTOR_FN static V load(const float* p) { return _mm256_loadu_ps(p); }
  QV_VECTOR_FN static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  QV_VECTOR_FN static V splat(float value) { return _mm256_set1_ps(value); }
  QV_VECTOR_FN static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // Lane j takes lane j - 2^s; the lanes below 2^s take what comes, as the scan weighs
  // them 0. Four lanes are half the register: that shift is the 128-bit move.
  template <int s>
  QV_VECTOR_FN static V laneBefore(V v, const Lanes& lanes) {
    static_assert(s == 1 || s == 2);
    if constexpr (s == 1) return _mm256_permutevar8x32_ps(v, lanes.shift2);
    else return _mm256_permute2f128_ps(v, v, 0x08);
  }
  QV_VECTOR_FN static V lastLane(V v, const Lanes& lanes) { return _mm256_permutevar8x32_ps(v, lanes.last); }

  // Eight interleaved frames from `frame` as a left and a right vector.
  QV_VECTOR_FN static void deinterleave(const float* frame, V& left, V& right, const Lanes&) {
    const __m256 a = _mm256_loadu_ps(frame);      // L0 R0 L1 R1 | L2 R2 L3 R3
    const __m256 b = _mm256_loadu_ps(frame + 8);  // L4 R4 L5 R5 | L6 R6 L7 R7
    const __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // L0 L1 L4 L5 | L2 L3 L6 L7
    const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    left = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), _MM_SHUFFLE(3, 1, 2, 0)));
    right = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  QV_VECTOR_FN static void interleave(float* frame, V left, V right, const Lanes&) {
    const __m256 low = _mm256_unpacklo_ps(left, right);   // L0 R0 L1 R1 | L4 R4 L5 R5
    const __m256 high = _mm256_unpackhi_ps(left, right);  // L2 R2 L3 R3 | L6 R6 L7 R7
    _mm256_storeu_ps(frame, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(frame + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }

  // Lanes whose exponent is all ones (infinity or NaN).
  QV_VECTOR_FN static Mask notFinite(V value) {
    const __m256i exponent = _mm256_set1_epi32(0x7f800000);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(value), exponent), exponent);
  }
  QV_VECTOR_FN static Mask noLanes() { return _mm256_setzero_si256(); }
  QV_VECTOR_FN static Mask either(Mask a, Mask b) { return _mm256_or_si256(a, b); }
  QV_VECTOR_FN static bool any(Mask m) { return !_mm256_testz_si256(m, m); }
  QV_VECTOR_FN static V zeroWhere(Mask m, V v) { return _mm256_andnot_ps(_mm256_castsi256_ps(m), v); }
};

#include "reverb_wide_body.inc"

#undef QV_VECTOR_FN
#undef QV_VECTOR_TARGET

}  // namespace wide

// Sixteen frames a vector in AVX-512F.
namespace widest {

#define QV_VECTOR_TARGET QV_WIDEST
#define QV_VECTOR_FN QV_WIDEST inline __attribute__((always_inline))

struct Ops {
  using V = __m512;
  using Mask = __mmask16;
  static constexpr int kLanes = 16;
  struct Lanes {
    __m512i shift[3];   // in shift[s - 1], lane j takes lane j - 2^s
    __m512i last;       // every lane takes lane 15
    __m512i even, odd;  // the left and the right samples of sixteen interleaved frames
    __m512i low, high;  // sixteen left and right samples back to interleaved frames
  };

  QV_VECTOR_FN static Lanes lanes() {
    alignas(64) int indices[7][16];
    for (int j = 0; j < 16; ++j) {
      for (int s = 1; s <= 3; ++s) indices[s - 1][j] = std::max(0, j - (1 << s));
      indices[3][j] = 15;
      indices[4][j] = 2 * j;
      indices[5][j] = 2 * j + 1;
      indices[6][j] = (j % 2 ? 16 : 0) + j / 2;
    }
    Lanes l;
    for (int s = 1; s <= 3; ++s) l.shift[s - 1] = _mm512_loadu_si512(indices[s - 1]);
    l.last = _mm512_loadu_si512(indices[3]);
    l.even = _mm512_loadu_si512(indices[4]);
    l.odd = _mm512_loadu_si512(indices[5]);
    l.low = _mm512_loadu_si512(indices[6]);
    l.high = _mm512_add_epi32(l.low, _mm512_set1_epi32(8));
    return l;
  }
  QV_VECTOR_FN static V load(const float* p) { return _mm512_loadu_ps(p); }
  QV_VECTOR_FN static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  QV_VECTOR_FN static V splat(float value) { return _mm512_set1_ps(value); }
  QV_VECTOR_FN static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  template <int s>
  QV_VECTOR_FN static V laneBefore(V v, const Lanes& lanes) {
    return _mm512_permutexvar_ps(lanes.shift[s - 1], v);
  }
  QV_VECTOR_FN static V lastLane(V v, const Lanes& lanes) { return _mm512_permutexvar_ps(lanes.last, v); }
  QV_VECTOR_FN static void deinterleave(const float* frame, V& left, V& right, const Lanes& lanes) {
    const __m512 a = _mm512_loadu_ps(frame), b = _mm512_loadu_ps(frame + 16);
    left = _mm512_permutex2var_ps(a, lanes.even, b);
    right = _mm512_permutex2var_ps(a, lanes.odd, b);
  }
  QV_VECTOR_FN static void interleave(float* frame, V left, V right, const Lanes& lanes) {
    _mm512_storeu_ps(frame, _mm512_permutex2var_ps(left, lanes.low, right));
    _mm512_storeu_ps(frame + 16, _mm512_permutex2var_ps(left, lanes.high, right));
  }
  QV_VECTOR_FN static Mask notFinite(V value) {
    const __m512i exponent = _mm512_set1_epi32(0x7f800000);
    return _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(value), exponent), exponent);
  }
  QV_VECTOR_FN static Mask noLanes() { return 0; }
  QV_VECTOR_FN static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  QV_VECTOR_FN static bool any(Mask m) { return m != 0; }
  QV_VECTOR_FN static V zeroWhere(Mask m, V v) { return _mm512_maskz_mov_ps(static_cast<Mask>(~m), v); }
};

#include "reverb_wide_body.inc"

#undef QV_VECTOR_FN
#undef QV_VECTOR_TARGET

}  // namespace widest
}  // namespace

void reverbWide(float* mix, std::int64_t frames, const ReverbGains& g) { wide::pass(mix, frames, g); }

void reverbWidest(float* mix, std::int64_t frames, const ReverbGains& g) { widest::pass(mix, frames, g); }

}  // namespace pace
