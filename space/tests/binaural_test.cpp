// Binaural rendering through the stand-in phonon.dll: loading and binding from the working
// directory's lib folder, context and HRTF creation with their fallbacks, the effect's
// parameters, the fallback to panning, and replacing the HRTF with a SOFA file.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine.h"
#include "fixtures.h"
#include "space_api.h"
#include "standin_control.h"

namespace space::testing {
namespace {

// True only when some log line equals `line` in full; a line that merely contains it does not
// count, and position in the log is ignored.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class BinauralTest : public Offline {
 protected:
  // Puts the stand-in build `variant` at lib/phonon.dll in a fresh working folder and starts.
  int start(const char* variant) {
    // Fails without harm when lib already exists. CopyFileA with FALSE overwrites a copy left by
    // an earlier case, and it must land before ha_init, which loads from lib.
    CreateDirectoryA("lib", nullptr);
    const std::string from = std::string(QV_PHONON_DIR) + "\\" + variant + "\\phonon.dll";
    EXPECT_TRUE(CopyFileA(from.c_str(), "lib\\phonon.dll", FALSE)) << from;
    return ha_init();
  }
  PhononStandinControl* control() {
    HMODULE module = GetModuleHandleA("phonon.dll");
    if (!module) return nullptr;
    auto fn = reinterpret_cast<PhononStandinControlFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "phonon_standin_control")));
    return fn ? fn() : nullptr;
  }
  void TearDown() override {
    if (PhononStandinControl* c = control()) {
      EXPECT_EQ(c->callsAfterRelease.load(), 0);
    }
    Offline::TearDown();
    ha_shutdown();
    SetEnvironmentVariableA("QV_PHONON_FAIL", nullptr);
    SetEnvironmentVariableA("QV_PHONON_MAX_VERSION", nullptr);
  }
  void writeSofa(const std::string& name, bool hdf5) {
    std::string bytes = hdf5 ? std::string("\x89HDF\r\n\x1a\n", 8) : std::string("not a sofa file");
    writeFile(name, bytes + std::string(64, '\0'));
    writeFile("qv_space_sofapath.tmp", name + "\r\n");
  }
};

// Checks that each expected log line is present, then that exactly one HRTF was created.
TEST_F(BinauralTest, LoadsFromTheLibFolderAndLogsTheMachineType) {
  ASSERT_EQ(start("full"), 1);
  const std::vector<std::string> lines = readLines("qv_space_log.txt");
  for (const char* line :
       {"load_phonon", "phonon.dll loaded from: lib/phonon.dll", "phonon.dll machine type: 0x8664 (64-bit)",
        "qv_space.dll is: 64-bit", "phonon loaded", "init_steam_audio", "steam audio OK", "ha_init OK"}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }
  ASSERT_NE(control(), nullptr);
  EXPECT_EQ(control()->acceptedVersion.load(), 0x40700u);
  EXPECT_EQ(control()->hrtfsCreated.load(), 1);
}

TEST_F(BinauralTest, ContextVersionsAreTriedNewestFirst) {
  struct Case {
    const char* maxVersion;
    uint32_t accepted;  // 0: no context
  } cases[] = {{"40600", 0x40503}, {"40100", 0x40000}, {"30000", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxVersion);
    // A fresh scratch folder per case gives each start a new lib/phonon.dll and log. The
    // ha_shutdown at the end of the loop lets the next start initialise again.
    enterScratchFolder();
    SetEnvironmentVariableA("QV_PHONON_MAX_VERSION", c.maxVersion);
    ASSERT_EQ(start("full"), 1);
    const std::vector<std::string> lines = readLines("qv_space_log.txt");
    EXPECT_TRUE(contains(lines, c.accepted ? "steam audio OK" : "steam audio FAIL"));
    EXPECT_EQ(control()->acceptedVersion.load(), c.accepted);
    ha_shutdown();
  }
}

// The no_apply build lacks a required export, so the library is loaded, then freed: its module
// handle is gone and ha_load_hrtf returns 0. An emitter at (1, 0, 0) is panned hard right, so the
// right channel carries the 0.5 sample unchanged.
TEST_F(BinauralTest, MissingRequiredEntryPointUnloadsTheLibrary) {
  ASSERT_EQ(start("no_apply"), 1);
  const std::vector<std::string> lines = readLines("qv_space_log.txt");
  EXPECT_TRUE(contains(lines, "phonon.dll loaded from: lib/phonon.dll"));
  EXPECT_TRUE(contains(lines, "phonon NOT loaded (HRTF disabled)"));
  EXPECT_FALSE(contains(lines, "init_steam_audio"));
  EXPECT_EQ(GetModuleHandleA("phonon.dll"), nullptr);
  const int id = emitterWith(constant(4096, 0.5f), true);
  ha_set_emitter_pos(id, 1, 0, 0);
  EXPECT_NEAR(render(1024).right[9], 0.5f, 1e-6f);  // panned
  EXPECT_EQ(ha_load_hrtf(), 0);
}

