// The platform-free rules: hand-off file text, the PE machine field, the vectorised
// air-absorption filter against its scalar reference, and the renderer's mixing of emitters
// four at a time against each emitter filtered and heard alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mixer.h"
#include "text_rules.h"

namespace space {
namespace {

TEST(HandoffPath, TrimsLineEndsSpacesAndZerosButKeepsTabs) {
  const std::string long300(300, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"crlf", "C:\\sounds\\step.wav\r\n", "C:\\sounds\\step.wav"},
      {"trailing tab kept", "a.wav\t", "a.wav\t"},
      {"spaces and line feeds", "a.wav \n \n", "a.wav"},
      {"trailing zero bytes", std::string("a.wav\0\0", 7), "a.wav"},
      {"embedded zero ends the text", std::string("a.wav\0junk", 10), "a.wav"},
      {"leading space kept", " a.wav", " a.wav"},
      {"empty", "", ""},
      {"only line end", "\r\n", ""},
      {"cut at 259 bytes", long300, std::string(259, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoffPath(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

std::vector<uint8_t> peHead(uint32_t offset, uint16_t machine, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<uint8_t>(offset >> (8 * i));
  if (offset + 6 <= size) {
    bytes[offset] = 'P';
    bytes[offset + 1] = 'E';
    bytes[offset + 4] = static_cast<uint8_t>(machine);
    bytes[offset + 5] = static_cast<uint8_t>(machine >> 8);
  }
  return bytes;
}

TEST(PeMachine, ReadsTheMachineFieldAndWordsTheLogLines) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<std::string> lines;
  } cases[] = {
      {"64-bit", peHead(0x80, 0x8664, 512), true,
       {"phonon.dll machine type: 0x8664 (64-bit)", "qv_space.dll is: 64-bit"}},
      {"32-bit warns", peHead(0xF8, 0x14C, 512), true,
       {"phonon.dll machine type: 0x014C (32-bit)", "qv_space.dll is: 64-bit",
        "MISMATCH WARNING: phonon is 32-bit but qv_space is 64-bit!"}},
      {"arm64 is unknown", peHead(0x40, 0xAA64, 512), true,
       {"phonon.dll machine type: 0xAA64 (unknown)", "qv_space.dll is: 64-bit"}},
      {"offset past the end", peHead(0x400, 0x8664, 512), false, {}},
      {"shorter than the header", std::vector<uint8_t>(40, 0), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t machine = 0xDEAD;
    ASSERT_EQ(peMachine(c.bytes, machine), c.ok);
    if (c.ok) {
      EXPECT_EQ(machineLogLines(machine), c.lines);
    }
  }
}

TEST(AirAbsorption, VectorisedFilterMatchesTheSerialRecurrence) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (float normalised : {0.0f, 0.25f, 0.5f, 0.99f, 1.0f}) {
    SCOPED_TRACE(normalised);
    const float p = airCoefficient(normalised);
    float referenceState = 0.3f, vectorState = 0.3f;
    // Three blocks in a row: the state must carry over without a seam.
    for (int blockIndex = 0; blockIndex < 3; ++blockIndex) {
      std::vector<float> reference(1024);
      for (float& v : reference) v = sample(random);
      std::vector<float> vectorised = reference;
      airAbsorbReference(reference.data(), 1024, p, referenceState);
      airAbsorb(vectorised.data(), 1024, p, vectorState);
      for (int j = 0; j < 1024; ++j) ASSERT_NEAR(vectorised[j], reference[j], 2e-6f) << "frame " << j;
      EXPECT_NEAR(vectorState, referenceState, 2e-6f);
    }
  }
}

TEST(AirAbsorption, CoefficientsAtTheListenerAndAtTheRangeEnd) {
  EXPECT_NEAR(airCoefficient(0.0f), 0.0730f, 0.0005f);  // 20 kHz cut-off
  EXPECT_NEAR(airCoefficient(1.0f), 0.6752f, 0.0005f);  // 3 kHz cut-off
  EXPECT_NEAR(airCoefficient(0.5f), std::exp(-6.2831855f * 11500.0f / 48000.0f), 1e-6f);
}

// A decoder that plays a constant for ever.
class ConstantBackend : public MixerBackend {
 public:
  uint64_t readFrames(int, float* out, uint64_t frames) override {
    for (uint64_t i = 0; i < frames; ++i) out[i] = 0.25f;
    return frames;
  }
  void rewind(int) override {}
  bool applyBinaural(int, ipl::BinauralEffect, ipl::BinauralEffectParams&, ipl::AudioBuffer&,
                     ipl::AudioBuffer&) override {
    return false;
  }
};

TEST(Reverb, AWildVolumeForOneBlockDoesNotSilenceTheMixForGood) {
  const float wild[] = {std::numeric_limits<float>::infinity(), 3e38f, -3e38f};
  for (float volume : wild) {
    SCOPED_TRACE(volume);
    ConstantBackend backend;
    auto mixer = std::make_unique<Mixer>(backend);
    mixer->groupVolume[0] = 1.0f;
    mixer->reverbWet = 0.5f;
    Emitter& e = mixer->emitters[0];
    e.y = 2.0f;  // ahead: half the distance gain on each side
    e.active = e.playing = 1;
    e.volume = volume;
    mixer->renderBlock();
    e.volume = 1.0f;
    // The delay lines are cleared once their output is not finite; a few blocks later the
    // emitter is heard again, dry and wet.
    for (int block = 0; block < 4; ++block) mixer->renderBlock();
    EXPECT_GT(mixer->outLeft()[kBlockFrames - 1], 0.05f);
    EXPECT_GT(mixer->outRight()[kBlockFrames - 1], 0.05f);
  }
}

// A sine for ever, per slot, at a frequency of the test's choosing.
class SineBackend : public MixerBackend {
 public:
  explicit SineBackend(double hz) : step_(2.0 * 3.14159265358979 * hz / kSampleRate) {}
  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    for (uint64_t i = 0; i < frames; ++i) out[i] = 0.5f * static_cast<float>(std::sin(step_ * static_cast<double>(at_[slot]++)));
    return frames;
  }
  void rewind(int slot) override { at_[slot] = 0; }
  bool applyBinaural(int, ipl::BinauralEffect, ipl::BinauralEffectParams&, ipl::AudioBuffer&,
                     ipl::AudioBuffer&) override {
    return false;
  }

 private:
  double step_;
  uint64_t at_[kMaxEmitters] = {};
};

// Level in dB of the left channel over `blocks` blocks.
double levelDb(Mixer& mixer, int blocks) {
  double sum = 0;
  for (int b = 0; b < blocks; ++b) {
    mixer.renderBlock();
    for (int j = 0; j < kBlockFrames; ++j) sum += static_cast<double>(mixer.outLeft()[j]) * mixer.outLeft()[j];
  }
  return 10.0 * std::log10(sum / (blocks * kBlockFrames));
}

// A sound played a block at another pitch and then at 1 again is as bright as one that never
// changed pitch: interpolating between frames for good would dull 12 kHz by 3 dB and 16 kHz
// by 6 dB.
TEST(Pitch, BackAtOneTheSoundIsNotDulled) {
  const float pitches[] = {1.0005f, 0.7f, 0.9999f, 1.5f, 3.3f, 0.1f};
  for (double hz : {12000.0, 16000.0}) {
    SineBackend referenceBackend(hz);
    auto reference = std::make_unique<Mixer>(referenceBackend);
    reference->groupVolume[0] = 1.0f;
    reference->airAbsorption = 0;
    reference->emitters[0].active = reference->emitters[0].playing = 1;
    const double expected = levelDb(*reference, 8);
    for (float pitch : pitches) {
      SCOPED_TRACE(testing::Message() << hz << " Hz after pitch " << pitch);
      SineBackend backend(hz);
      auto mixer = std::make_unique<Mixer>(backend);
      mixer->groupVolume[0] = 1.0f;
      mixer->airAbsorption = 0;
      Emitter& e = mixer->emitters[0];
      e.active = e.playing = 1;
      e.pitch = pitch;
      mixer->renderBlock();
      e.pitch = 1.0f;
      mixer->renderBlock();  // the block the position snaps in
      EXPECT_NEAR(levelDb(*mixer, 8), expected, 0.1);
    }
  }
}

// A different sound in every slot (a sine of the slot's own frequency under a little
// noise), for ever; the frames handed out are kept, so a test can filter them itself.
class VoicesBackend : public MixerBackend {
 public:
  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    std::vector<float>& given = given_[slot];
    for (uint64_t i = 0; i < frames; ++i) {
      const double at = static_cast<double>(given.size());
      const uint32_t noise = static_cast<uint32_t>(given.size() * 2654435761u + static_cast<uint32_t>(slot) * 40503u);
      out[i] = static_cast<float>(0.4 * std::sin(at * 0.01 * (slot + 1)) + 0.1 * ((noise >> 8) / 16777216.0 - 0.5));
      given.push_back(out[i]);
    }
    return frames;
  }
  void rewind(int) override {}
  bool applyBinaural(int, ipl::BinauralEffect, ipl::BinauralEffectParams&, ipl::AudioBuffer&,
                     ipl::AudioBuffer&) override {
    return false;
  }
  const std::vector<float>& given(int slot) const { return given_[slot]; }

 private:
  std::vector<float> given_[kMaxEmitters];
};

// The level, in dB below full scale, of the largest difference between two renderings.
double worstDifferenceDb(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst > 0 ? 20.0 * std::log10(worst) : -400.0;
}

// Emitters at every place of the four-at-a-time mix, and in a last batch left part-filled:
// each must be heard as the serial filter gives its own frames, with its own gains and its
// own filter memory from block to block. Straight ahead within their minimum distance,
// each has a gain of its volume on both sides and an air filter set by its distance.
TEST(Mixing, EmittersMixedTogetherEachSoundAsTheSerialFilterGivesThem) {
  const int slotsOf[] = {0, 2, 3, 5, 6, 9, 10, 11, 40};
  for (int count : {1, 3, 4, 5, 9}) {
    for (bool air : {false, true}) {
      SCOPED_TRACE(testing::Message() << count << " emitters, air absorption " << air);
      VoicesBackend backend;
      auto mixer = std::make_unique<Mixer>(backend);
      mixer->groupVolume[0] = 1.0f;
      mixer->masterVolume = 0.25f;
      mixer->airAbsorption = air ? 1 : 0;
      for (int i = 0; i < count; ++i) {
        Emitter& e = mixer->emitters[slotsOf[i]];
        e.y = 5.0f * static_cast<float>(i) + 1.0f;  // a different filter each
        e.minDistance = 100.0f;
        e.maxDistance = 50.0f;
        e.volume = 0.3f + 0.1f * static_cast<float>(i);
        e.active = e.playing = 1;
      }
      constexpr int kBlocks = 3;
      std::vector<double> left, right;
      for (int b = 0; b < kBlocks; ++b) {
        mixer->renderBlock();
        left.insert(left.end(), mixer->outLeft(), mixer->outLeft() + kBlockFrames);
        right.insert(right.end(), mixer->outRight(), mixer->outRight() + kBlockFrames);
      }
      std::vector<double> expected(left.size(), 0.0);
      for (int i = 0; i < count; ++i) {
        // The renderer reads a frame ahead at pitch 1 too; it is heard in the next block.
        ASSERT_GE(backend.given(slotsOf[i]).size(), left.size());
        std::vector<float> frames(backend.given(slotsOf[i]).begin(), backend.given(slotsOf[i]).begin() + left.size());
        float state = 0.0f;
        if (air) airAbsorbReference(frames.data(), static_cast<int>(frames.size()), airCoefficient((5.0f * i + 1.0f) / 50.0f), state);
        const double gain = 0.25 * (0.3 + 0.1 * i) * 0.5;
        for (size_t j = 0; j < frames.size(); ++j) expected[j] += gain * frames[j];
      }
      // Rounding apart (the filter's and the buses' sums run in another order), the same.
      EXPECT_LT(worstDifferenceDb(left, expected), -120.0);
      EXPECT_LT(worstDifferenceDb(right, expected), -120.0);
      // Every emitter is let go once its block is mixed: a game's thread would wait on one left busy.
      for (const Emitter& e : mixer->emitters) ASSERT_EQ(e.busy.load(), 0);
    }
  }
}

// The reverb is fed by every emitter of a batch at its own send: the mix of five is the
// sum of each heard alone (the reverb is linear, and nothing here clips).
TEST(Mixing, TheReverbHearsEachEmitterOfABatchAtItsOwnSend) {
  constexpr int kCount = 5;
  constexpr int kBlocks = 3;  // the shortest comb answers after 1422 frames
  auto render = [](int only) {
    VoicesBackend backend;
    auto mixer = std::make_unique<Mixer>(backend);
    mixer->groupVolume[0] = 1.0f;
    mixer->masterVolume = 0.25f;
    mixer->reverbWet = 0.8f;
    for (int i = 0; i < kCount; ++i) {
      if (only >= 0 && i != only) continue;
      Emitter& e = mixer->emitters[i];
      e.x = 3.0f - 1.5f * static_cast<float>(i);
      e.y = 8.0f * static_cast<float>(i) + 1.0f;  // sends from 0.17 to 0.78
      e.volume = 1.0f - 0.15f * static_cast<float>(i);
      e.active = e.playing = 1;
    }
    std::vector<double> out;
    for (int b = 0; b < kBlocks; ++b) {
      mixer->renderBlock();
      out.insert(out.end(), mixer->outLeft(), mixer->outLeft() + kBlockFrames);
      out.insert(out.end(), mixer->outRight(), mixer->outRight() + kBlockFrames);
    }
    return out;
  };
  const std::vector<double> together = render(-1);
  std::vector<double> summed(together.size(), 0.0);
  for (int i = 0; i < kCount; ++i) {
    const std::vector<double> alone = render(i);
    for (size_t j = 0; j < alone.size(); ++j) summed[j] += alone[j];
  }
  EXPECT_LT(worstDifferenceDb(together, summed), -120.0);
}

// An emitter waiting in a batch for the next ones is still inside the renderer: the host
// that halts it must wait until the batch is mixed, or it would reset the filter memory
// the renderer is about to write. The renderer is held while it reads the emitter after it.
class HeldReadBackend : public ConstantBackend {
 public:
  std::atomic<bool> reading{false}, release{false};
  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    if (slot == 1 && !release.load()) {
      reading = true;
      for (int waited = 0; !release.load() && waited < 2000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ConstantBackend::readFrames(slot, out, frames);
  }
};

TEST(Mixing, AnEmitterWaitingInABatchStaysBusyUntilItIsMixed) {
  HeldReadBackend backend;
  auto mixer = std::make_unique<Mixer>(backend);
  mixer->groupVolume[0] = 1.0f;
  for (int slot = 0; slot < 2; ++slot) mixer->emitters[slot].active = mixer->emitters[slot].playing = 1;
  std::thread device([&] { mixer->renderBlock(); });
  while (!backend.reading.load()) std::this_thread::yield();
  EXPECT_EQ(mixer->emitters[0].busy.load(), 1);
  backend.release = true;
  device.join();
  EXPECT_EQ(mixer->emitters[0].busy.load(), 0);
  EXPECT_GT(mixer->outLeft()[kBlockFrames - 1], 0.0f);
}

// Sounds on the heap, one per slot, and the host replacing slot 1's while the renderer works
// on slot 0: the renderer must never reach into a slot it is not inside. The renderer is
// held at the moment it takes slot 1's sound for a prefetch, the host replaces and frees the
// sound under the hand-over meanwhile, and only then the renderer goes on: if it took the
// sound outside the hand-over, it reads freed memory (AddressSanitizer); if inside, the
// host's hand-over waits for it (the hold gives up after a while, so nothing deadlocks).
class HeapBackend : public MixerBackend {
 public:
  struct Sound {
    std::vector<float> frames = std::vector<float>(8192, 0.25f);
    size_t at = 0;
  };
  std::unique_ptr<Sound> sounds[2];
  std::atomic<bool> holdNextAddressOfSlot1{true};
  std::atomic<bool> taken{false}, freed{false};

  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    Sound& s = *sounds[slot];
    for (uint64_t i = 0; i < frames; ++i) out[i] = s.frames[(s.at + i) % s.frames.size()];
    s.at = (s.at + frames) % s.frames.size();
    return frames;
  }
  // As a streamed sound's ring does: the address is worked out from the sound object.
  const void* nextAddress(int slot) override {
    if (slot >= 2) return nullptr;
    Sound* sound = sounds[slot].get();
    if (slot == 1 && holdNextAddressOfSlot1.exchange(false)) {
      taken = true;
      for (int waited = 0; !freed.load() && waited < 300; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sound->frames.data() + sound->at;
  }
  void rewind(int slot) override { sounds[slot]->at = 0; }
  bool applyBinaural(int, ipl::BinauralEffect, ipl::BinauralEffectParams&, ipl::AudioBuffer&,
                     ipl::AudioBuffer&) override {
    return false;
  }
};

TEST(HandOver, TheRendererNeverReachesIntoASlotItIsNotInside) {
  HeapBackend backend;
  backend.sounds[0] = std::make_unique<HeapBackend::Sound>();
  backend.sounds[1] = std::make_unique<HeapBackend::Sound>();
  auto mixer = std::make_unique<Mixer>(backend);
  mixer->groupVolume[0] = 1.0f;
  for (int slot = 0; slot < 2; ++slot) mixer->emitters[slot].active = mixer->emitters[slot].playing = 1;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) mixer->renderBlock();
  });
  while (!backend.taken.load()) std::this_thread::yield();
  Emitter& next = mixer->emitters[1];
  next.playing.exchange(0, std::memory_order_seq_cst);
  mixer->waitUntilIdle(1);
  backend.sounds[1] = std::make_unique<HeapBackend::Sound>();  // the old one is freed
  backend.freed = true;
  next.playing.exchange(1, std::memory_order_seq_cst);
  for (int block = 0; block < 4; ++block) mixer->waitForBlockBoundary();
  stop = true;
  device.join();
}

// An Ogg page header: capture pattern, version, type, granule position, then the rest.
std::vector<uint8_t> oggPage(uint64_t granule, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, 0};
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<uint8_t>(granule >> (8 * i)));
  page.resize(27, 0);
  page.insert(page.end(), body.begin(), body.end());
  return page;
}

