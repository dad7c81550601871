#pragma once
// The part of Steam Audio's C API (phonon.dll 4.x) that the spatial mixer binds at run time.
// The game ships the real library, which reads every structure we pass in full, so each
// structure keeps the library's documented layout (field order, 32-bit enums, padding),
// not only the fields we set. The layouts follow the C API reference of Steam Audio 4.5 to
// 4.8; the static_asserts below pin them for 64-bit Windows.

#include <cstddef>
#include <cstdint>

namespace space::ipl {

#if defined(_WIN32) && !defined(_WIN64)
#define QV_IPLCALL __stdcall
#else
#define QV_IPLCALL
#endif

// IPLerror: IPL_STATUS_SUCCESS is 0.
using Error = int32_t;
constexpr Error kSuccess = 0;

using Context = struct ContextObject*;
using Hrtf = struct HrtfObject*;
using BinauralEffect = struct BinauralEffectObject*;

using LogFunction = void(QV_IPLCALL*)(int32_t level, const char* message);
using AllocateFunction = void*(QV_IPLCALL*)(size_t size, size_t alignment);
using FreeFunction = void(QV_IPLCALL*)(void* block);

// IPLContextSettings
struct ContextSettings {
  uint32_t version;
  LogFunction logCallback;
  AllocateFunction allocateCallback;
  FreeFunction freeCallback;
  int32_t simdLevel;  // IPLSIMDLevel
  int32_t flags;      // IPLContextFlags
};

// IPLAudioSettings
struct AudioSettings {
  int32_t samplingRate;
  int32_t frameSize;
};

// IPLHRTFType
constexpr int32_t kHrtfTypeDefault = 0;
constexpr int32_t kHrtfTypeSofa = 1;
// IPLHRTFNormType
constexpr int32_t kHrtfNormNone = 0;
// IPLHRTFInterpolation
constexpr int32_t kInterpolationBilinear = 1;

// IPLHRTFSettings
struct HrtfSettings {
  int32_t type;  // IPLHRTFType
  const char* sofaFileName;
  const uint8_t* sofaData;
  int32_t sofaDataSize;
  float volume;
  int32_t normType;  // IPLHRTFNormType
};

// IPLBinauralEffectSettings
struct BinauralEffectSettings {
  Hrtf hrtf;
};

// IPLVector3: x right, y up, z backward (right-handed, -z ahead).
struct Vector3 {
  float x;
  float y;
  float z;
};

// IPLBinauralEffectParams
struct BinauralEffectParams {
  Vector3 direction;
  int32_t interpolation;  // IPLHRTFInterpolation
  float spatialBlend;
  Hrtf hrtf;
  float* peakDelays;
};

// IPLAudioBuffer: deinterleaved, one pointer per channel.
struct AudioBuffer {
  int32_t numChannels;
  int32_t numSamples;
  float** data;
};

#if defined(_WIN64) || (defined(__x86_64__) && defined(__LP64__))
static_assert(sizeof(ContextSettings) == 40);
static_assert(offsetof(ContextSettings, logCallback) == 8);
static_assert(offsetof(ContextSettings, allocateCallback) == 16);
static_assert(offsetof(ContextSettings, freeCallback) == 24);
static_assert(offsetof(ContextSettings, simdLevel) == 32);
static_assert(offsetof(ContextSettings, flags) == 36);
static_assert(sizeof(AudioSettings) == 8);
static_assert(offsetof(AudioSettings, frameSize) == 4);
static_assert(sizeof(HrtfSettings) == 40);
static_assert(offsetof(HrtfSettings, sofaFileName) == 8);
static_assert(offsetof(HrtfSettings, sofaData) == 16);
static_assert(offsetof(HrtfSettings, sofaDataSize) == 24);
static_assert(offsetof(HrtfSettings, volume) == 28);
static_assert(offsetof(HrtfSettings, normType) == 32);
static_assert(sizeof(BinauralEffectSettings) == 8);
static_assert(sizeof(Vector3) == 12);
static_assert(sizeof(BinauralEffectParams) == 40);
static_assert(offsetof(BinauralEffectParams, interpolation) == 12);
static_assert(offsetof(BinauralEffectParams, spatialBlend) == 16);
static_assert(offsetof(BinauralEffectParams, hrtf) == 24);
static_assert(offsetof(BinauralEffectParams, peakDelays) == 32);
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBuffer, numSamples) == 4);
static_assert(offsetof(AudioBuffer, data) == 8);
#endif

using ContextCreateFn = Error(QV_IPLCALL*)(ContextSettings* settings, Context* context);
using ContextReleaseFn = void(QV_IPLCALL*)(Context* context);
using HrtfCreateFn = Error(QV_IPLCALL*)(Context context, AudioSettings* audioSettings, HrtfSettings* hrtfSettings,
                                        Hrtf* hrtf);
using HrtfReleaseFn = void(QV_IPLCALL*)(Hrtf* hrtf);
using BinauralEffectCreateFn = Error(QV_IPLCALL*)(Context context, AudioSettings* audioSettings,
                                                  BinauralEffectSettings* effectSettings, BinauralEffect* effect);
using BinauralEffectReleaseFn = void(QV_IPLCALL*)(BinauralEffect* effect);
// Returns IPLAudioEffectState, which the mixer does not use.
using BinauralEffectApplyFn = int32_t(QV_IPLCALL*)(BinauralEffect effect, BinauralEffectParams* params,
                                                   AudioBuffer* in, AudioBuffer* out);
using BinauralEffectResetFn = void(QV_IPLCALL*)(BinauralEffect effect);

// The eight entry points, in the order they are looked up. The releases and the reset are
// optional: callers test the pointer first.
struct Api {
  ContextCreateFn contextCreate = nullptr;
  ContextReleaseFn contextRelease = nullptr;
  HrtfCreateFn hrtfCreate = nullptr;
  HrtfReleaseFn hrtfRelease = nullptr;
  BinauralEffectCreateFn binauralEffectCreate = nullptr;
  BinauralEffectReleaseFn binauralEffectRelease = nullptr;
  BinauralEffectApplyFn binauralEffectApply = nullptr;
  BinauralEffectResetFn binauralEffectReset = nullptr;
};

// The versions tried in turn when creating the context: 4.7.0, 4.5.3, 4.0.0.
constexpr uint32_t kContextVersions[] = {0x40700, 0x40503, 0x40000};

}  // namespace space::ipl
