#include "mixer.h"

#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace space {

namespace {

constexpr float kSilentGain = 0.0001f;
constexpr float kMinPitch = 0.1f;
constexpr float kMaxPitch = 4.0f;
constexpr float kDegreesToRadians = -0.017453292f;  // a positive yaw turns the listener counter-clockwise

float clampPitch(float pitch) {
  if (!(pitch >= kMinPitch)) return kMinPitch;  // also NaN
  return pitch > kMaxPitch ? kMaxPitch : pitch;
}

// Linear interpolation through the frames read for this block, output frame j at position
// start + j x pitch; past the last frame read (the sound's end) the block is silent.
void pitchBlock(const float* decoded, int framesRead, float pitch, float start, float* block) {
  for (int j = 0; j < kBlockFrames; ++j) {
    const float pos = start + static_cast<float>(j) * pitch;
    const int t = static_cast<int>(pos);
    const float f = pos - static_cast<float>(t);
    if (t + 1 < framesRead) {
      block[j] = (1.0f - f) * decoded[t] + f * decoded[t + 1];
    } else if (t == framesRead - 1) {
      block[j] = decoded[t];
    } else {
      block[j] = 0.0f;
    }
  }
}

void accumulatePanned(const float* __restrict block, float leftGain, float rightGain, float* __restrict left,
                      float* __restrict right) {
  for (int j = 0; j < kBlockFrames; ++j) {
    left[j] += block[j] * leftGain;
    right[j] += block[j] * rightGain;
  }
}

void accumulateSend(const float* __restrict block, float send, float* __restrict bus) {
  for (int j = 0; j < kBlockFrames; ++j) bus[j] += block[j] * send;
}

void accumulateScaled(const float* __restrict source, float gain, float* __restrict bus) {
  for (int j = 0; j < kBlockFrames; ++j) bus[j] += source[j] * gain;
}

// A hint only: a prefetch never faults, whatever the address.
void prefetchFrames(const void* at) {
#if defined(__SSE2__)
  if (!at) return;
  const char* next = static_cast<const char*>(at);
  for (int offset = 0; offset < 4096; offset += 64) _mm_prefetch(next + offset, _MM_HINT_T0);
#else
  (void)at;
#endif
}

// A NaN (from a corrupt float sound or an outside effect) leaves as silence, not as a full-
// scale click.
void clampInto(const float* __restrict mix, float* __restrict out) {
  for (int j = 0; j < kBlockFrames; ++j) {
    const float v = mix[j];
    out[j] = v >= -1.0f ? (v <= 1.0f ? v : 1.0f) : (v < -1.0f ? -1.0f : 0.0f);
  }
}

}  // namespace

float airCoefficient(float normalisedDistance) {
  const float cutoff = 20000.0f - 17000.0f * normalisedDistance;
  return std::exp(cutoff * -6.2831855f / static_cast<float>(kSampleRate));
}

void airAbsorbReference(float* block, int frames, float p, float& state) {
  float y = state;
  const float b = 1.0f - p;
  for (int j = 0; j < frames; ++j) {
    y = p * y + b * block[j];
    block[j] = y;
  }
  state = y;
}

#if defined(__SSE2__)
namespace {

// The recurrence over sixteen samples at a time: with z = (1 - P) x,
//   y[k] = P^(k+1) y[-1] + sum over i <= k of P^(k-i) z[i].
// The sum is a prefix scan within each group of four lanes (two shift-multiply-adds), each
// group's last lane carries into the next, and only the last output feeds the next sixteen:
// the serial dependency through y is one multiply-add per sixteen samples instead of one
// per sample, and the rest overlaps across iterations.
struct AirFilter {
  static constexpr int kGroups = 4;
  __m128 b, p1, p2, cross, carry[kGroups];
  explicit AirFilter(float p) {
    const float p2s = p * p, p3 = p2s * p, p4 = p3 * p;
    b = _mm_set1_ps(1.0f - p);
    p1 = _mm_set1_ps(p);
    p2 = _mm_set1_ps(p2s);
    cross = _mm_setr_ps(p, p2s, p3, p4);
    carry[0] = cross;
    for (int g = 1; g < kGroups; ++g) carry[g] = _mm_mul_ps(carry[g - 1], _mm_set1_ps(p4));
  }
  static __m128 shiftLanes1(__m128 v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }
  static __m128 shiftLanes2(__m128 v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 8)); }
  __m128 scan(__m128 x) const {
    __m128 t = _mm_mul_ps(b, x);
    t = _mm_add_ps(t, _mm_mul_ps(p1, shiftLanes1(t)));
    return _mm_add_ps(t, _mm_mul_ps(p2, shiftLanes2(t)));
  }
  // Filters x[0..15] in place; `y` holds the previous output in every lane and is updated.
  void run(__m128 (&x)[kGroups], __m128& y) const {
    __m128 t = scan(x[0]);
    x[0] = t;
    for (int g = 1; g < kGroups; ++g) {
      t = _mm_add_ps(scan(x[g]), _mm_mul_ps(cross, _mm_shuffle_ps(t, t, 0xFF)));
      x[g] = t;
    }
    for (int g = 0; g < kGroups; ++g) x[g] = _mm_add_ps(x[g], _mm_mul_ps(carry[g], y));
    y = _mm_shuffle_ps(x[kGroups - 1], x[kGroups - 1], 0xFF);
  }
};

