#pragma once
// The slice of BASS 2.4 and BASS_FX that qv_pace binds at run time, declared from their
// public documentation. The game ships the real libraries, which write whole records:
// the layouts below are pinned so that a record we pass is never shorter than the one
// the library fills.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define QV_BASS_CALL __stdcall
#else
#define QV_BASS_CALL
#endif

namespace pace::bass {

using Dword = std::uint32_t;
using Qword = std::uint64_t;
using Bool = std::int32_t;
using Handle = Dword;

// BASS_3DVECTOR
struct Vector3 {
  float x;
  float y;
  float z;
};
static_assert(sizeof(Vector3) == 12);

// BASS_CHANNELINFO: seven 32-bit fields, then the file name pointer, which on x64 is
// aligned to 8 and makes the record 40 bytes.
struct ChannelInfo {
  Dword freq;
  Dword chans;
  Dword flags;
  Dword ctype;
  Dword origres;
  Dword plugin;
  Dword sample;
  const char* filename;
};
static_assert(offsetof(ChannelInfo, freq) == 0);
static_assert(offsetof(ChannelInfo, chans) == 4);
static_assert(offsetof(ChannelInfo, flags) == 8);
static_assert(offsetof(ChannelInfo, ctype) == 12);
static_assert(offsetof(ChannelInfo, origres) == 16);
static_assert(offsetof(ChannelInfo, plugin) == 20);
static_assert(offsetof(ChannelInfo, sample) == 24);
static_assert(sizeof(void*) == 8 ? offsetof(ChannelInfo, filename) == 32 : offsetof(ChannelInfo, filename) == 28);
static_assert(sizeof(ChannelInfo) == (sizeof(void*) == 8 ? 40 : 32));

// Flags, attribute ids, options and error codes used by qv_pace and its stand-ins.
inline constexpr Dword kSampleMono = 2;
inline constexpr Dword kDeviceInit3d = 4;
inline constexpr Dword kSampleLoop = 4;
inline constexpr Dword kSample3d = 8;
inline constexpr Dword kSampleFloat = 0x100;
inline constexpr Dword kStreamDecode = 0x200000;
inline constexpr Dword kUnicode = 0x80000000;
inline constexpr Dword kFxFreeSource = 0x10000;
inline constexpr Dword kPosByte = 0;
inline constexpr Dword kActiveStopped = 0;
inline constexpr Dword kActivePlaying = 1;
inline constexpr Dword kActiveStalled = 2;
inline constexpr Dword kActivePaused = 3;
inline constexpr Dword kConfigGlobalStreamVolume = 5;
inline constexpr int k3dModeNormal = 0;

inline constexpr Dword kAttribVolume = 2;
inline constexpr Dword kAttribPan = 3;
inline constexpr Dword kAttribTempo = 0x10000;
inline constexpr Dword kAttribTempoPitch = 0x10001;
inline constexpr Dword kAttribAntiAliasFilter = 0x10010;
inline constexpr Dword kAttribAntiAliasFilterLength = 0x10011;
inline constexpr Dword kAttribUseQuickAlgorithm = 0x10012;
inline constexpr Dword kAttribSequenceMs = 0x10013;
inline constexpr Dword kAttribSeekWindowMs = 0x10014;
inline constexpr Dword kAttribOverlapMs = 0x10015;
inline constexpr Dword kAttribPreventClick = 0x10016;

inline constexpr int kErrorOk = 0;
inline constexpr int kErrorFileOpen = 2;
inline constexpr int kErrorHandle = 5;
inline constexpr int kErrorPosition = 7;
inline constexpr int kErrorInit = 8;
inline constexpr int kErrorAlready = 14;
inline constexpr int kErrorIllegalParam = 20;
inline constexpr int kErrorNo3d = 21;
inline constexpr int kErrorDevice = 23;
inline constexpr int kErrorDecode = 38;
inline constexpr int kErrorFileForm = 41;

// The failure value of the calls that return a byte count or position.
inline constexpr Qword kQwordFailure = ~Qword{0};
inline constexpr Dword kDwordFailure = ~Dword{0};

// The 25 entry points, in binding order: the first 24 from bass.dll, the last from bass_fx.dll.
struct Api {
  Bool(QV_BASS_CALL* Init)(int device, Dword freq, Dword flags, void* window, const void* classId);
  Bool(QV_BASS_CALL* Free)();
  Handle(QV_BASS_CALL* StreamCreateFile)(Bool memory, const void* file, Qword offset, Qword length, Dword flags);
  Bool(QV_BASS_CALL* StreamFree)(Handle stream);
  Bool(QV_BASS_CALL* ChannelPlay)(Handle channel, Bool restart);
  Bool(QV_BASS_CALL* ChannelStop)(Handle channel);
  Bool(QV_BASS_CALL* ChannelPause)(Handle channel);
  Dword(QV_BASS_CALL* ChannelIsActive)(Handle channel);
  Bool(QV_BASS_CALL* ChannelSetAttribute)(Handle channel, Dword attribute, float value);
  Bool(QV_BASS_CALL* ChannelGetAttribute)(Handle channel, Dword attribute, float* value);
  Qword(QV_BASS_CALL* ChannelGetLength)(Handle channel, Dword mode);
  Qword(QV_BASS_CALL* ChannelGetPosition)(Handle channel, Dword mode);
  Bool(QV_BASS_CALL* ChannelSetPosition)(Handle channel, Qword position, Dword mode);
  double(QV_BASS_CALL* ChannelBytes2Seconds)(Handle channel, Qword position);
  Qword(QV_BASS_CALL* ChannelSeconds2Bytes)(Handle channel, double seconds);
  int(QV_BASS_CALL* ErrorGetCode)();
  Dword(QV_BASS_CALL* GetConfig)(Dword option);
  Dword(QV_BASS_CALL* ChannelFlags)(Handle channel, Dword flags, Dword mask);
  Dword(QV_BASS_CALL* ChannelGetData)(Handle channel, void* buffer, Dword length);
  Bool(QV_BASS_CALL* ChannelGetInfo)(Handle channel, ChannelInfo* info);
  Bool(QV_BASS_CALL* ChannelSet3DPosition)(Handle channel, const Vector3* position, const Vector3* orientation,
                                           const Vector3* velocity);
  Bool(QV_BASS_CALL* ChannelSet3DAttributes)(Handle channel, int mode, float minDistance, float maxDistance,
                                             int insideAngle, int outsideAngle, float outsideVolume);
  Bool(QV_BASS_CALL* Set3DPosition)(const Vector3* position, const Vector3* velocity, const Vector3* front,
                                    const Vector3* top);
  void(QV_BASS_CALL* Apply3D)();
  Handle(QV_BASS_CALL* FxTempoCreate)(Handle source, Dword flags);
};

// Where each entry point lives and the name it is bound by.
struct EntryPoint {
  const char* name;
  bool fromFxLibrary;
};
inline constexpr EntryPoint kEntryPoints[] = {
    {"BASS_Init", false},
    {"BASS_Free", false},
    {"BASS_StreamCreateFile", false},
    {"BASS_StreamFree", false},
    {"BASS_ChannelPlay", false},
    {"BASS_ChannelStop", false},
    {"BASS_ChannelPause", false},
    {"BASS_ChannelIsActive", false},
    {"BASS_ChannelSetAttribute", false},
    {"BASS_ChannelGetAttribute", false},
    {"BASS_ChannelGetLength", false},
    {"BASS_ChannelGetPosition", false},
    {"BASS_ChannelSetPosition", false},
    {"BASS_ChannelBytes2Seconds", false},
    {"BASS_ChannelSeconds2Bytes", false},
    {"BASS_ErrorGetCode", false},
    {"BASS_GetConfig", false},
    {"BASS_ChannelFlags", false},
    {"BASS_ChannelGetData", false},
    {"BASS_ChannelGetInfo", false},
    {"BASS_ChannelSet3DPosition", false},
    {"BASS_ChannelSet3DAttributes", false},
    {"BASS_Set3DPosition", false},
    {"BASS_Apply3D", false},
    {"BASS_FX_TempoCreate", true},
};
inline constexpr std::size_t kEntryPointCount = sizeof(kEntryPoints) / sizeof(kEntryPoints[0]);
// The binder fills Api as an array of pointers in this order.
static_assert(kEntryPointCount == 25);
static_assert(sizeof(Api) == kEntryPointCount * sizeof(void (*)()));

}  // namespace pace::bass
