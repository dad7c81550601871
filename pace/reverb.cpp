#include "reverb.h"

#include <algorithm>
#include <vector>

namespace pace {
namespace {

constexpr float kInputScale = 0.015f;
constexpr float kAllpassFeedback = 0.5f;

struct Coefficients {
  float dryGain;
  float feedback;
  float damping;
  float undamped;
  float wet1;
  float wet2;
};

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

struct DelayLine {
  std::vector<float> line;
  std::size_t position = 0;
  float memory = 0.0f;  // the comb's damping memory; unused by allpasses
};

}  // namespace

bool applyReverbReference(float* mix, std::int64_t frames, const ReverbSettings& settings) {
  if (!(settings.wet > 0.0f)) return false;
  const Coefficients c = coefficientsFor(settings);
  DelayLine combs[2][kCombCount];
  DelayLine allpasses[2][kAllpassCount];
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kCombCount; ++k) combs[ch][k].line.assign(kCombLengths[ch][k], 0.0f);
    for (int k = 0; k < kAllpassCount; ++k) allpasses[ch][k].line.assign(kAllpassLengths[ch][k], 0.0f);
  }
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
    mix[2 * f] = out[0] * c.wet1 + out[1] * c.wet2 + in[0] * c.dryGain;
    mix[2 * f + 1] = out[1] * c.wet1 + out[0] * c.wet2 + in[1] * c.dryGain;
  }
  return true;
}

namespace {

// Longest block: below the shortest allpass (225 frames), so that inside a block no
// delay line reads a value the same block wrote. Short enough that one channel's block
// scratch stays in the first-level cache.
constexpr int kBlockFrames = 224;
static_assert(kBlockFrames <= kAllpassLengths[0][3] && kBlockFrames <= kCombLengths[0][0]);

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

// Runs one channel's combs over a block: reads the scaled input x, leaves the allpass
// chain's output in out. Within a stretch where no comb wraps, the eight combs run in
// one loop so their damping recursions, each serial in time, overlap in the processor.
void runChannelBlock(ChannelLines& lines, const Coefficients& c, const float* x, float* out, int count) {
  for (int n = 0; n < count; ++n) out[n] = 0.0f;
  int n = 0;
  while (n < count) {
    int stretch = count - n;
    for (int k = 0; k < kCombCount; ++k) stretch = std::min(stretch, lines.combLength[k] - lines.combPosition[k]);
    float* p[kCombCount];
    float memory[kCombCount];
    for (int k = 0; k < kCombCount; ++k) {
      p[k] = lines.comb[k] + lines.combPosition[k];
      memory[k] = lines.combMemory[k];
    }
    const float undamped = c.undamped, damping = c.damping, feedback = c.feedback;
    for (int i = 0; i < stretch; ++i) {
      const float input = x[n + i];
      float acc = 0.0f;
      // Summed in comb order, as the frame-by-frame definition does, so the results agree
      // to the bit.
      for (int k = 0; k < kCombCount; ++k) {
        const float y = p[k][i];
        memory[k] = y * undamped + memory[k] * damping;
        p[k][i] = memory[k] * feedback + input;
        acc += y;
      }
      out[n + i] = acc;
    }
    for (int k = 0; k < kCombCount; ++k) {
      lines.combMemory[k] = memory[k];
      lines.combPosition[k] += stretch;
      if (lines.combPosition[k] == lines.combLength[k]) lines.combPosition[k] = 0;
    }
    n += stretch;
  }
  // Allpasses stage by stage over the block; each stage is element-wise in time.
  for (int k = 0; k < kAllpassCount; ++k) {
    int done = 0;
    while (done < count) {
      const int stretch = std::min(count - done, lines.allpassLength[k] - lines.allpassPosition[k]);
      float* line = lines.allpass[k] + lines.allpassPosition[k];
      float* u = out + done;
      for (int i = 0; i < stretch; ++i) {
        const float v = line[i];
        line[i] = v * kAllpassFeedback + u[i];
        u[i] = v - u[i];
      }
      lines.allpassPosition[k] += stretch;
      if (lines.allpassPosition[k] == lines.allpassLength[k]) lines.allpassPosition[k] = 0;
      done += stretch;
    }
  }
}

}  // namespace

bool applyReverb(float* mix, std::int64_t frames, const ReverbSettings& settings) {
  if (!(settings.wet > 0.0f)) return false;
  const Coefficients c = coefficientsFor(settings);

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
    runChannelBlock(lines[0], c, x[0], out[0], count);
    runChannelBlock(lines[1], c, x[1], out[1], count);
    for (int i = 0; i < count; ++i) {
      const float inL = frame[2 * i], inR = frame[2 * i + 1];
      frame[2 * i] = out[0][i] * c.wet1 + out[1][i] * c.wet2 + inL * c.dryGain;
      frame[2 * i + 1] = out[1][i] * c.wet1 + out[0][i] * c.wet2 + inR * c.dryGain;
    }
  }
  return true;
}

}  // namespace pace