// Four emitters' panned blocks into the mix in one pass, each optionally air-filtered and
// sent to the reverb. Each bus sample is loaded and stored once for the four, and the
// emitters are added to it in their slot order, as one at a time would.
//
// The filter runs the four emitters side by side, one per lane: the four blocks' next four
// frames are turned so that each vector holds one frame of every emitter, the recurrence
// steps through them, and they are turned back. On y / (1 - P) it is u = P u + x (P stays
// below 0.7, so 1 - P is never small), and (1 - P) rides on the emitter's three gains.
// Frames are taken from the last frame before the four where that shortens the chains,
//   u1 = P^2 u + (x0 P + x1),   u3 = P^4 u + (x0 P + x1) P^2 + (x2 P + x3),
// so that one multiply-add carries into the next four and the out-of-order core can run
// several steps at once.
template <bool kAir, bool kSend>
void mixFour(const float* const (&blocks)[kMixBatch], const float (&p)[kMixBatch], float* const (&states)[kMixBatch],
             const float (&leftGain)[kMixBatch], const float (&rightGain)[kMixBatch], const float (&send)[kMixBatch],
             float* __restrict left, float* __restrict right, float* __restrict reverb) {
  __m128 gl[kMixBatch], gr[kMixBatch], gs[kMixBatch];
  alignas(16) float lanes[kMixBatch], squares[kMixBatch], fourths[kMixBatch], start[kMixBatch];
  for (int k = 0; k < kMixBatch; ++k) {
    const float b = kAir ? 1.0f - p[k] : 1.0f;
    gl[k] = _mm_set1_ps(leftGain[k] * b);
    gr[k] = _mm_set1_ps(rightGain[k] * b);
    gs[k] = _mm_set1_ps(send[k] * b);
    lanes[k] = p[k];
    squares[k] = p[k] * p[k];
    fourths[k] = squares[k] * squares[k];
    start[k] = kAir ? *states[k] / b : 0.0f;
  }
  const __m128 p1 = _mm_load_ps(lanes), p2 = _mm_load_ps(squares), p4 = _mm_load_ps(fourths);
  __m128 u = _mm_load_ps(start);
  const float *a = blocks[0], *b = blocks[1], *c = blocks[2], *d = blocks[3];
  for (int j = 0; j < kBlockFrames; j += 4) {
    __m128 x0 = _mm_load_ps(a + j), x1 = _mm_load_ps(b + j), x2 = _mm_load_ps(c + j), x3 = _mm_load_ps(d + j);
    if (kAir) {
      _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
      const __m128 first = _mm_add_ps(_mm_mul_ps(x0, p1), x1);
      const __m128 second = _mm_add_ps(_mm_mul_ps(x2, p1), x3);
      x0 = _mm_add_ps(_mm_mul_ps(p1, u), x0);
      x1 = _mm_add_ps(_mm_mul_ps(p2, u), first);
      x2 = _mm_add_ps(_mm_mul_ps(p1, x1), x2);
      u = _mm_add_ps(_mm_mul_ps(p4, u), _mm_add_ps(_mm_mul_ps(first, p2), second));
      x3 = u;
      _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    }
    __m128 l = _mm_load_ps(left + j), r = _mm_load_ps(right + j);
    l = _mm_add_ps(l, _mm_mul_ps(x0, gl[0]));
    r = _mm_add_ps(r, _mm_mul_ps(x0, gr[0]));
    l = _mm_add_ps(l, _mm_mul_ps(x1, gl[1]));
    r = _mm_add_ps(r, _mm_mul_ps(x1, gr[1]));
    l = _mm_add_ps(l, _mm_mul_ps(x2, gl[2]));
    r = _mm_add_ps(r, _mm_mul_ps(x2, gr[2]));
    l = _mm_add_ps(l, _mm_mul_ps(x3, gl[3]));
    r = _mm_add_ps(r, _mm_mul_ps(x3, gr[3]));
    _mm_store_ps(left + j, l);
    _mm_store_ps(right + j, r);
    if (kSend) {
      __m128 s = _mm_load_ps(reverb + j);
      s = _mm_add_ps(s, _mm_mul_ps(x0, gs[0]));
      s = _mm_add_ps(s, _mm_mul_ps(x1, gs[1]));
      s = _mm_add_ps(s, _mm_mul_ps(x2, gs[2]));
      s = _mm_add_ps(s, _mm_mul_ps(x3, gs[3]));
      _mm_store_ps(reverb + j, s);
    }
  }
  if (kAir) {
    _mm_store_ps(start, u);
    for (int k = 0; k < kMixBatch; ++k) *states[k] = start[k] * (1.0f - p[k]);
  }
}

}  // namespace
#else
namespace {

// The same as the vectorised pass, one emitter after another.
template <bool kAir, bool kSend>
void mixFour(const float* const (&blocks)[kMixBatch], const float (&p)[kMixBatch], float* const (&states)[kMixBatch],
             const float (&leftGain)[kMixBatch], const float (&rightGain)[kMixBatch], const float (&send)[kMixBatch],
             float* left, float* right, float* reverb) {
  float filtered[kBlockFrames];
  for (int k = 0; k < kMixBatch; ++k) {
    const float* block = blocks[k];
    if (kAir) {
      for (int j = 0; j < kBlockFrames; ++j) filtered[j] = blocks[k][j];
      airAbsorbReference(filtered, kBlockFrames, p[k], *states[k]);
      block = filtered;
    }
    accumulatePanned(block, leftGain[k], rightGain[k], left, right);
    if (kSend) accumulateSend(block, send[k], reverb);
  }
}

}  // namespace
#endif

