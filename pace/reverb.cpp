#include "reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <cpuid.h>
#include <vector>

#include "denormals.h"
#include "reverb_wide.h"

namespace pace {
namespace {

constexpr float kInputScale = 0.015f;
constexpr float kAllpassFeedback = 0.5f;

using Coefficients = ReverbGains;

Coefficients coefficientsFor(const ReverbSettings& s) {
  Coefficients c{};
  c.dryGain = 2.0f * std::max(0.0f, s.dry);
  const float wetScale = 3.0f * s.wet;
  c.feedback = 0.7f + 0.28f * std::clamp(s.room, 0.0f, 1.0f);
  c.damping = 0.4f * std::clamp(s.damping, 0.0f, 1.0f);
  c.undamped = 1.0f - c.damping;
  const float width = std::clamp(s.width, 0.0f, 1.0f);
  c.wet1 = wetScale * (width * 0.5f + 0.5f);
  c.wet2 = wetScale * (1.0f - width) * 0.5f;
  return c;
}

// NaN passes std::clamp and an infinite wet makes inf x 0 of the width's cross term:
// either fills every delay line with NaN for the rest of the mix.
// The same for a finite dry or wet level whose gain overflows.
bool settingsUsable(const ReverbSettings& s) {
  if (!(std::isfinite(s.dry) && std::isfinite(s.wet) && std::isfinite(s.room) && std::isfinite(s.damping) &&
        std::isfinite(s.width))) {
    return false;
  }
  const Coefficients c = coefficientsFor(s);
  return std::isfinite(c.dryGain) && std::isfinite(c.wet1) && std::isfinite(c.wet2);
}

bool finite(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

struct DelayLine {
  std::vector<float> line;
  std::size_t position = 0;
  float memory = 0.0f;  // the comb's damping memory; unused by allpasses
};

}  // namespace

bool applyReverbReference(float* mix, std::int64_t frames, const ReverbSettings& settings) {
  if (!(settings.wet > 0.0f) || !settingsUsable(settings)) return false;
  const FlushDenormals flush;
  const Coefficients c = coefficientsFor(settings);
  DelayLine combs[2][kCombCount];
  DelayLine allpasses[2][kAllpassCount];
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kCombCount; ++k) combs[ch][k].line.assign(kCombLengths[ch][k], 0.0f);
    for (int k = 0; k < kAllpassCount; ++k) allpasses[ch][k].line.assign(kAllpassLengths[ch][k], 0.0f);
  }
  bool overflowed = false;
  for (std::int64_t f = 0; f < frames; ++f) {
    const float in[2] = {mix[2 * f], mix[2 * f + 1]};
    const float x[2] = {(in[0] * kInputScale) * 2.0f, (in[1] * kInputScale) * 2.0f};
    float acc[2] = {0.0f, 0.0f};
    for (int k = 0; k < kCombCount; ++k) {
      for (int ch = 0; ch < 2; ++ch) {
        DelayLine& comb = combs[ch][k];
        const float y = comb.line[comb.position];
        comb.memory = y * c.undamped + comb.memory * c.damping;
        comb.line[comb.position] = comb.memory * c.feedback + x[ch];
        if (++comb.position == comb.line.size()) comb.position = 0;
        acc[ch] += y;
      }
    }
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      float u = acc[ch];
      for (int k = 0; k < kAllpassCount; ++k) {
        DelayLine& allpass = allpasses[ch][k];
        const float v = allpass.line[allpass.position];
        allpass.line[allpass.position] = v * kAllpassFeedback + u;
        if (++allpass.position == allpass.line.size()) allpass.position = 0;
        u = v - u;
      }
      out[ch] = u;
    }
    const float left = out[0] * c.wet1 + out[1] * c.wet2 + in[0] * c.dryGain;
    const float right = out[1] * c.wet1 + out[0] * c.wet2 + in[1] * c.dryGain;
    mix[2 * f] = finite(left) ? left : 0.0f;
    mix[2 * f + 1] = finite(right) ? right : 0.0f;
    overflowed = overflowed || !finite(left) || !finite(right);
    if ((f + 1) % kReverbCheckFrames == 0 || f + 1 == frames) {
      if (overflowed) {
        for (auto& channel : combs)
          for (DelayLine& comb : channel) {
            std::fill(comb.line.begin(), comb.line.end(), 0.0f);
            comb.memory = 0.0f;
          }
        for (auto& channel : allpasses)
          for (DelayLine& allpass : channel) std::fill(allpass.line.begin(), allpass.line.end(), 0.0f);
      }
      overflowed = false;
    }
  }
  return true;
}

