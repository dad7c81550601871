#include "reverb_wide.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "reverb.h"

// Only the functions marked so use the wider instructions: library code this file
// instantiates (vector, fill, memmove) stays baseline, since the linker may keep this
// copy of it for every caller.
#define QV_WIDE __attribute__((target("avx2,fma")))
#define QV_WIDEST __attribute__((target("avx512f")))

namespace pace {
namespace {

constexpr int kBlockFrames = kReverbCheckFrames;
static_assert(kBlockFrames % 8 == 0);
// Within a block no line may read what the same block writes.
static_assert(kBlockFrames <= kAllpassLengths[0][3] && kBlockFrames <= kCombLengths[0][0]);

// Each delay line is a stretch of memory that the write position slides along instead of a
// ring: the value written now is read back exactly its length later, so a block reads
// [t, t + count) and writes [t + length, t + length + count) of the line's own stretch, with
// no wrap inside a block for the eight-frame vectors. After this many frames the newest
// `length` values are moved back to the front. Each stretch begins with eight values of
// history, so that the frame before any read is still there to load.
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

// The comb's damping memory m[n] = y[n]·(1 - d) + m[n-1]·d, kept divided by (1 - d):
// m'[n] = y[n] + d·m'[n-1], so that eight frames of it are a prefix scan of y
// (steps of 1, 2 and 4 frames) plus d^(j+1) times the last m' of the previous eight.
struct Kernel {
  __m256i shift2;  // lane j takes lane j - 2
  __m256i last;    // every lane takes lane 7
  __m256 step1;    // d, with 0 in lane 0 (which has no earlier lane)
  __m256 step2;    // d², with 0 in lanes 0 and 1
  __m256 step4;    // d⁴ (lanes 0-3 take the zeros the 128-bit shift brings in)
  __m256 carried;  // d^(j+1) in lane j
  __m256 feedback;  // feedback·(1 - d): the line takes m'·that + x
  __m256 half;
};

QV_WIDE inline __attribute__((always_inline)) Kernel kernelFor(const ReverbGains& g) {
  const double d = g.damping;
  float powers[8];
  double p = 1.0;
  for (float& power : powers) power = static_cast<float>(p *= d);
  Kernel k;
  k.shift2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
  k.last = _mm256_set1_epi32(7);
  k.step1 = _mm256_setr_ps(0.0f, powers[0], powers[0], powers[0], powers[0], powers[0], powers[0], powers[0]);
  k.step2 = _mm256_setr_ps(0.0f, 0.0f, powers[1], powers[1], powers[1], powers[1], powers[1], powers[1]);
  k.step4 = _mm256_set1_ps(powers[3]);
  k.carried = _mm256_loadu_ps(powers);
  k.feedback = _mm256_set1_ps(g.feedback * g.undamped);
  k.half = _mm256_set1_ps(0.5f);
  return k;
}

// One channel's eight combs and four allpasses over `vectors` times eight frames: the
// scaled inputs x in, the allpass chain's output out. `base` is the storage at the slide
// position, so every line offset below is a constant.
template <int ch>
QV_WIDE inline __attribute__((always_inline)) void channelBlock(float* base, const float* x, float* out, int vectors,
                                                                __m256* carry, const Kernel& k) {
  for (int v = 0; v < vectors; ++v) {
    const int i = 8 * v;
    const __m256 input = _mm256_loadu_ps(x + i);
    // The comb outputs summed in comb order, as the frame-by-frame form does.
    __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int c = 0; c < kCombCount; ++c) {
      const float* read = base + kLayout.combRead[ch][c] + i;
      const __m256 y = _mm256_loadu_ps(read);
      acc = _mm256_add_ps(acc, y);
      // The frame before each lane, loaded rather than shuffled (lane 0's is weighted 0).
      __m256 s = _mm256_fmadd_ps(_mm256_loadu_ps(read - 1), k.step1, y);
      s = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(s, k.shift2), k.step2, s);
      s = _mm256_fmadd_ps(_mm256_permute2f128_ps(s, s, 0x08), k.step4, s);
      const __m256 m = _mm256_fmadd_ps(carry[c], k.carried, s);
      carry[c] = _mm256_permutevar8x32_ps(m, k.last);
      _mm256_storeu_ps(base + kLayout.combWrite[ch][c] + i, _mm256_fmadd_ps(m, k.feedback, input));
    }
    // The allpasses' products by one half are exact, so these are the frame-by-frame values.
    __m256 u = acc;
#pragma GCC unroll 4
    for (int a = 0; a < kAllpassCount; ++a) {
      const __m256 held = _mm256_loadu_ps(base + kLayout.allpassRead[ch][a] + i);
      _mm256_storeu_ps(base + kLayout.allpassWrite[ch][a] + i, _mm256_add_ps(_mm256_mul_ps(held, k.half), u));
      u = _mm256_sub_ps(held, u);
    }
    _mm256_storeu_ps(out + i, u);
  }
}

