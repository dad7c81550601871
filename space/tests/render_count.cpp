// The renderer alone, natively, for counting its instructions (valgrind --tool=callgrind):
// 1024 emitters at the benchmark's spread positions, all reading one shared half-second
// 16-bit tone as the decoded-sound path does, in a chosen scene. Prints a checksum of the
// output so that two builds can be shown to render the same samples.
//   render_count [panned|air_reverb] [blocks] [file for the raw float output]
// Built and counted by render_count.sh beside it: g++ -O3 with SSE2 only, as the Windows
// build, and callgrind collecting only inside the rendered blocks (its client requests,
// with --collect-atstart=no).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <emmintrin.h>

#include "frame_copy.h"
#include "mixer.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

constexpr int kSoundFrames = 24000;

// The benchmark's tone: 440 Hz with noise, 16-bit, widened to float as the decoded sounds are.
class ToneBackend final : public space::MixerBackend {
 public:
  ToneBackend() : tone_(kSoundFrames) {
    uint32_t seed = 12345;
    for (int i = 0; i < kSoundFrames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
      tone_[static_cast<size_t>(i)] =
          static_cast<int16_t>(8000.0 * std::sin(2.0 * 3.14159265 * 440.0 * i / 48000) + 4000.0 * noise);
    }
  }
  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    size_t& at = position_[slot];
    const size_t left = tone_.size() - at;
    const size_t count = frames < left ? static_cast<size_t>(frames) : left;
    const int16_t* in = tone_.data() + at;
    space::widenFrames(out, in, count);
    at += count;
    return count;
  }
  const void* nextAddress(int slot) override { return tone_.data() + position_[slot]; }
  void rewind(int slot) override { position_[slot] = 0; }
  bool applyBinaural(int, space::ipl::BinauralEffect, space::ipl::BinauralEffectParams&, space::ipl::AudioBuffer&,
                     space::ipl::AudioBuffer&) override {
    return false;
  }

 private:
  std::vector<int16_t> tone_;
  size_t position_[space::kMaxEmitters] = {};
};

}  // namespace

int main(int argc, char** argv) {
  const bool air = argc < 2 || std::strcmp(argv[1], "panned") != 0;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 20;
  ToneBackend backend;
  auto mixer = std::make_unique<space::Mixer>(backend);
  for (auto& g : mixer->groupVolume) g = 1.0f;
  // Quiet enough that nothing clips: a clipped sample would hide a difference.
  mixer->masterVolume = 0.02f;
  mixer->airAbsorption = air ? 1 : 0;
  mixer->reverbWet = air ? 0.3f : 0.0f;
  mixer->reverbFeedback = 0.84f;
  mixer->reverbDamping = 0.35f;
  for (int i = 0; i < space::kMaxEmitters; ++i) {
    space::Emitter& e = mixer->emitters[i];
    const float angle = static_cast<float>(i) * 2.39996323f;
    const float radius = 2.0f + static_cast<float>(i % 40);
    e.x = radius * std::cos(angle);
    e.y = radius * std::sin(angle);
    e.looping = 1;
    e.active = 1;
    e.playing = 1;
  }
  for (int b = 0; b < 3; ++b) mixer->renderBlock();  // past the first block's coefficients
  std::FILE* raw = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
  double sum = 0, squares = 0;
  uint64_t hash = 1469598103934665603ull;
  CALLGRIND_TOGGLE_COLLECT;
  for (int b = 0; b < blocks; ++b) {
    mixer->renderBlock();
    CALLGRIND_TOGGLE_COLLECT;
    for (int j = 0; j < space::kBlockFrames; ++j) {
      for (const float v : {mixer->outLeft()[j], mixer->outRight()[j]}) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ull;
        sum += v;
        squares += static_cast<double>(v) * v;
        if (raw) std::fwrite(&v, sizeof v, 1, raw);
      }
    }
    CALLGRIND_TOGGLE_COLLECT;
  }
  CALLGRIND_TOGGLE_COLLECT;
  if (raw) std::fclose(raw);
  std::printf("scene %s blocks %d checksum %016llx sum %.9g rms %.9g\n", air ? "air_reverb" : "panned", blocks,
              static_cast<unsigned long long>(hash), sum, std::sqrt(squares / (2.0 * blocks * space::kBlockFrames)));
  return 0;
}