TEST(OggVorbisFrames, LengthFromTheRateAndTheLastGranule) {
  // Packet type 1, "vorbis", version 0, one channel, 44,100 Hz; the rest zero.
  const uint8_t identificationStart[] = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x44, 0xAC, 0, 0};
  std::vector<uint8_t> identification(30, 0);
  std::copy(std::begin(identificationStart), std::end(identificationStart), identification.begin());
  const std::vector<uint8_t> head = oggPage(0, identification);
  std::vector<uint8_t> noRate = head;
  noRate[28] = 'X';
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> head, tail;
    bool found;
    uint64_t frames;
  } cases[] = {
      {"10 s at 44.1 kHz", head, join(oggPage(300000, {9, 9}), oggPage(441000, std::vector<uint8_t>(40, 7))), true,
       480000},
      {"a last page without a granule is passed over", head, join(oggPage(44100, {}), oggPage(~uint64_t{0}, {})),
       true, 48000},
      {"no identification header", noRate, oggPage(441000, {}), false, 0},
      {"no page in the tail", head, std::vector<uint8_t>(100, 0), false, 0},
      {"not Ogg", std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0}, oggPage(441000, {}), false, 0},
      {"empty tail", head, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t frames = 0xDEADF00D;
    EXPECT_EQ(oggVorbisFrames(c.head.data(), c.head.size(), c.tail.data(), c.tail.size(), 48000, frames), c.found);
    if (c.found) {
      EXPECT_EQ(frames, c.frames);
    }
  }
}

}  // namespace
}  // namespace space