// Eight interleaved frames from `frame` as a left and a right vector.
QV_WIDE inline __attribute__((always_inline)) void deinterleave(const float* frame, __m256& left, __m256& right) {
  const __m256 a = _mm256_loadu_ps(frame);      // L0 R0 L1 R1 | L2 R2 L3 R3
  const __m256 b = _mm256_loadu_ps(frame + 8);  // L4 R4 L5 R5 | L6 R6 L7 R7
  const __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // L0 L1 L4 L5 | L2 L3 L6 L7
  const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  left = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), _MM_SHUFFLE(3, 1, 2, 0)));
  right = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Lanes whose exponent is all ones (infinity or NaN).
QV_WIDE inline __attribute__((always_inline)) __m256i notFinite(__m256 value) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(value), exponent), exponent);
}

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

}  // namespace

QV_WIDE void reverbWide(float* mix, std::int64_t frames, const ReverbGains& g) {
  std::vector<float> storage(kLayout.total, 0.0f);
  const Kernel k = kernelFor(g);
  __m256 carry[2][kCombCount];
  for (auto& channel : carry)
    for (__m256& c : channel) c = _mm256_setzero_ps();
  const __m256 dry = _mm256_set1_ps(g.dryGain), wet1 = _mm256_set1_ps(g.wet1), wet2 = _mm256_set1_ps(g.wet2);
  const __m256 scale = _mm256_set1_ps(kInputScale), two = _mm256_set1_ps(2.0f);

  alignas(32) float x[2][kBlockFrames];
  alignas(32) float out[2][kBlockFrames];
  int slid = kHistory;  // where each line's reads begin in its stretch
  for (std::int64_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
    const int count = static_cast<int>(std::min<std::int64_t>(kBlockFrames, frames - f0));
    if (slid + kBlockFrames > kHistory + kSlideFrames) {
      for (int line = 0; line < kLineCount; ++line) {
        float* start = storage.data() + kLayout.start[line];
        std::memmove(start, start + slid - kHistory, sizeof(float) * (kHistory + kLayout.length[line]));
      }
      slid = kHistory;
    }
    float* frame = mix + 2 * f0;
    prefetchAhead(frame, f0, frames);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
      __m256 left, right;
      deinterleave(frame + 2 * i, left, right);
      _mm256_storeu_ps(x[0] + i, _mm256_mul_ps(_mm256_mul_ps(left, scale), two));
      _mm256_storeu_ps(x[1] + i, _mm256_mul_ps(_mm256_mul_ps(right, scale), two));
    }
    // The mix's last block may end inside a vector: the rest of that vector runs on silence
    // and writes past the frames any later read would use (there is no later block).
    const int vectors = (count + 7) / 8;
    for (; i < 8 * vectors; ++i) {
      x[0][i] = i < count ? (frame[2 * i] * kInputScale) * 2.0f : 0.0f;
      x[1][i] = i < count ? (frame[2 * i + 1] * kInputScale) * 2.0f : 0.0f;
    }
    float* base = storage.data() + slid;
    channelBlock<0>(base, x[0], out[0], vectors, carry[0], k);
    channelBlock<1>(base, x[1], out[1], vectors, carry[1], k);

    __m256i bad = _mm256_setzero_si256();
    for (i = 0; i + 8 <= count; i += 8) {
      __m256 inL, inR;
      deinterleave(frame + 2 * i, inL, inR);
      const __m256 o0 = _mm256_loadu_ps(out[0] + i), o1 = _mm256_loadu_ps(out[1] + i);
      __m256 left = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(o0, wet1), _mm256_mul_ps(o1, wet2)),
                                  _mm256_mul_ps(inL, dry));
      __m256 right = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(o1, wet1), _mm256_mul_ps(o0, wet2)),
                                   _mm256_mul_ps(inR, dry));
      const __m256i badLeft = notFinite(left), badRight = notFinite(right);
      bad = _mm256_or_si256(bad, _mm256_or_si256(badLeft, badRight));
      left = _mm256_andnot_ps(_mm256_castsi256_ps(badLeft), left);
      right = _mm256_andnot_ps(_mm256_castsi256_ps(badRight), right);
      const __m256 low = _mm256_unpacklo_ps(left, right);   // L0 R0 L1 R1 | L4 R4 L5 R5
      const __m256 high = _mm256_unpackhi_ps(left, right);  // L2 R2 L3 R3 | L6 R6 L7 R7
      _mm256_storeu_ps(frame + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
      _mm256_storeu_ps(frame + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    bool overflowed = !_mm256_testz_si256(bad, bad);
    for (; i < count; ++i) {
      const float inL = frame[2 * i], inR = frame[2 * i + 1];
      const float left = out[0][i] * g.wet1 + out[1][i] * g.wet2 + inL * g.dryGain;
      const float right = out[1][i] * g.wet1 + out[0][i] * g.wet2 + inR * g.dryGain;
      overflowed |= !(finite(left) && finite(right));
      frame[2 * i] = finite(left) ? left : 0.0f;
      frame[2 * i + 1] = finite(right) ? right : 0.0f;
    }
    if (overflowed) {
      std::fill(storage.begin(), storage.end(), 0.0f);
      for (auto& channel : carry)
        for (__m256& c : channel) c = _mm256_setzero_ps();
    }
    slid += count;
  }
}