// The no_optional build still applies the effect, once per 1024-frame block, but neither reset nor
// release is ever called on it.
TEST_F(BinauralTest, MissingOptionalEntryPointsAreSkipped) {
  ASSERT_EQ(start("no_optional"), 1);
  EXPECT_TRUE(contains(readLines("qv_space_log.txt"), "steam audio OK"));
  const int id = emitterWith(constant(4096, 0.5f), true);  // play without a reset
  ha_set_emitter_pos(id, 1, 0, 0);
  EXPECT_GT(render(1024).right[100], 0.4f);
  EXPECT_EQ(control()->applies.load(), 1);
  ha_destroy_emitter(id);  // no release to call
  EXPECT_EQ(control()->resets.load(), 0);
}

// With "context" failing nothing loads later, so ha_load_hrtf returns 0. With only "hrtf" failing
// the context exists, so the SOFA file loads and the next block applies the effect with it once.
// Until then both cases pan.
TEST_F(BinauralTest, CreationFailuresLeavePanningUntilASofaFileLoads) {
  for (const char* failing : {"context", "hrtf"}) {
    SCOPED_TRACE(failing);
    enterScratchFolder();
    SetEnvironmentVariableA("QV_PHONON_FAIL", failing);
    ASSERT_EQ(start("full"), 1);
    EXPECT_TRUE(contains(readLines("qv_space_log.txt"), "steam audio FAIL"));
    const int id = emitterWith(constant(4096, 0.5f), true);
    ha_set_emitter_pos(id, 1, 0, 0);
    EXPECT_NEAR(render(1024).right[9], 0.5f, 1e-6f);
    EXPECT_EQ(control()->applies.load(), 0);
    writeSofa("head.sofa", true);
    // Without a context nothing can be loaded; without the default HRTF a SOFA file can.
    const bool hasContext = std::string(failing) == "hrtf";
    EXPECT_EQ(ha_load_hrtf(), hasContext ? 1 : 0);
    render(1024);
    EXPECT_EQ(control()->appliesWithSofa.load(), hasContext ? 1 : 0);
    ha_destroy_emitter(id);
    ha_shutdown();
    SetEnvironmentVariableA("QV_PHONON_FAIL", nullptr);
  }
}

