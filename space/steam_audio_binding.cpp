// Steam Audio (phonon.dll), loaded at run time from the three places the game supplies it:
// binding its entry points, its context and HRTFs, and each emitter's binaural effect.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_state.h"
#include "fault_guard.h"
#include "text_rules.h"

namespace space {

namespace {

// loadHrtf reads the SOFA file's path from this handoff. If it cannot be read, loadHrtf returns 0
// and the current HRTF stays in place.
constexpr const char* kSofaPathHandoff = "qv_space_sofapath.tmp";
// How long loadHrtf sleeps after raising hrtfSwapping, before it waits for a block boundary and
// replaces anything.
constexpr DWORD kHrtfSwapWaitMs = 60;

// Packs the apply pointer and its four arguments into one object, because runGuarded hands its
// function a single void pointer.
struct BinauralCall {
  ipl::BinauralEffectApplyFn apply;
  ipl::BinauralEffect effect;
  ipl::BinauralEffectParams* params;
  ipl::AudioBuffer* in;
  ipl::AudioBuffer* out;
};

// The IPLAudioEffectState that apply returns is dropped here, so a guarded call reports only
// whether it ran.
void callBinaural(void* argument) {
  auto* call = static_cast<BinauralCall*>(argument);
  call->apply(call->effect, call->params, call->in, call->out);
}

// LoadLibrary wants backslashes; the relative entry is resolved against the working directory.
HMODULE loadFromEntry(const char* entry) {
  // Only this exact entry is joined to the working directory. Any other entry is loaded as given,
  // with its slashes turned to backslashes.
  if (std::strcmp(entry, "lib/phonon.dll") == 0) {
    char directory[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    // 0 means the call failed. A length of MAX_PATH or more is the size the buffer would need, so
    // nothing usable was written.
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::string path = std::string(directory, length) + "\\lib\\phonon.dll";
    return LoadLibraryA(path.c_str());
  }
  std::string path(entry);
  for (char& c : path)
    if (c == '/') c = '\\';
  return LoadLibraryA(path.c_str());
}

// Reads up to the first 64 KiB of the loaded module's file, asks peMachine for its machine field
// and logs the lines machineLogLines gives for it. Any failure along the way just skips the log.
void logMachineType(HMODULE module) {
  char path[261] = {};
  const DWORD length = GetModuleFileNameA(module, path, 260);
  if (length == 0) return;
  FILE* file = std::fopen(path, "rb");
  if (!file) return;
  std::vector<uint8_t> head(65536);
  // Shrinks the vector to the bytes actually read, so a file shorter than 64 KiB gives a shorter
  // vector.
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  uint16_t machine = 0;
  if (!peMachine(head, machine)) return;
  for (const std::string& line : machineLogLines(machine)) logLine(line.c_str());
}

// GetProcAddress gives null for a missing export, so a missing entry point comes back as a null
// pointer of type Fn.
template <typename Fn>
Fn bind(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// Returns false when no apply pointer is bound, otherwise the result of runGuarded. The acquire
// load pairs with the release store in loadPhonon and the null store in releaseSteamAudio.
bool Backend::applyBinaural(int, ipl::BinauralEffect effect, ipl::BinauralEffectParams& params, ipl::AudioBuffer& in,
                            ipl::AudioBuffer& out) {
  const ipl::BinauralEffectApplyFn fn = apply.load(std::memory_order_acquire);
  if (!fn) return false;
  BinauralCall call{fn, effect, &params, &in, &out};
  return runGuarded(callBinaural, &call);
}

bool loadPhonon() {
  // Tried in order, and the first entry that loads is used.
  static const char* const kEntries[] = {"phonon.dll", "lib/phonon.dll", "C:/hollowreach/lib/phonon.dll"};
  HMODULE module = nullptr;
  const char* loadedFrom = nullptr;
  for (const char* entry : kEntries) {
    module = loadFromEntry(entry);
    if (module) {
      loadedFrom = entry;
      break;
    }
  }
  if (!module) {
    logLine("phonon.dll NOT FOUND in any search path");
    return false;
  }
  logFormat(256, "phonon.dll loaded from: %s", loadedFrom);
  logMachineType(module);

  ipl::Api api;
  api.contextCreate = bind<ipl::ContextCreateFn>(module, "iplContextCreate");
  api.contextRelease = bind<ipl::ContextReleaseFn>(module, "iplContextRelease");
  api.hrtfCreate = bind<ipl::HrtfCreateFn>(module, "iplHRTFCreate");
  api.hrtfRelease = bind<ipl::HrtfReleaseFn>(module, "iplHRTFRelease");
  api.binauralEffectCreate = bind<ipl::BinauralEffectCreateFn>(module, "iplBinauralEffectCreate");
  api.binauralEffectRelease = bind<ipl::BinauralEffectReleaseFn>(module, "iplBinauralEffectRelease");
  api.binauralEffectApply = bind<ipl::BinauralEffectApplyFn>(module, "iplBinauralEffectApply");
  api.binauralEffectReset = bind<ipl::BinauralEffectResetFn>(module, "iplBinauralEffectReset");
  // These four entry points are required. If any is missing, the module is freed and state is left
  // unchanged. The releases and the reset may stay null.
  if (!api.contextCreate || !api.hrtfCreate || !api.binauralEffectCreate || !api.binauralEffectApply) {
    FreeLibrary(module);
    return false;
  }
  state.phonon = module;
  state.api = api;
  state.backend.apply.store(api.binauralEffectApply, std::memory_order_release);
  state.mixer.binauralAvailable.store(1, std::memory_order_seq_cst);
  return true;
}

// Keeps an existing context. Otherwise it tries the versions newest first: if 4.7.0 fails and
// 4.5.3 succeeds, the next pass breaks on created. If the HRTF fails, the context stays, so a
// later call goes straight to the HRTF.
bool initSteamAudio() {
  bool created = state.iplContext != nullptr;
  for (uint32_t version : ipl::kContextVersions) {
    if (created) break;
    ipl::ContextSettings settings{};
    settings.version = version;
    ipl::Context context = nullptr;
    if (state.api.contextCreate(&settings, &context) == ipl::kSuccess) {
      state.iplContext = context;
      created = true;
    }
  }
  if (!created) return false;
  // Kept in state because createEffect and loadHrtf pass these same settings to the library.
  state.audioSettings = {kSampleRate, kBlockFrames};
  ipl::HrtfSettings settings{};
  settings.type = ipl::kHrtfTypeDefault;
  settings.volume = 1.0f;
  settings.normType = ipl::kHrtfNormNone;
  ipl::Hrtf hrtf = nullptr;
  if (state.api.hrtfCreate(state.iplContext, &state.audioSettings, &settings, &hrtf) != ipl::kSuccess) return false;
  state.mixer.hrtf.store(hrtf, std::memory_order_release);
  return true;
}

// Releases in dependency order: each effect first, then the HRTF, then the context, and only then
// the apply pointer and the library itself.
void releaseSteamAudio() {
  for (int id = 0; id < kMaxEmitters; ++id) releaseEffect(id);
  const ipl::Hrtf hrtf = state.mixer.hrtf.exchange(nullptr);
  if (hrtf && state.api.hrtfRelease) {
    // The release takes the handle's address, and hrtf is const, so a local copy is passed.
    ipl::Hrtf handle = hrtf;
    state.api.hrtfRelease(&handle);
  }
  if (state.iplContext && state.api.contextRelease) state.api.contextRelease(&state.iplContext);
  state.mixer.binauralAvailable.store(0, std::memory_order_seq_cst);
  state.backend.apply.store(nullptr, std::memory_order_release);
  if (state.phonon) FreeLibrary(state.phonon);
  state.iplContext = nullptr;
  state.phonon = nullptr;
  state.api = ipl::Api{};
}

// Without a bound release the effect is dropped rather than kept: a handle that outlives its
// HRTF or context must never be applied again.
void releaseEffect(int id) {
  // effectReady is cleared first, so a second call returns at once. waitUntilIdle runs before the
  // handle is released.
  Emitter& e = state.mixer.emitters[id];
  if (e.effectReady.exchange(0, std::memory_order_seq_cst) == 0) return;
  state.mixer.waitUntilIdle(id);
  if (state.api.binauralEffectRelease) state.api.binauralEffectRelease(&e.effect);
  e.effect = nullptr;
}

// Does nothing when an effect is already ready, or when the library, context or HRTF is missing.
// The handle is stored before effectReady becomes 1.
void createEffect(int id) {
  Emitter& e = state.mixer.emitters[id];
  if (e.effectReady.load(std::memory_order_seq_cst) != 0) return;
  const ipl::Hrtf hrtf = state.mixer.hrtf.load(std::memory_order_acquire);
  if (!state.phonon || !state.iplContext || !hrtf) return;
  ipl::BinauralEffectSettings settings{hrtf};
  ipl::BinauralEffect effect = nullptr;
  if (state.api.binauralEffectCreate(state.iplContext, &state.audioSettings, &settings, &effect) == ipl::kSuccess) {
    e.effect = effect;
    e.effectReady.store(1, std::memory_order_seq_cst);
  }
}

void setHrtfEnabled(int enabled) { state.mixer.hrtfEnabled.store(enabled != 0 ? 1 : 0); }

// Returns 1 after a swap. It returns 0 when nothing is loaded, the handoff is unreadable or the
// SOFA is rejected, and in those cases the HRTF and effects are left untouched.
int loadHrtf() {
  if (!state.phonon || !state.iplContext) return 0;
  std::string path;
  if (!readHandoff(kSofaPathHandoff, path)) return 0;
  ipl::HrtfSettings settings{};
  settings.type = ipl::kHrtfTypeSofa;
  // path stays alive until the end of the function, so this pointer stays valid through
  // hrtfCreate.
  settings.sofaFileName = path.c_str();
  settings.volume = 1.0f;
  settings.normType = ipl::kHrtfNormNone;
  ipl::Hrtf replacement = nullptr;
  if (state.api.hrtfCreate(state.iplContext, &state.audioSettings, &settings, &replacement) != ipl::kSuccess) {
    logLine("sofa rejected by steam audio");
    return 0;
  }
  logLine("sofa accepted");
  // Blocks that start from here pan every emitter; the one in flight may still use the old
  // HRTF, so wait for it to end before anything is replaced.
  state.mixer.hrtfSwapping.store(1, std::memory_order_seq_cst);
  Sleep(kHrtfSwapWaitMs);
  state.mixer.waitForBlockBoundary();
  // The replacement becomes visible here. The old handle is held back until every effect built on
  // it is gone.
  const ipl::Hrtf old = state.mixer.hrtf.exchange(replacement);
  // Every effect is dropped, but only active emitters get a new one at once.
  for (int id = 0; id < kMaxEmitters; ++id) {
    releaseEffect(id);
    if (state.mixer.emitters[id].active.load(std::memory_order_seq_cst) != 0) createEffect(id);
  }
  if (old && state.api.hrtfRelease) {
    ipl::Hrtf handle = old;
    state.api.hrtfRelease(&handle);
  }
  // Cleared only after the old HRTF is released.
  state.mixer.hrtfSwapping.store(0, std::memory_order_seq_cst);
  return 1;
}

}  // namespace space
