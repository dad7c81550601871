#pragma once
// The block renderer: 1024 emitter slots mixed around one listener into 1024-frame stereo
// blocks, with air absorption, a reverb send and a comb-and-allpass reverb, and binaural
// rendering through a backend. It makes no OS call, allocates nothing once constructed and
// takes no lock, so the device thread can run it and tests and benchmarks can run it
// offline.
//
// Hand-over with the host thread: the renderer raises an emitter's `busy` flag before it
// looks at the emitter and lowers it when it is done with the decoder and the effect. The
// host clears `playing` (or `effectReady`) and then waits in waitUntilIdle() until `busy`
// is low; both sides use sequentially consistent operations, so either the renderer saw
// the cleared flag and skips the emitter, or the host waits for it to leave. Panned
// emitters are mixed four at a time, so an emitter's flag may stay raised while the
// renderer reads the next three: the wait is bounded by the time four emitters take, far
// below one block.

#include <atomic>
#include <cstdint>

#include "steam_audio.h"

namespace space {

constexpr int kMaxEmitters = 1024;
constexpr int kBlockFrames = 1024;
// The most frames one block reads: 1024 at the top pitch of 4.
constexpr int kMaxReadFrames = 4096;
constexpr int kSampleRate = 48000;
constexpr int kGroupCount = 4;

struct Emitter {
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> playing{0};
  std::atomic<uint8_t> paused{0};
  std::atomic<uint8_t> looping{0};
  std::atomic<float> x{0}, y{0}, z{0};
  std::atomic<float> volume{1.0f};
  std::atomic<float> pitch{1.0f};
  std::atomic<float> minDistance{1.0f};
  std::atomic<float> maxDistance{50.0f};
  std::atomic<int32_t> group{0};
  std::atomic<uint8_t> effectReady{0};
  ipl::BinauralEffect effect = nullptr;
  // Touched by the renderer only, except the reset of a memory load (under the hand-over).
  float airState = 0;
  // The filter coefficient of the last normalised distance seen (renderer only): most
  // emitters do not move between blocks, and exp is not free.
  float airDistance = -1.0f;
  float airP = 0.0f;
  // Where the renderer stands in the sound between blocks (renderer only; the host resets
  // it under the hand-over when it loads or restarts a sound): the part of a frame already
  // passed, and the frames read for the last block that the next one still interpolates
  // from. Carried so that a pitched sound runs on without a seam at the block edge.
  float readFraction = 0.0f;
  float heldFrames[2] = {0.0f, 0.0f};
  int heldCount = 0;
  // Where this emitter's next frames lie, as its sound said after the last read (renderer
  // only): the renderer prefetches it while the emitter before this one mixes. It may be
  // stale (the sound since replaced and freed); a prefetch never faults, and nothing else
  // reads through it.
  const void* upcoming = nullptr;
  void restartReading() {
    readFraction = 0.0f;
    heldCount = 0;
  }
  // Raised by the renderer while it works on this emitter.
  std::atomic<uint8_t> busy{0};
};

// What the renderer needs from the outside for one emitter: its sound and its effect. Called
// only while the renderer is inside the emitter (its `busy` raised).
class MixerBackend {
 public:
  virtual ~MixerBackend() = default;
  // Reads up to `frames` mono frames; returns the number read (0 at the end, or no sound).
  virtual uint64_t readFrames(int slot, float* out, uint64_t frames) = 0;
  // Back to the sound's first frame, for a loop.
  virtual void rewind(int slot) = 0;
  // Where the frames after the last read lie, for a prefetch before the next block; null
  // when unknown.
  virtual const void* nextAddress(int slot) { (void)slot; return nullptr; }
  // Runs the emitter's binaural effect; false when the call faulted (the emitter is then
  // panned for this block).
  virtual bool applyBinaural(int slot, ipl::BinauralEffect effect, ipl::BinauralEffectParams& params,
                             ipl::AudioBuffer& in, ipl::AudioBuffer& out) = 0;
};

struct ReverbChannel {
  float comb[4][2048];
  int combPos[4];
  float combMemory[4];
  float allpass[2][1024];
  int allpassPos[2];
};

// The renderer mixes this many panned emitters in one pass over the buses.
constexpr int kMixBatch = 4;

class Mixer {
 public:
  explicit Mixer(MixerBackend& backend);