namespace {

// The same sixteen frames at a time: a fourth scan step of 8 frames.
struct Kernel16 {
  __m512i shift2, shift4, shift8;  // lane j takes lane j - 2, j - 4, j - 8
  __m512i last;                    // every lane takes lane 15
  __m512i even, odd;               // the left and the right samples of sixteen interleaved frames
  __m512i low, high;               // sixteen left and right samples back to interleaved frames
  __m512 step1, step2, step4, step8;  // d, d², d⁴, d⁸, with 0 in the lanes that have no earlier lane
  __m512 carried;                     // d^(j+1) in lane j
  __m512 feedback;
  __m512 half;
};

QV_WIDEST inline __attribute__((always_inline)) Kernel16 kernel16For(const ReverbGains& g) {
  const double d = g.damping;
  float powers[16];
  double p = 1.0;
  for (float& power : powers) power = static_cast<float>(p *= d);
  alignas(64) float steps[4][16];
  for (int step = 0; step < 4; ++step) {
    for (int j = 0; j < 16; ++j) steps[step][j] = j < (1 << step) ? 0.0f : powers[(1 << step) - 1];
  }
  alignas(64) int indices[7][16];
  for (int j = 0; j < 16; ++j) {
    indices[0][j] = std::max(0, j - 2);
    indices[1][j] = std::max(0, j - 4);
    indices[2][j] = std::max(0, j - 8);
    indices[3][j] = 15;
    indices[4][j] = 2 * j;
    indices[5][j] = 2 * j + 1;
    indices[6][j] = (j % 2 ? 16 : 0) + j / 2;
  }
  Kernel16 k;
  k.shift2 = _mm512_loadu_si512(indices[0]);
  k.shift4 = _mm512_loadu_si512(indices[1]);
  k.shift8 = _mm512_loadu_si512(indices[2]);
  k.last = _mm512_loadu_si512(indices[3]);
  k.even = _mm512_loadu_si512(indices[4]);
  k.odd = _mm512_loadu_si512(indices[5]);
  k.low = _mm512_loadu_si512(indices[6]);
  k.high = _mm512_add_epi32(k.low, _mm512_set1_epi32(8));
  k.step1 = _mm512_loadu_ps(steps[0]);
  k.step2 = _mm512_loadu_ps(steps[1]);
  k.step4 = _mm512_loadu_ps(steps[2]);
  k.step8 = _mm512_loadu_ps(steps[3]);
  k.carried = _mm512_loadu_ps(powers);
  k.feedback = _mm512_set1_ps(g.feedback * g.undamped);
  k.half = _mm512_set1_ps(0.5f);
  return k;
}

template <int ch>
QV_WIDEST inline __attribute__((always_inline)) void channelBlock16(float* base, const float* x, float* out,
                                                                    int vectors, __m512* carry, const Kernel16& k) {
  for (int v = 0; v < vectors; ++v) {
    const int i = 16 * v;
    const __m512 input = _mm512_loadu_ps(x + i);
    __m512 acc = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int c = 0; c < kCombCount; ++c) {
      const float* read = base + kLayout.combRead[ch][c] + i;
      const __m512 y = _mm512_loadu_ps(read);
      acc = _mm512_add_ps(acc, y);
      __m512 s = _mm512_fmadd_ps(_mm512_loadu_ps(read - 1), k.step1, y);
      s = _mm512_fmadd_ps(_mm512_permutexvar_ps(k.shift2, s), k.step2, s);
      s = _mm512_fmadd_ps(_mm512_permutexvar_ps(k.shift4, s), k.step4, s);
      s = _mm512_fmadd_ps(_mm512_permutexvar_ps(k.shift8, s), k.step8, s);
      const __m512 m = _mm512_fmadd_ps(carry[c], k.carried, s);
      carry[c] = _mm512_permutexvar_ps(k.last, m);
      _mm512_storeu_ps(base + kLayout.combWrite[ch][c] + i, _mm512_fmadd_ps(m, k.feedback, input));
    }
    __m512 u = acc;
#pragma GCC unroll 4
    for (int a = 0; a < kAllpassCount; ++a) {
      const __m512 held = _mm512_loadu_ps(base + kLayout.allpassRead[ch][a] + i);
      _mm512_storeu_ps(base + kLayout.allpassWrite[ch][a] + i, _mm512_add_ps(_mm512_mul_ps(held, k.half), u));
      u = _mm512_sub_ps(held, u);
    }
    _mm512_storeu_ps(out + i, u);
  }
}