namespace {

// Longest block: below the shortest allpass (225 frames), so that inside a block no
// delay line reads a value the same block wrote. Short enough that one channel's block
// scratch stays in the first-level cache.
constexpr int kBlockFrames = 224;
static_assert(kBlockFrames <= kAllpassLengths[0][3] && kBlockFrames <= kCombLengths[0][0]);
// The lines are emptied after the same frames as in the frame-by-frame form.
static_assert(kBlockFrames == kReverbCheckFrames);

// One channel's delay lines in one allocation, so both channels (about 100 KB) stay in
// cache for the whole pass.
struct ChannelLines {
  float* comb[kCombCount];
  int combLength[kCombCount];
  int combPosition[kCombCount];
  float combMemory[kCombCount];
  float* allpass[kAllpassCount];
  int allpassLength[kAllpassCount];
  int allpassPosition[kAllpassCount];
};

// One channel's eight combs, frame by frame, for frames [from, to) of a stretch in which
// no comb wraps. The eight damping recursions are each serial in time but independent of
// one another, so the processor overlaps them.
void combsScalar(float* const* p, float* memory, const Coefficients& c, const float* x, float* out, int from, int to) {
  const float undamped = c.undamped, damping = c.damping, feedback = c.feedback;
  for (int i = from; i < to; ++i) {
    const float input = x[i];
    // Summed in comb order, as the frame-by-frame definition does, so the results agree
    // to the bit.
    float acc = 0.0f;
    for (int k = 0; k < kCombCount; ++k) {
      const float y = p[k][i];
      memory[k] = y * undamped + memory[k] * damping;
      p[k][i] = memory[k] * feedback + input;
      acc += y;
    }
    out[i] = acc;
  }
}

#if defined(__SSE2__)
// The same four frames at a time for both channels, with the same operations in the same
// order (no fused multiply-add), so the results are bit for bit those of combsScalar.
// Each comb's four samples load as one vector; the comb-order sum needs no shuffling in
// that layout. A 4x4 transpose then puts four combs of one frame in a vector, so the
// damping recursions of combs 1-4 and 5-8 of both channels advance together. Returns the
// frames done (a multiple of 4).
int combsVector(float* const (*p)[kCombCount], float (*memory)[kCombCount], const Coefficients& c,
                const float* const* x, float* const* out, int count) {
  const __m128 undamped = _mm_set1_ps(c.undamped);
  const __m128 damping = _mm_set1_ps(c.damping);
  const __m128 feedback = _mm_set1_ps(c.feedback);
  __m128 state[2][2];
  for (int ch = 0; ch < 2; ++ch) {
    state[ch][0] = _mm_loadu_ps(memory[ch]);
    state[ch][1] = _mm_loadu_ps(memory[ch] + 4);
  }
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int ch = 0; ch < 2; ++ch) {
      __m128 y[kCombCount];
      for (int k = 0; k < kCombCount; ++k) y[k] = _mm_loadu_ps(p[ch][k] + i);
      __m128 acc = _mm_setzero_ps();
      for (int k = 0; k < kCombCount; ++k) acc = _mm_add_ps(acc, y[k]);
      _mm_storeu_ps(out[ch] + i, acc);
      _MM_TRANSPOSE4_PS(y[0], y[1], y[2], y[3]);
      _MM_TRANSPOSE4_PS(y[4], y[5], y[6], y[7]);
      __m128 w[kCombCount];
      for (int j = 0; j < 4; ++j) {
        const __m128 input = _mm_set1_ps(x[ch][i + j]);
        for (int half = 0; half < 2; ++half) {
          state[ch][half] = _mm_add_ps(_mm_mul_ps(y[4 * half + j], undamped), _mm_mul_ps(state[ch][half], damping));
          w[4 * half + j] = _mm_add_ps(_mm_mul_ps(state[ch][half], feedback), input);
        }
      }
      _MM_TRANSPOSE4_PS(w[0], w[1], w[2], w[3]);
      _MM_TRANSPOSE4_PS(w[4], w[5], w[6], w[7]);
      for (int k = 0; k < kCombCount; ++k) _mm_storeu_ps(p[ch][k] + i, w[k]);
    }
  }
  for (int ch = 0; ch < 2; ++ch) {
    _mm_storeu_ps(memory[ch], state[ch][0]);
    _mm_storeu_ps(memory[ch] + 4, state[ch][1]);
  }
  return i;
}
#endif

