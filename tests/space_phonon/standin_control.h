#pragma once
// What the stand-in phonon.dll shares with the tests: the switches a test sets and the
// counts it reads, through the extra export `phonon_standin_control`. Switches that act
// while the mixer loads the library are read from the environment at each call instead:
//   QV_PHONON_FAIL         "context" or "hrtf": that create call fails
//   QV_PHONON_MAX_VERSION  hexadecimal; context creation refuses newer API versions

#include <atomic>
#include <cstdint>

struct PhononStandinControl {
  std::atomic<int> faultInApply{0};  // 1: the apply call writes through a null pointer
  std::atomic<int> contextsCreated{0};
  std::atomic<uint32_t> acceptedVersion{0};
  std::atomic<int> hrtfsCreated{0};
  std::atomic<int> hrtfsReleased{0};
  std::atomic<int> effectsCreated{0};
  std::atomic<int> effectsReleased{0};
  std::atomic<int> resets{0};
  std::atomic<int> applies{0};
  // Calls that reached an effect or HRTF after its release: a broken hand-over.
  std::atomic<int> callsAfterRelease{0};
  // Applies made with an HRTF created from a SOFA file.
  std::atomic<int> appliesWithSofa{0};
  // Last apply's parameters.
  std::atomic<float> lastDirectionX{0}, lastDirectionY{0}, lastDirectionZ{0};
  std::atomic<int> lastInterpolation{-1};
  std::atomic<float> lastSpatialBlend{-1};
  std::atomic<int> lastSamples{0};
  // Time spent inside the apply call, in performance-counter ticks (for benchmarks).
  std::atomic<long long> applyTicks{0};
};

using PhononStandinControlFn = PhononStandinControl* (*)();