// The listener sits at the origin. Each case expects the unit direction in the listener's frame:
// world +x maps to +x, ahead (+y) to -z, behind to +z, up (+z) to +y, and a source at the listener
// to zero. With yaw 90 a source at +y lands on +x. Every distance is inside the range of 10.
TEST_F(BinauralTest, EffectGetsTheDirectionInTheListenersFrame) {
  ASSERT_EQ(start("full"), 1);
  struct Case {
    const char* name;
    float yaw, x, y, z;
    float dx, dy, dz;
  } cases[] = {
      {"right", 0, 2, 0, 0, 1, 0, 0},
      {"ahead", 0, 0, 2, 0, 0, 0, -1},
      {"behind", 0, 0, -3, 0, 0, 0, 1},
      {"above", 0, 0, 0, 4, 0, 1, 0},
      {"at the listener", 0, 0, 0, 0, 0, 0, 0},
      {"yaw 90 turns +y to the right", 90, 0, 2, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = emitterWith(constant(4096, 0.5f), true);
    ha_set_listener(0, 0, 0, c.yaw);
    ha_set_emitter_pos(id, c.x, c.y, c.z);
    ha_set_emitter_range(id, 10, 50);
    render(1024);
    EXPECT_NEAR(control()->lastDirectionX.load(), c.dx, 1e-5f);
    EXPECT_NEAR(control()->lastDirectionY.load(), c.dy, 1e-5f);
    EXPECT_NEAR(control()->lastDirectionZ.load(), c.dz, 1e-5f);
    EXPECT_EQ(control()->lastInterpolation.load(), 1);
    EXPECT_EQ(control()->lastSpatialBlend.load(), 1.0f);
    EXPECT_EQ(control()->lastSamples.load(), 1024);
    ha_destroy_emitter(id);
  }
}

// Ahead and to the right, where both ears hear it: the stand-in gives the near ear
// 0.5 + 0.5 x (the rightward share of the direction) at once and the far ear the rest
// x x 30 frames later, so both the level and the delay must show.
TEST_F(BinauralTest, SourceOnTheRightIsLouderAndEarlierThere) {
  // A click at frame 100 from (1, 1, 0) gives side = 0.7071 and delay = lround(21.21) = 21. The
  // right channel at 100 is 0.8 × 0.8536 = 0.6828, the left at 121 is 0.8 × 0.1464 = 0.1172, and
  // every other left frame must be exactly 0.
  ASSERT_EQ(start("full"), 1);
  std::vector<float> click(8192, 0.0f);
  click[100] = 1.0f;
  const int id = emitterWith(click, true);
  ha_set_emitter_pos(id, 1, 1, 0);
  ha_set_emitter_range(id, 2, 50);  // distance gain 1
  ha_set_emitter_volume(id, 0.8f);
  const Stereo out = render(1024);
  const float side = 1.0f / std::sqrt(2.0f);
  const int delay = static_cast<int>(std::lround(side * 30));
  ASSERT_EQ(delay, 21);
  EXPECT_NEAR(out.right[100], 0.8f * (0.5f + 0.5f * side), 1e-6f);  // effect output x total gain
  for (int j = 0; j < 1024; ++j) {
    if (j == 100 + delay) continue;
    ASSERT_EQ(out.left[j], 0.0f) << "frame " << j;
  }
  EXPECT_NEAR(out.left[100 + delay], 0.8f * (0.5f - 0.5f * side), 1e-6f);
  EXPECT_EQ(control()->resets.load(), 1);
  EXPECT_EQ(control()->effectsCreated.load(), 1);
}

// A centred source at volume 0.5 pans to 0.125 per ear with the HRTF off, and the applies count
// stays at 1. Turning it on again applies with the existing effect. While faultInApply is set,
// three blocks fall back to hard-right panning (left 0, right 0.25), and the count reaches 3 only
// once the fault is cleared.
TEST_F(BinauralTest, HrtfSwitchAndFaultFallBackToPanning) {
  ASSERT_EQ(start("full"), 1);
  const int id = emitterWith(constant(4096, 0.5f), true);
  ha_set_emitter_pos(id, 0, 1, 0);  // ahead: the pan law centres it, the stand-in gives 0.5 and 0.5
  ha_set_emitter_volume(id, 0.5f);
  render(1024);
  EXPECT_EQ(control()->applies.load(), 1);

  ha_set_hrtf_enabled(0);
  EXPECT_NEAR(render(1024).left[5], 0.125f, 1e-6f);
  EXPECT_EQ(control()->applies.load(), 1);
  ha_set_hrtf_enabled(1);
  render(1024);
  EXPECT_EQ(control()->applies.load(), 2);
  EXPECT_EQ(control()->effectsCreated.load(), 1) << "re-enabling reuses the effects";

  control()->faultInApply = 1;
  ha_set_emitter_pos(id, 1, 0, 0);
  for (int block = 0; block < 3; ++block) {
    const Stereo out = render(1024);
    EXPECT_EQ(out.left[5], 0.0f);
    EXPECT_NEAR(out.right[5], 0.5f * 0.5f * 2.0f * 0.5f, 1e-6f);  // panned: right gain 1
  }
  control()->faultInApply = 0;
  render(1024);
  EXPECT_EQ(control()->applies.load(), 3);
}

TEST_F(BinauralTest, SofaFilesReplaceTheHrtfOrAreRefused) {
  ASSERT_EQ(start("full"), 1);
  const int playing = emitterWith(constant(4096, 0.5f), true);
  // An idle emitter with no sound still holds an active slot, so a new HRTF builds an effect for
  // it as well.
  const int idle = ha_create_emitter();  // active without a decoder: also gets an effect
  (void)idle;
  render(1024);

  const auto logSize = [] { return readLines("qv_space_log.txt").size(); };
  size_t before = logSize();
  // With no hand-off file the call returns 0 and writes no log line.
  EXPECT_EQ(ha_load_hrtf(), 0) << "no hand-off file";
  EXPECT_EQ(logSize(), before);

  writeSofa("plain.txt", false);
  EXPECT_EQ(ha_load_hrtf(), 0);
  EXPECT_EQ(readLines("qv_space_log.txt").back(), "sofa rejected by steam audio");
  render(1024);
  EXPECT_EQ(control()->appliesWithSofa.load(), 0);

  // Accepting the file releases the old HRTF and the one existing effect, then creates one effect
  // per active slot. That gives 3 in all, yet only the playing emitter applies with the SOFA HRTF
  // on the next block.
  writeSofa("head.sofa", true);
  EXPECT_EQ(ha_load_hrtf(), 1);
  EXPECT_EQ(readLines("qv_space_log.txt").back(), "sofa accepted");
  EXPECT_EQ(control()->hrtfsReleased.load(), 1);
  EXPECT_EQ(control()->effectsReleased.load(), 1);
  EXPECT_EQ(control()->effectsCreated.load(), 3);  // the first, then both active slots
  render(1024);
  EXPECT_EQ(control()->appliesWithSofa.load(), 1);
  ha_destroy_emitter(playing);
}

}  // namespace
}  // namespace space::testing