// Both channels' combs over a block: reads the scaled inputs x, leaves the comb sums in out.
// Works in stretches in which no comb of either channel wraps.
void runCombs(ChannelLines* lines, const Coefficients& c, float (*x)[kBlockFrames], float (*out)[kBlockFrames],
              int count) {
  int n = 0;
  while (n < count) {
    int stretch = count - n;
    for (int ch = 0; ch < 2; ++ch) {
      for (int k = 0; k < kCombCount; ++k) {
        stretch = std::min(stretch, lines[ch].combLength[k] - lines[ch].combPosition[k]);
      }
    }
    float* p[2][kCombCount];
    float memory[2][kCombCount];
    for (int ch = 0; ch < 2; ++ch) {
      for (int k = 0; k < kCombCount; ++k) {
        p[ch][k] = lines[ch].comb[k] + lines[ch].combPosition[k];
        memory[ch][k] = lines[ch].combMemory[k];
      }
    }
    const float* inputs[2] = {x[0] + n, x[1] + n};
    float* sums[2] = {out[0] + n, out[1] + n};
    int done = 0;
#if defined(__SSE2__)
    done = combsVector(p, memory, c, inputs, sums, stretch);
#endif
    for (int ch = 0; ch < 2; ++ch) {
      combsScalar(p[ch], memory[ch], c, inputs[ch], sums[ch], done, stretch);
      for (int k = 0; k < kCombCount; ++k) {
        lines[ch].combMemory[k] = memory[ch][k];
        lines[ch].combPosition[k] += stretch;
        if (lines[ch].combPosition[k] == lines[ch].combLength[k]) lines[ch].combPosition[k] = 0;
      }
    }
    n += stretch;
  }
}

// One channel's allpasses over a block, stage by stage; each stage is element-wise in time.
void runAllpasses(ChannelLines& lines, float* u, int count) {
  for (int k = 0; k < kAllpassCount; ++k) {
    int done = 0;
    while (done < count) {
      const int stretch = std::min(count - done, lines.allpassLength[k] - lines.allpassPosition[k]);
      float* line = lines.allpass[k] + lines.allpassPosition[k];
      float* stage = u + done;
      for (int i = 0; i < stretch; ++i) {
        const float v = line[i];
        line[i] = v * kAllpassFeedback + stage[i];
        stage[i] = v - stage[i];
      }
      lines.allpassPosition[k] += stretch;
      if (lines.allpassPosition[k] == lines.allpassLength[k]) lines.allpassPosition[k] = 0;
      done += stretch;
    }
  }
}

}  // namespace

// Here, in code every x86-64 processor runs: nothing wider may run before this answers.
bool wideReverbRuns() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (maxLeaf < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool fma = ecx & (1u << 12), osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
  if (!(fma && osxsave && avx)) return false;
  std::uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 0x6u) != 0x6u) return false;  // the system saves the SSE and AVX registers
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx & (1u << 5);
}