void airAbsorb(float* block, int frames, float p, float& state) {
#if defined(__SSE2__)
  const AirFilter filter(p);
  __m128 y = _mm_set1_ps(state);
  int j = 0;
  for (; j + 16 <= frames; j += 16) {
    __m128 x[AirFilter::kGroups];
    for (int g = 0; g < AirFilter::kGroups; ++g) x[g] = _mm_loadu_ps(block + j + 4 * g);
    filter.run(x, y);
    for (int g = 0; g < AirFilter::kGroups; ++g) _mm_storeu_ps(block + j + 4 * g, x[g]);
  }
  float last = _mm_cvtss_f32(y);
  for (; j < frames; ++j) {
    last = p * last + (1.0f - p) * block[j];
    block[j] = last;
  }
  state = last;
#else
  airAbsorbReference(block, frames, p, state);
#endif
}

Mixer::Mixer(MixerBackend& backend) : backend_(backend) {
  std::memset(decodeBuffer_, 0, sizeof decodeBuffer_);
  std::memset(outLeft_, 0, sizeof outLeft_);
  std::memset(outRight_, 0, sizeof outRight_);
  clearReverb();
}

void Mixer::clearReverb() { std::memset(reverb_, 0, sizeof reverb_); }

void Mixer::waitUntilIdle(int slot) const {
  const Emitter& e = emitters[slot];
  while (e.busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void Mixer::waitForBlockBoundary() const {
  const uint32_t seen = blockSequence_.load(std::memory_order_seq_cst);
  if ((seen & 1u) == 0) return;
  while (blockSequence_.load(std::memory_order_seq_cst) == seen) std::this_thread::yield();
}

void Mixer::deliver(float* interleaved, uint32_t frames) {
  uint32_t written = 0;
  while (written < frames) {
    if (readPos_ >= kBlockFrames) {
      renderBlock();
      readPos_ = 0;
    }
    uint32_t k = frames - written;
    const uint32_t left = static_cast<uint32_t>(kBlockFrames - readPos_);
    if (k > left) k = left;
    float* out = interleaved + static_cast<size_t>(written) * 2;
    for (uint32_t i = 0; i < k; ++i) {
      out[2 * i] = outLeft_[readPos_ + i];
      out[2 * i + 1] = outRight_[readPos_ + i];
    }
    readPos_ += static_cast<int>(k);
    written += k;
  }
}

void Mixer::renderBlock() {
  blockSequence_.fetch_add(1, std::memory_order_seq_cst);
#if defined(__SSE2__)
  // Decaying tails (reverb, filters) reach denormal floats, which cost a hundred times the
  // normal arithmetic; flush them to zero while rendering.
  const unsigned int savedCsr = _mm_getcsr();
  _mm_setcsr(savedCsr | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  std::memset(mixLeft_, 0, sizeof mixLeft_);
  std::memset(mixRight_, 0, sizeof mixRight_);
  std::memset(reverbIn_, 0, sizeof reverbIn_);

  const float lx = listenerX.load(std::memory_order_relaxed);
  const float ly = listenerY.load(std::memory_order_relaxed);
  const float lz = listenerZ.load(std::memory_order_relaxed);
  const float angle = listenerYaw.load(std::memory_order_relaxed) * kDegreesToRadians;
  const float ca = std::cos(angle);
  const float sa = std::sin(angle);
  const float master = masterVolume.load(std::memory_order_relaxed);
  const bool binauralOn = hrtfEnabled.load(std::memory_order_relaxed) != 0 &&
                          binauralAvailable.load(std::memory_order_relaxed) != 0 &&
                          hrtfSwapping.load(std::memory_order_seq_cst) == 0;
  const ipl::Hrtf hrtfHandle = binauralOn ? hrtf.load(std::memory_order_acquire) : nullptr;
  const bool airOn = airAbsorption.load(std::memory_order_relaxed) != 0;
  const float wet = reverbWet.load(std::memory_order_relaxed);
  const float feedback = reverbFeedback.load(std::memory_order_relaxed);
  const float damping = reverbDamping.load(std::memory_order_relaxed);

  for (int slot = 0; slot < kMaxEmitters; ++slot) {
    Emitter& e = emitters[slot];
    // A cheap look first: most slots are idle, and an idle slot needs no hand-over.
    if (e.playing.load(std::memory_order_relaxed) == 0) continue;
    // Each emitter's sound lies elsewhere in memory: fetch the next one's while this one
    // mixes, from the address the renderer itself kept when it last read that emitter.
    if (slot + 1 < kMaxEmitters) prefetchFrames(emitters[slot + 1].upcoming);
    e.busy.exchange(1, std::memory_order_seq_cst);
    bool batched = false;
    if (e.active.load(std::memory_order_seq_cst) != 0 && e.playing.load(std::memory_order_seq_cst) != 0 &&
        e.paused.load(std::memory_order_relaxed) == 0) {
      batched = renderEmitter(slot, e, binauralOn, hrtfHandle, lx, ly, lz, ca, sa, master, airOn, wet);
    }
    if (!batched) {
      e.busy.store(0, std::memory_order_release);
    } else if (pendingCount_ == kMixBatch) {
      mixBatch(airOn, wet > kSilentGain);
    }
  }
  if (pendingCount_ > 0) mixBatch(airOn, wet > kSilentGain);

  if (wet > kSilentGain) runReverb(feedback, damping);
  clampInto(mixLeft_, outLeft_);
  clampInto(mixRight_, outRight_);
#if defined(__SSE2__)
  _mm_setcsr(savedCsr);
#endif
  blockSequence_.fetch_add(1, std::memory_order_seq_cst);
}

bool Mixer::renderEmitter(int slot, Emitter& e, bool binauralOn, ipl::Hrtf hrtfHandle, float lx, float ly, float lz,
                          float ca, float sa, float master, bool airOn, float wet) {
  const float pitch = clampPitch(e.pitch.load(std::memory_order_relaxed));
  // Back at pitch 1 the position snaps to the whole frame it stands on (at most a frame
  // late), so the identity path below runs again rather than interpolating for good,
  // which would dull the highs.
  if (pitch == 1.0f) e.readFraction = 0.0f;
  // The block passes positions start + j x pitch, j = 0..1023, and interpolates each from
  // the frame after it; the next block starts where this one would have gone on.
  const float start = e.readFraction;
  const float next = start + static_cast<float>(kBlockFrames) * pitch;
  const int interpolated = static_cast<int>(start + static_cast<float>(kBlockFrames - 1) * pitch) + 2;
  const int passed = static_cast<int>(next);
  int wanted = interpolated > passed ? interpolated : passed;
  if (wanted > kMaxReadFrames) wanted = kMaxReadFrames;

  // The emitter's frames go to the next free place of the batch; it stays free if the
  // emitter does not join.
  float* const decoded = decodeBuffer_[pendingCount_];
  const int held = e.heldCount;
  for (int i = 0; i < held; ++i) decoded[i] = e.heldFrames[i];
  int framesRead =
      held + static_cast<int>(backend_.readFrames(slot, decoded + held, static_cast<uint64_t>(wanted - held)));
  if (framesRead == 0 && e.looping.load(std::memory_order_relaxed) != 0) {
    backend_.rewind(slot);
    framesRead = static_cast<int>(backend_.readFrames(slot, decoded, static_cast<uint64_t>(wanted)));
  }
  e.upcoming = backend_.nextAddress(slot);
  if (framesRead <= 0) {
    e.playing.store(0, std::memory_order_seq_cst);  // the sound has ended
    return false;
  }
  if (framesRead > wanted) framesRead = wanted;
  if (framesRead == wanted) {
    e.readFraction = next - static_cast<float>(passed);
    e.heldCount = framesRead > passed ? framesRead - passed : 0;
    for (int i = 0; i < e.heldCount; ++i) e.heldFrames[i] = decoded[passed + i];
  } else {
    // The sound ran out (or its stream ran dry): what follows starts afresh at a frame.
    e.restartReading();
  }

  // At pitch 1 on a whole frame the interpolation is the identity, so the frames read are the block.
  float* block = block_[pendingCount_];
  if (pitch == 1.0f && start == 0.0f) {
    block = decoded;
    if (framesRead < kBlockFrames)
      std::memset(decoded + framesRead, 0, sizeof(float) * static_cast<size_t>(kBlockFrames - framesRead));
  } else {
    pitchBlock(decoded, framesRead, pitch, start, block);
  }

  const float dx = e.x.load(std::memory_order_relaxed) - lx;
  const float dy = e.y.load(std::memory_order_relaxed) - ly;
  const float dz = e.z.load(std::memory_order_relaxed) - lz;
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float minDistance = e.minDistance.load(std::memory_order_relaxed);
  const float maxDistance = e.maxDistance.load(std::memory_order_relaxed);
  float distanceGain = 1.0f;
  if (!(d <= minDistance)) {
    if (d >= maxDistance) return false;
    distanceGain = minDistance / d;
    if (distanceGain < kSilentGain) return false;
  }
  const int group = e.group.load(std::memory_order_relaxed);
  const float groupFactor =
      static_cast<uint32_t>(group) < kGroupCount ? groupVolume[group].load(std::memory_order_relaxed) : 1.0f;
  const float volume = e.volume.load(std::memory_order_relaxed);
  const float gain = distanceGain * volume * groupFactor * master;
  if (!(gain >= kSilentGain)) return false;

  float normalised = 0.0f;
  if (maxDistance > 0.001f) {
    normalised = d / maxDistance;
    if (normalised < 0.0f) normalised = 0.0f;
    if (normalised > 1.0f) normalised = 1.0f;
  }

  if (airOn && normalised != e.airDistance) {
    e.airDistance = normalised;
    e.airP = airCoefficient(normalised);
  }
  const float p = airOn ? e.airP : 0.0f;
  const bool sendOn = wet > kSilentGain;
  const float send = sendOn ? groupFactor * volume * master * wet * (0.15f + 0.85f * normalised) : 0.0f;
  const float right = dx * ca - dy * sa;
  const float front = dx * sa + dy * ca;
  // Linear pan law on the sine of the azimuth, sin(atan2(R, S)) = R / |(R, S)|: front and
  // back are not told apart, and a source at the listener's position is centred.
  const float planar = std::sqrt(right * right + front * front);
  const float q = planar > 0.0f ? right / planar : 0.0f;
  const float leftGain = gain * (1.0f - q) * 0.5f;
  const float rightGain = gain * (1.0f + q) * 0.5f;

  if (binauralOn && e.effectReady.load(std::memory_order_seq_cst) != 0) {
    if (airOn) airAbsorb(block, kBlockFrames, p, e.airState);
    if (sendOn) accumulateSend(block, send, reverbIn_);
    const float inv = d > 0.001f ? 1.0f / d : 0.0f;
    std::memset(scratchLeft_, 0, sizeof scratchLeft_);
    std::memset(scratchRight_, 0, sizeof scratchRight_);
    ipl::BinauralEffectParams params{};
    params.direction = {right * inv, dz * inv, -front * inv};
    params.interpolation = ipl::kInterpolationBilinear;
    params.spatialBlend = 1.0f;
    params.hrtf = hrtfHandle;
    params.peakDelays = nullptr;
    float* inChannels[1] = {block};
    float* outChannels[2] = {scratchLeft_, scratchRight_};
    ipl::AudioBuffer in{1, kBlockFrames, inChannels};
    ipl::AudioBuffer out{2, kBlockFrames, outChannels};
    if (backend_.applyBinaural(slot, e.effect, params, in, out)) {
      accumulateScaled(scratchLeft_, gain, mixLeft_);
      accumulateScaled(scratchRight_, gain, mixRight_);
      return false;
    }
    // The block is already filtered and sent: pan it as it is, alone.
    accumulatePanned(block, leftGain, rightGain, mixLeft_, mixRight_);
    return false;
  }

  pending_[pendingCount_++] = {&e, block, p, leftGain, rightGain, send};
  return true;
}

void Mixer::mixBatch(bool airOn, bool sendOn) {
  // Places the batch does not fill mix silence through a filter of their own.
  alignas(16) static const float silence[kBlockFrames] = {};
  float unusedState = 0.0f;
  const float* blocks[kMixBatch];
  float* states[kMixBatch];
  float p[kMixBatch], leftGain[kMixBatch], rightGain[kMixBatch], send[kMixBatch];
  for (int k = 0; k < kMixBatch; ++k) {
    const bool used = k < pendingCount_;
    const PendingMix& m = pending_[k];
    blocks[k] = used ? m.block : silence;
    states[k] = used ? &m.emitter->airState : &unusedState;
    p[k] = used ? m.airP : 0.0f;
    leftGain[k] = used ? m.leftGain : 0.0f;
    rightGain[k] = used ? m.rightGain : 0.0f;
    send[k] = used ? m.send : 0.0f;
  }
  if (airOn) {
    if (sendOn)
      mixFour<true, true>(blocks, p, states, leftGain, rightGain, send, mixLeft_, mixRight_, reverbIn_);
    else
      mixFour<true, false>(blocks, p, states, leftGain, rightGain, send, mixLeft_, mixRight_, reverbIn_);
  } else if (sendOn) {
    mixFour<false, true>(blocks, p, states, leftGain, rightGain, send, mixLeft_, mixRight_, reverbIn_);
  } else {
    mixFour<false, false>(blocks, p, states, leftGain, rightGain, send, mixLeft_, mixRight_, reverbIn_);
  }
  for (int k = 0; k < pendingCount_; ++k) pending_[k].emitter->busy.store(0, std::memory_order_release);
  pendingCount_ = 0;
}

void Mixer::runReverb(float feedback, float damping) {
  const float keep = 1.0f - damping;
  // Sum of every output sample: not finite once an infinite or overflowing send (a wild
  // volume from the game) reached the delay lines, which would then feed NaN for good.
  float total = 0.0f;
  for (int channel = 0; channel < 2; ++channel) {
    ReverbChannel& r = reverb_[channel];
    float* mix = channel == 0 ? mixLeft_ : mixRight_;
    const int* combLength = kCombLength[channel];
    const int* allpassLength = kAllpassLength[channel];
    for (int j = 0; j < kBlockFrames; ++j) {
      const float x = reverbIn_[j] * 0.25f;
      float sum = 0.0f;
      for (int c = 0; c < 4; ++c) {
        float& slot = r.comb[c][r.combPos[c]];
        const float y = slot;
        r.combMemory[c] = y * keep + r.combMemory[c] * damping;
        slot = r.combMemory[c] * feedback + x;
        if (++r.combPos[c] == combLength[c]) r.combPos[c] = 0;
        sum += y;
      }
      float u = sum * 0.25f;
      for (int a = 0; a < 2; ++a) {
        float& slot = r.allpass[a][r.allpassPos[a]];
        const float v = slot;
        slot = u + 0.5f * v;
        if (++r.allpassPos[a] == allpassLength[a]) r.allpassPos[a] = 0;
        u = v - u;
      }
      mix[j] += u;
      total += u;
    }
  }
  if (!std::isfinite(total)) clearReverb();
}

}  // namespace space
