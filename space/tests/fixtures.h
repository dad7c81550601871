#pragma once
// Small sounds built in memory, and the offline set-up shared by the renderer tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wav_bytes.h"

namespace space::testing {

std::vector<float> constant(size_t frames, float value);
std::vector<float> ramp(size_t frames, float step);

struct Stereo {
  std::vector<float> left, right;
};

// Runs the device callback for `frames` frames, in callbacks of `chunk` frames.
Stereo render(size_t frames, size_t chunk = 1024);

// Waits until a streamed emitter's ring holds `frames` or the rest of its sound: offline
// rendering outruns the streaming thread, which a real device's pace never does.
void awaitStream(int id, size_t frames = 2 * 1024);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> readLines(const std::string& path);

// Makes a new empty folder under the temporary folder the working directory.
void enterScratchFolder();

// Each test starts from the library's defaults with groups at 1.0, no emitters, the
// offline device, a fresh block and an empty log.
class Offline : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A claimed emitter playing `sound` (loaded from memory) at the listener's position.
  int emitterWith(const std::vector<float>& sound, bool loop = false);
};

}  // namespace space::testing