bool widestReverbRuns() {
  if (!wideReverbRuns()) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // The system also saves the mask registers and all 512-bit registers.
  if ((low & 0xe6u) != 0xe6u) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx & (1u << 16);
}

bool reverbLoopsRun(ReverbLoops loops) {
  switch (loops) {
    case ReverbLoops::Baseline:
      return true;
    case ReverbLoops::Wide:
      return wideReverbRuns();
    case ReverbLoops::Widest:
      return widestReverbRuns();
  }
  return false;
}

bool applyReverb(float* mix, std::int64_t frames, const ReverbSettings& settings) {
  const ReverbLoops loops = widestReverbRuns() ? ReverbLoops::Widest
                            : wideReverbRuns() ? ReverbLoops::Wide
                                               : ReverbLoops::Baseline;
  return applyReverbUsing(loops, mix, frames, settings);
}

bool applyReverbUsing(ReverbLoops loops, float* mix, std::int64_t frames, const ReverbSettings& settings) {
  if (!(settings.wet > 0.0f) || !settingsUsable(settings)) return false;
  const FlushDenormals flush;
  const Coefficients c = coefficientsFor(settings);
  if (loops == ReverbLoops::Widest && widestReverbRuns()) {
    reverbWidest(mix, frames, c);
    return true;
  }
  if (loops != ReverbLoops::Baseline && wideReverbRuns()) {
    reverbWide(mix, frames, c);
    return true;
  }

  std::size_t total = 0;
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kCombCount; ++k) total += kCombLengths[ch][k];
    for (int k = 0; k < kAllpassCount; ++k) total += kAllpassLengths[ch][k];
  }
  std::vector<float> storage(total, 0.0f);
  ChannelLines lines[2];
  float* next = storage.data();
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kCombCount; ++k) {
      lines[ch].comb[k] = next;
      lines[ch].combLength[k] = kCombLengths[ch][k];
      lines[ch].combPosition[k] = 0;
      lines[ch].combMemory[k] = 0.0f;
      next += kCombLengths[ch][k];
    }
    for (int k = 0; k < kAllpassCount; ++k) {
      lines[ch].allpass[k] = next;
      lines[ch].allpassLength[k] = kAllpassLengths[ch][k];
      lines[ch].allpassPosition[k] = 0;
      next += kAllpassLengths[ch][k];
    }
  }

  alignas(64) float x[2][kBlockFrames];
  alignas(64) float out[2][kBlockFrames];
  for (std::int64_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
    const int count = static_cast<int>(std::min<std::int64_t>(kBlockFrames, frames - f0));
    float* frame = mix + 2 * f0;
    for (int i = 0; i < count; ++i) {
      x[0][i] = (frame[2 * i] * kInputScale) * 2.0f;
      x[1][i] = (frame[2 * i + 1] * kInputScale) * 2.0f;
    }
    runCombs(lines, c, x, out, count);
    runAllpasses(lines[0], out[0], count);
    runAllpasses(lines[1], out[1], count);
    bool overflowed = false;
    for (int i = 0; i < count; ++i) {
      const float inL = frame[2 * i], inR = frame[2 * i + 1];
      const float left = out[0][i] * c.wet1 + out[1][i] * c.wet2 + inL * c.dryGain;
      const float right = out[1][i] * c.wet1 + out[0][i] * c.wet2 + inR * c.dryGain;
      overflowed |= !(finite(left) && finite(right));
      frame[2 * i] = finite(left) ? left : 0.0f;
      frame[2 * i + 1] = finite(right) ? right : 0.0f;
    }
    if (overflowed) {
      std::fill(storage.begin(), storage.end(), 0.0f);
      for (ChannelLines& channel : lines) std::fill(std::begin(channel.combMemory), std::end(channel.combMemory), 0.0f);
    }
  }
  return true;
}

}  // namespace pace
