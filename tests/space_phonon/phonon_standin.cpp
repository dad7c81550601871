// A stand-in for Steam Audio's phonon.dll with the eight entry points the mixer binds, a
// simple binaural rendering of its own (the ear facing the source is louder and hears it
// earlier), a SOFA loader that accepts only files starting with the HDF5 signature, and
// switches to make calls fail or fault. Objects are never freed, only marked released, so
// any later use of one is counted.

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin_control.h"

#define PHONON_EXPORT extern "C" __declspec(dllexport)

namespace {

// Single instance returned by phonon_standin_control; every entry point below updates its
// counters, and tests read them through that export.
PhononStandinControl control;

constexpr uint32_t kLive = 0x4C495645;  // "LIVE"
constexpr uint32_t kDead = 0x44454144;  // "DEAD"
constexpr int kMaxDelay = 30;           // about 0.6 ms at 48 kHz

// iplContextCreate accepts these only with a version from 0x40000 up to maxVersion(), all three
// callbacks null and flags zero; simdLevel is never checked.
struct ContextSettings {
  uint32_t version;
  void* logCallback;
  void* allocateCallback;
  void* freeCallback;
  int32_t simdLevel;
  int32_t flags;
};
struct AudioSettings {
  int32_t samplingRate;
  int32_t frameSize;
};
// Type 0 needs no file name, type 1 needs a sofaFileName whose file passes isHdf5, and in-memory
// sofaData is refused for either type.
struct HrtfSettings {
  int32_t type;
  const char* sofaFileName;
  const uint8_t* sofaData;
  int32_t sofaDataSize;
  float volume;
  int32_t normType;
};
struct Vector3 {
  float x, y, z;
};
// state is kLive until release sets kDead; sofa is true for type 1, so apply can count
// appliesWithSofa.
struct Hrtf {
  uint32_t state;
  bool sofa;
};
struct EffectSettings {
  Hrtf* hrtf;
};
struct EffectParams {
  Vector3 direction;
  int32_t interpolation;
  float spatialBlend;
  Hrtf* hrtf;
  float* peakDelays;
};
struct AudioBuffer {
  int32_t numChannels;
  int32_t numSamples;
  float** data;
};
struct Context {
  uint32_t state;
};
// history is read at index kMaxDelay + from when the far ear's delayed sample lies before the
// current block.
struct Effect {
  uint32_t state;
  Hrtf* hrtf;
  float history[kMaxDelay];  // last input samples of the previous block
};

// The variable is read at each call, so a test can change it between calls; the match is by
// substring, so "context,hrtf" fails both creates.
bool failSwitch(const char* what) {
  char value[64] = {};
  if (GetEnvironmentVariableA("QV_PHONON_FAIL", value, sizeof value) == 0) return false;
  return std::strstr(value, what) != nullptr;
}

// Parsed as hexadecimal, defaulting to 0x40800 when unset; a value strtoul cannot parse gives 0,
// and then every context create fails because no version is both >= 0x40000 and <= 0.
uint32_t maxVersion() {
  char value[32] = {};
  if (GetEnvironmentVariableA("QV_PHONON_MAX_VERSION", value, sizeof value) == 0) return 0x40800;
  return static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
}

// A missing file or one shorter than eight bytes fails, as does any other first eight bytes.
bool isHdf5(const char* path) {
  if (!path) return false;
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  unsigned char head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};
  return got == 8 && std::memcmp(head, kSignature, 8) == 0;
}

}  // namespace

PHONON_EXPORT PhononStandinControl* phonon_standin_control() { return &control; }

// Returns 0 on success and 1 on any refusal, and records the version it accepted.
PHONON_EXPORT int iplContextCreate(ContextSettings* settings, Context** context) {
  if (!settings || !context || failSwitch("context")) return 1;
  if (settings->version > maxVersion() || settings->version < 0x40000) return 1;
  if (settings->logCallback || settings->allocateCallback || settings->freeCallback || settings->flags != 0) return 1;
  *context = new Context{kLive};
  control.contextsCreated++;
  control.acceptedVersion = settings->version;
  return 0;
}

// The object is marked dead rather than freed, so a release or use through another copy of the
// pointer still finds it and is counted.
PHONON_EXPORT void iplContextRelease(Context** context) {
  if (context && *context) {
    if ((*context)->state != kLive) control.callsAfterRelease++;
    (*context)->state = kDead;
    *context = nullptr;
  }
}

PHONON_EXPORT int iplHRTFCreate(Context* context, AudioSettings* audio, HrtfSettings* settings, Hrtf** hrtf) {
  if (!context || context->state != kLive || !audio || !settings || !hrtf) return 1;
  // Only 48 kHz audio in 1024-frame blocks is accepted.
  if (audio->samplingRate != 48000 || audio->frameSize != 1024) return 1;
  if (settings->volume != 1.0f || settings->normType != 0 || settings->sofaData || settings->sofaDataSize) return 1;
  if (settings->type == 0) {
    if (failSwitch("hrtf") || settings->sofaFileName) return 1;
  } else if (settings->type != 1 || !isHdf5(settings->sofaFileName)) {
    return 1;
  }
  *hrtf = new Hrtf{kLive, settings->type == 1};
  control.hrtfsCreated++;
  return 0;
}