  Emitter emitters[kMaxEmitters];

  std::atomic<float> listenerX{0}, listenerY{0}, listenerZ{0}, listenerYaw{0};
  std::atomic<float> groupVolume[kGroupCount] = {0, 0, 0, 0};
  std::atomic<float> masterVolume{1.0f};
  // Steam Audio is loaded: binaural rendering is possible.
  std::atomic<uint8_t> binauralAvailable{0};
  std::atomic<uint8_t> hrtfEnabled{1};
  std::atomic<uint8_t> hrtfSwapping{0};
  std::atomic<ipl::Hrtf> hrtf{nullptr};
  std::atomic<uint8_t> airAbsorption{1};
  std::atomic<float> reverbWet{0};
  std::atomic<float> reverbFeedback{0.84f};
  std::atomic<float> reverbDamping{0.35f};

  // The device callback: fills `frames` interleaved stereo frames, rendering blocks as needed.
  void deliver(float* interleaved, uint32_t frames);
  // Renders the next block into outLeft()/outRight().
  void renderBlock();
  // The next deliver() starts with a fresh block.
  void restartBlock() { readPos_ = kBlockFrames; }
  // Zeroes every delay line, position and filter memory of the reverb.
  void clearReverb();

  // Host side of the hand-over (see the top of this file).
  void waitUntilIdle(int slot) const;
  // Returns once no block that started before the call is still being rendered.
  void waitForBlockBoundary() const;

  const float* outLeft() const { return outLeft_; }
  const float* outRight() const { return outRight_; }

 private:
  // One panned emitter's block waiting to be mixed with the next ones, its gains and filter.
  struct PendingMix {
    Emitter* emitter;
    const float* block;
    float airP, leftGain, rightGain, send;
  };
  // True when the emitter joined the batch: it stays busy until mixBatch() has mixed it.
  bool renderEmitter(int slot, Emitter& e, bool binauralOn, ipl::Hrtf hrtfHandle, float lx, float ly, float lz,
                     float ca, float sa, float master, bool airOn, float wet);
  // Mixes the batch into the buses and lets its emitters go.
  void mixBatch(bool airOn, bool sendOn);
  void runReverb(float feedback, float damping);

  MixerBackend& backend_;
  int readPos_ = kBlockFrames;
  std::atomic<uint32_t> blockSequence_{0};  // odd while a block renders

  // A batch's emitters each keep the frames they read (and their pitched block) until it is mixed.
  alignas(16) float decodeBuffer_[kMixBatch][kMaxReadFrames + 4];
  alignas(16) float block_[kMixBatch][kBlockFrames];
  PendingMix pending_[kMixBatch];
  int pendingCount_ = 0;
  // The buses one emitter's pass reads and writes together are not 4 KB apart: loads and
  // stores at addresses equal modulo 4096 would stall on false store-forwarding.
  alignas(64) float mixLeft_[kBlockFrames];
  float padLeft_[24];
  alignas(16) float mixRight_[kBlockFrames];
  float padRight_[40];
  // Every emitter sends the same mono signal to both reverb channels, so one bus serves both.
  alignas(16) float reverbIn_[kBlockFrames];
  alignas(16) float scratchLeft_[kBlockFrames];
  alignas(16) float scratchRight_[kBlockFrames];
  alignas(16) float outLeft_[kBlockFrames];
  alignas(16) float outRight_[kBlockFrames];
  ReverbChannel reverb_[2];
};

// Delay lengths in frames at 48 kHz, left channel then right (23 frames longer).
constexpr int kCombLength[2][4] = {{1557, 1617, 1491, 1422}, {1580, 1640, 1514, 1445}};
constexpr int kAllpassLength[2][2] = {{556, 441}, {579, 464}};

// Air absorption's one-pole coefficient for a normalised distance 0..1.
float airCoefficient(float normalisedDistance);
// The one-pole low-pass y = P*y + (1-P)*x over a block, in place; `state` carries y across
// blocks. The scalar reference, and the vectorised version the binaural path uses (panned
// emitters are filtered four side by side while they are mixed).
void airAbsorbReference(float* block, int frames, float p, float& state);
void airAbsorb(float* block, int frames, float p, float& state);

}  // namespace space