QV_WIDEST inline __attribute__((always_inline)) __mmask16 notFinite16(__m512 value) {
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  return _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(value), exponent), exponent);
}

}  // namespace

QV_WIDEST void reverbWidest(float* mix, std::int64_t frames, const ReverbGains& g) {
  std::vector<float> storage(kLayout.total, 0.0f);
  const Kernel16 k = kernel16For(g);
  __m512 carry[2][kCombCount];
  for (auto& channel : carry)
    for (__m512& c : channel) c = _mm512_setzero_ps();
  const __m512 dry = _mm512_set1_ps(g.dryGain), wet1 = _mm512_set1_ps(g.wet1), wet2 = _mm512_set1_ps(g.wet2);
  const __m512 scale = _mm512_set1_ps(kInputScale), two = _mm512_set1_ps(2.0f);

  alignas(64) float x[2][kBlockFrames];
  alignas(64) float out[2][kBlockFrames];
  int slid = kHistory;
  for (std::int64_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
    const int count = static_cast<int>(std::min<std::int64_t>(kBlockFrames, frames - f0));
    if (slid + kBlockFrames > kHistory + kSlideFrames) {
      for (int line = 0; line < kLineCount; ++line) {
        float* start = storage.data() + kLayout.start[line];
        std::memmove(start, start + slid - kHistory, sizeof(float) * (kHistory + kLayout.length[line]));
      }
      slid = kHistory;
    }
    float* frame = mix + 2 * f0;
    prefetchAhead(frame, f0, frames);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
      const __m512 a = _mm512_loadu_ps(frame + 2 * i), b = _mm512_loadu_ps(frame + 2 * i + 16);
      _mm512_storeu_ps(x[0] + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_permutex2var_ps(a, k.even, b), scale), two));
      _mm512_storeu_ps(x[1] + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_permutex2var_ps(a, k.odd, b), scale), two));
    }
    const int vectors = (count + 15) / 16;
    for (; i < 16 * vectors; ++i) {
      x[0][i] = i < count ? (frame[2 * i] * kInputScale) * 2.0f : 0.0f;
      x[1][i] = i < count ? (frame[2 * i + 1] * kInputScale) * 2.0f : 0.0f;
    }
    float* base = storage.data() + slid;
    channelBlock16<0>(base, x[0], out[0], vectors, carry[0], k);
    channelBlock16<1>(base, x[1], out[1], vectors, carry[1], k);

    __mmask16 bad = 0;
    for (i = 0; i + 16 <= count; i += 16) {
      const __m512 a = _mm512_loadu_ps(frame + 2 * i), b = _mm512_loadu_ps(frame + 2 * i + 16);
      const __m512 inL = _mm512_permutex2var_ps(a, k.even, b), inR = _mm512_permutex2var_ps(a, k.odd, b);
      const __m512 o0 = _mm512_loadu_ps(out[0] + i), o1 = _mm512_loadu_ps(out[1] + i);
      __m512 left = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(o0, wet1), _mm512_mul_ps(o1, wet2)),
                                  _mm512_mul_ps(inL, dry));
      __m512 right = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(o1, wet1), _mm512_mul_ps(o0, wet2)),
                                   _mm512_mul_ps(inR, dry));
      const __mmask16 badLeft = notFinite16(left), badRight = notFinite16(right);
      bad = static_cast<__mmask16>(bad | badLeft | badRight);
      left = _mm512_maskz_mov_ps(static_cast<__mmask16>(~badLeft), left);
      right = _mm512_maskz_mov_ps(static_cast<__mmask16>(~badRight), right);
      _mm512_storeu_ps(frame + 2 * i, _mm512_permutex2var_ps(left, k.low, right));
      _mm512_storeu_ps(frame + 2 * i + 16, _mm512_permutex2var_ps(left, k.high, right));
    }
    bool overflowed = bad != 0;
    for (; i < count; ++i) {
      const float inL = frame[2 * i], inR = frame[2 * i + 1];
      const float left = out[0][i] * g.wet1 + out[1][i] * g.wet2 + inL * g.dryGain;
      const float right = out[1][i] * g.wet1 + out[0][i] * g.wet2 + inR * g.dryGain;
      overflowed |= !(finite(left) && finite(right));
      frame[2 * i] = finite(left) ? left : 0.0f;
      frame[2 * i + 1] = finite(right) ? right : 0.0f;
    }
    if (overflowed) {
      std::fill(storage.begin(), storage.end(), 0.0f);
      for (auto& channel : carry)
        for (__m512& c : channel) c = _mm512_setzero_ps();
    }
    slid += count;
  }
}

}  // namespace pace