PHONON_EXPORT void iplHRTFRelease(Hrtf** hrtf) {
  if (hrtf && *hrtf) {
    if ((*hrtf)->state != kLive) control.callsAfterRelease++;
    (*hrtf)->state = kDead;
    *hrtf = nullptr;
    control.hrtfsReleased++;
  }
}

// The effect stores settings->hrtf, but apply checks the HRTF passed in its params.
PHONON_EXPORT int iplBinauralEffectCreate(Context* context, AudioSettings* audio, EffectSettings* settings,
                                          Effect** effect) {
  if (!context || context->state != kLive || !audio || !settings || !settings->hrtf || !effect) return 1;
  if (settings->hrtf->state != kLive) {
    control.callsAfterRelease++;
    return 1;
  }
  // Value-initialising zeroes history, so the first block's delayed far-ear samples are silence.
  auto* created = new Effect{};
  created->state = kLive;
  created->hrtf = settings->hrtf;
  *effect = created;
  control.effectsCreated++;
  return 0;
}

#ifndef PHONON_OMIT_OPTIONAL
PHONON_EXPORT void iplBinauralEffectRelease(Effect** effect) {
  if (effect && *effect) {
    if ((*effect)->state != kLive) control.callsAfterRelease++;
    (*effect)->state = kDead;
    *effect = nullptr;
    control.effectsReleased++;
  }
}

// Zeroing history makes the next block start its delay from silence; a released effect is counted
// here but still cleared.
PHONON_EXPORT void iplBinauralEffectReset(Effect* effect) {
  if (!effect) return;
  if (effect->state != kLive) control.callsAfterRelease++;
  std::memset(effect->history, 0, sizeof effect->history);
  control.resets++;
}
#endif

#ifndef PHONON_OMIT_APPLY
// The source's side comes from the direction's x (right) component: the near ear gets gain
// 0.5 + 0.5|x| and the signal at once, the far ear 0.5 - 0.5|x| and the signal |x| * 30
// samples later.
PHONON_EXPORT int iplBinauralEffectApply(Effect* effect, EffectParams* params, AudioBuffer* in, AudioBuffer* out) {
  if (control.faultInApply.load()) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  LARGE_INTEGER begin;
  QueryPerformanceCounter(&begin);
  // The destructor adds the elapsed ticks on every return path, early refusals included, so
  // applyTicks covers the whole call.
  struct Timer {
    LARGE_INTEGER begin;
    ~Timer() {
      LARGE_INTEGER end;
      QueryPerformanceCounter(&end);
      control.applyTicks += end.QuadPart - begin.QuadPart;
    }
  } timer{begin};
  // Every path returns 0; refusals show only in the counters.
  if (!effect || !params || !in || !out) return 0;
  if (effect->state != kLive || !params->hrtf || params->hrtf->state != kLive) {
    control.callsAfterRelease++;
    return 0;
  }
  // The parameters are recorded before the channel check, so a call with mismatched buffers still
  // shows in them.
  control.applies++;
  if (params->hrtf->sofa) control.appliesWithSofa++;
  control.lastDirectionX = params->direction.x;
  control.lastDirectionY = params->direction.y;
  control.lastDirectionZ = params->direction.z;
  control.lastInterpolation = params->interpolation;
  control.lastSpatialBlend = params->spatialBlend;
  control.lastSamples = in->numSamples;
  // Only mono in, stereo out of equal length is rendered; otherwise the output is left untouched.
  if (in->numChannels != 1 || out->numChannels != 2 || in->numSamples != out->numSamples) return 0;

  const int n = in->numSamples;
  const float* x = in->data[0];
  float side = params->direction.x;
  if (side > 1.0f) side = 1.0f;
  if (side < -1.0f) side = -1.0f;
  // With direction.x = 0.5: nearGain 0.75, farGain 0.25, delay lround(15) = 15, and the near ear
  // is channel 1; with x = 0 both get 0.5 and no delay.
  const float nearGain = 0.5f + 0.5f * std::fabs(side);
  const float farGain = 0.5f - 0.5f * std::fabs(side);
  const int delay = static_cast<int>(std::lround(std::fabs(side) * kMaxDelay));
  float* nearOut = side >= 0 ? out->data[1] : out->data[0];
  float* farOut = side >= 0 ? out->data[0] : out->data[1];
  for (int j = 0; j < n; ++j) {
    nearOut[j] = x[j] * nearGain;
    const int from = j - delay;
    // For j < delay, from runs from -delay to -1, reaching the newest history entries; with delay
    // 15, j = 0 reads history[15].
    const float delayed = from >= 0 ? x[from] : effect->history[kMaxDelay + from];
    farOut[j] = delayed * farGain;
  }
  // A block shorter than kMaxDelay leaves history as it was.
  if (n >= kMaxDelay) std::memcpy(effect->history, x + n - kMaxDelay, sizeof effect->history);
  return 0;
}
#endif
