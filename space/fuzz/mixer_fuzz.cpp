// The renderer driven by any numbers the game may pass to the listener, emitter, group,
// master and reverb exports (stored unchecked, except the reverb's clamp), over a short
// sound, with and without binaural rendering. The input: a fixed block of arguments, up
// to four emitters, then the sound as 16-bit samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mixer.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

struct Scene {
  float listener[4];
  float master;
  float groupVolume[space::kGroupCount];
  float reverb[3];
  uint8_t airOn, binaural, binauralFaults, emitterCount;
  uint16_t deliverFrames[3];
};

struct EmitterArguments {
  uint16_t slot;
  uint8_t looping, effectReady;
  float x, y, z, minDistance, maxDistance, volume, pitch;
  int32_t group;
};

class SoundBackend : public space::MixerBackend {
 public:
  SoundBackend(std::vector<float> sound, bool faults) : sound_(std::move(sound)), faults_(faults) {}

  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    if (constant) {
      std::fill_n(out, frames, 0.25f);
      return frames;
    }
    // The renderer asks for one block's worth at its pitch: never nothing, never more
    // than its decode buffer holds.
    QV_FUZZ_CHECK(slot >= 0 && slot < space::kMaxEmitters);
    QV_FUZZ_CHECK(frames >= 1 && frames <= static_cast<uint64_t>(space::kMaxReadFrames));
    size_t& position = positions_[slot];
    const size_t n = std::min<size_t>(frames, sound_.size() - position);
    std::copy_n(sound_.data() + position, n, out);
    position += n;
    return n;
  }
  void rewind(int slot) override { positions_[slot] = 0; }
  bool applyBinaural(int, space::ipl::BinauralEffect, space::ipl::BinauralEffectParams& params, space::ipl::AudioBuffer& in,
                     space::ipl::AudioBuffer& out) override {
    QV_FUZZ_CHECK(in.numChannels == 1 && out.numChannels == 2);
    QV_FUZZ_CHECK(in.numSamples == space::kBlockFrames && out.numSamples == space::kBlockFrames);
    if (faults_) return false;
    // A plain stand-in: the direction as a pan, enough to carry any number through.
    const float side = params.direction.x;
    for (int j = 0; j < space::kBlockFrames; ++j) {
      out.data[0][j] = in.data[0][j] * (1.0f - side);
      out.data[1][j] = in.data[0][j] * (1.0f + side);
    }
    return true;
  }

 bool constant = false;

 private:
  std::vector<float> sound_;
  bool faults_;
  size_t positions_[space::kMaxEmitters] = {};
};

// As the reverb export stores them: NaN and negatives become 0, the top is a ceiling.
float clampReverb(float v, float top) { return v > 0.0f ? (v > top ? top : v) : 0.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scene scene{};
  if (size < sizeof scene) return 0;
  std::memcpy(&scene, data, sizeof scene);
  data += sizeof scene;
  size -= sizeof scene;
  const int emitterCount = scene.emitterCount % 5;
  std::vector<EmitterArguments> emitters(emitterCount);
  for (EmitterArguments& e : emitters) {
    if (size < sizeof e) return 0;
    std::memcpy(&e, data, sizeof e);
    data += sizeof e;
    size -= sizeof e;
  }
  std::vector<float> sound(size / 2);
  for (size_t i = 0; i < sound.size(); ++i)
    sound[i] = static_cast<float>(static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8)) / 32768.0f;
  if (sound.empty()) sound.push_back(0.5f);

  SoundBackend backend(sound, scene.binauralFaults & 1);
  auto mixer = std::make_unique<space::Mixer>(backend);
  mixer->listenerX = scene.listener[0];
  mixer->listenerY = scene.listener[1];
  mixer->listenerZ = scene.listener[2];
  mixer->listenerYaw = scene.listener[3];
  mixer->masterVolume = scene.master;
  for (int g = 0; g < space::kGroupCount; ++g) mixer->groupVolume[g] = scene.groupVolume[g];
  mixer->reverbWet = clampReverb(scene.reverb[0], 1.0f);
  mixer->reverbFeedback = clampReverb(scene.reverb[1], 0.98f);
  mixer->reverbDamping = clampReverb(scene.reverb[2], 0.99f);
  mixer->airAbsorption = scene.airOn & 1;
  mixer->binauralAvailable = scene.binaural & 1;
  mixer->hrtfEnabled = (scene.binaural >> 1) & 1;
  bool anyAudible = false;
  for (const EmitterArguments& a : emitters) {
    space::Emitter& e = mixer->emitters[a.slot % space::kMaxEmitters];
    e.x = a.x;
    e.y = a.y;
    e.z = a.z;
    e.minDistance = a.minDistance;
    e.maxDistance = a.maxDistance;
    e.volume = a.volume;
    e.pitch = a.pitch;
    e.group = a.group;
    e.looping = a.looping & 1;
    e.effectReady = a.effectReady & 1;
    e.effect = nullptr;
    e.active = 1;
    e.playing = 1;
    if (a.volume != 0.0f) anyAudible = true;
  }

  for (uint16_t frames : scene.deliverFrames) {
    const uint32_t n = frames % 3000 + 1;
    std::vector<float> out(static_cast<size_t>(n) * 2);
    mixer->deliver(out.data(), n);
    for (float v : out) {
      // Whatever was passed, the device gets numbers it can play.
      QV_FUZZ_CHECK(v >= -1.0f && v <= 1.0f);
      // An emitter at volume 0 is silent whatever else it was given.
      if (!anyAudible) QV_FUZZ_CHECK(v == 0.0f);
    }
  }
  for (int slot = 0; slot < space::kMaxEmitters; ++slot) QV_FUZZ_CHECK(mixer->emitters[slot].busy.load() == 0);

  // Whatever came before, once the game passes sane numbers again a sound ahead of the
  // listener is heard within a few blocks: no state is left poisoned.
  for (space::Emitter& e : mixer->emitters) e.playing = 0;
  mixer->listenerX = mixer->listenerY = mixer->listenerZ = mixer->listenerYaw = 0.0f;
  mixer->masterVolume = 1.0f;
  for (auto& g : mixer->groupVolume) g = 1.0f;
  mixer->binauralAvailable = 0;
  space::Emitter& e = mixer->emitters[0];
  e.x = 0.0f;
  e.y = 2.0f;
  e.z = 0.0f;
  e.minDistance = 1.0f;
  e.maxDistance = 50.0f;
  e.volume = 1.0f;
  e.pitch = 1.0f;
  e.group = 0;
  e.active = e.playing = 1;
  backend.constant = true;
  for (int block = 0; block < 4; ++block) mixer->renderBlock();
  // Heard means a block that is not all zeros: a reverb tail of the earlier scene may still
  // add to the sound or take from it.
  bool heard = false;
  for (int j = 0; j < space::kBlockFrames; ++j)
    heard = heard || mixer->outLeft()[j] != 0.0f || mixer->outRight()[j] != 0.0f;
  QV_FUZZ_CHECK(heard);
  return 0;
}
