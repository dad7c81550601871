// Start-up and shut-down, and the emitter table behind the exports.

#include <atomic>
#include <cstring>
#include <new>

#include "engine_state.h"

namespace space {

State state;

// Host side of the hand-over: after this the renderer is not inside the emitter and will
// not enter it until `playing` is raised again.
void haltEmitter(int id) {
  state.mixer.emitters[id].playing.exchange(0, std::memory_order_seq_cst);
  state.mixer.waitUntilIdle(id);
}

Mixer& mixer() { return state.mixer; }

void holdModule() {
  if (state.selfReference) return;
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&holdModule), &self))
    state.selfReference = self;
}

// Called by ha_shutdown on the game's thread: the game still holds its own reference, so
// this never unmaps the code it returns into. Left held at process exit on purpose.
void releaseModule() {
  HMODULE self = state.selfReference;
  state.selfReference = nullptr;
  if (self) FreeLibrary(self);
}

int init() {
  logLine("ha_init start");
  if (state.engineReady) return 1;
  for (auto& volume : state.mixer.groupVolume) volume.store(1.0f, std::memory_order_relaxed);

  logLine("ma_context_init");
  if (!state.contextReady) {
    ma_context_config config;
    std::memset(&config, 0, sizeof config);
    auto* context = new (std::nothrow) SharedContext;
    if (!context || ma_context_init(nullptr, 0, &config, &context->context) != MA_SUCCESS) {
      delete context;
      logLine("FAIL ma_context_init");
      return 0;
    }
    keepMultithreadedApartment(*context);
    state.context = context;
    state.contextReady = true;
    holdModule();
  }
  logLine("ma_context_get_devices");
  enumerateDevices();

  // A repeated start after a failed one reuses what that attempt loaded.
  logLine("load_phonon");
  const bool phononLoaded = state.phonon != nullptr || loadPhonon();
  logLine(phononLoaded ? "phonon loaded" : "phonon NOT loaded (HRTF disabled)");
  if (state.phonon) {
    logLine("init_steam_audio");
    const bool ok = (state.iplContext && state.mixer.hrtf.load()) || initSteamAudio();
    logLine(ok ? "steam audio OK" : "steam audio FAIL");
  }

  logLine("ma_device_init");
  closeDevice();
  state.mixer.restartBlock();
  state.mixer.clearReverb();
  if (!openDevice(nullptr)) {
    logLine("FAIL ma_device_init");
    return 0;
  }
  logLine("ma_device_start");
  if (!startDevice()) {
    logLine("FAIL ma_device_start");
    closeDevice();
    return 0;
  }
  state.engineReady = true;
  logLine("ha_init OK");
  return 1;
}

// Runs whatever ha_init returned: a failed start leaves the context open, and ha_set_device
// may then have started a device whose callback lives in this module's code.
void shutdown() {
  closeDevice();
  for (int id = 0; id < kMaxEmitters; ++id) {
    Emitter& e = state.mixer.emitters[id];
    dropSound(id);
    releaseEffect(id);
    e.active.store(0, std::memory_order_seq_cst);
  }
  // The readers end once out of the file they read; a stalled one does not hold us here.
  state.backend.streamer.stop();
  releaseSteamAudio();
  // A device still stopping on a thread of ours keeps the context until it is closed.
  releaseContextOnGameThread(state.context);
  state.context = nullptr;
  state.engineReady = false;
  state.contextReady = false;
  state.deviceList = nullptr;
  state.deviceCount = 0;
  releaseModule();
}

int createEmitter() {
  for (int id = 0; id < kMaxEmitters; ++id) {
    Emitter& e = state.mixer.emitters[id];
    uint8_t expected = 0;
    if (!e.active.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) continue;
    haltEmitter(id);
    e.paused.exchange(0);
    e.looping.exchange(0);
    e.x.exchange(0.0f);
    e.y.exchange(0.0f);
    e.z.exchange(0.0f);
    e.volume.exchange(1.0f);
    e.pitch.exchange(1.0f);
    e.minDistance.exchange(1.0f);
    e.maxDistance.exchange(50.0f);
    e.group.exchange(0);
    // A memory load into a free slot may have left a decoder and an effect: close them
    // rather than leak them.
    dropSound(id);
    releaseEffect(id);
    return id;
  }
  return -1;
}

void destroyEmitter(int id) {
  if (!validId(id)) return;
  Emitter& e = state.mixer.emitters[id];
  e.playing.exchange(0, std::memory_order_seq_cst);
  e.active.exchange(0, std::memory_order_seq_cst);
  state.mixer.waitUntilIdle(id);
  dropSound(id);
  releaseEffect(id);
}

void play(int id, int loop) {
  if (!validId(id)) return;
  Emitter& e = state.mixer.emitters[id];
  if (e.active.load(std::memory_order_seq_cst) == 0 || !hasSound(id)) return;
  haltEmitter(id);
  // A streamed sound only asks its reader to rewind: the game's thread never reads its file.
  state.backend.slots[id].sound->restart(loop != 0);
  e.restartReading();
  e.looping.exchange(loop != 0 ? 1 : 0);
  e.paused.exchange(0);
  if (e.effectReady.load(std::memory_order_seq_cst) != 0 && state.api.binauralEffectReset)
    state.api.binauralEffectReset(e.effect);
  e.playing.exchange(1, std::memory_order_seq_cst);
}

void pause(int id) {
  if (validId(id)) state.mixer.emitters[id].paused.exchange(1);
}

void resume(int id) {
  if (validId(id)) state.mixer.emitters[id].paused.exchange(0);
}

void stop(int id) {
  if (validId(id)) state.mixer.emitters[id].playing.exchange(0);
}

int isPlaying(int id) { return validId(id) && state.mixer.emitters[id].playing.load() != 0 ? 1 : 0; }

void setEmitterPos(int id, float x, float y, float z) {
  if (!validId(id)) return;
  Emitter& e = state.mixer.emitters[id];
  e.x.store(x, std::memory_order_relaxed);
  e.y.store(y, std::memory_order_relaxed);
  e.z.store(z, std::memory_order_relaxed);
}

void setEmitterRange(int id, float minDistance, float maxDistance) {
  if (!validId(id)) return;
  state.mixer.emitters[id].minDistance.store(minDistance, std::memory_order_relaxed);
  state.mixer.emitters[id].maxDistance.store(maxDistance, std::memory_order_relaxed);
}

void setEmitterVolume(int id, float volume) {
  if (validId(id)) state.mixer.emitters[id].volume.store(volume, std::memory_order_relaxed);
}

void setEmitterPitch(int id, float pitch) {
  if (validId(id)) state.mixer.emitters[id].pitch.store(pitch, std::memory_order_relaxed);
}

void setEmitterGroup(int id, int group) {
  if (validId(id)) state.mixer.emitters[id].group.store(group, std::memory_order_relaxed);
}

void setGroupVolume(int group, float volume) {
  if (static_cast<unsigned>(group) < static_cast<unsigned>(kGroupCount))
    state.mixer.groupVolume[group].store(volume, std::memory_order_relaxed);
}

void setListener(float x, float y, float z, float yaw) {
  state.mixer.listenerX.store(x, std::memory_order_relaxed);
  state.mixer.listenerY.store(y, std::memory_order_relaxed);
  state.mixer.listenerZ.store(z, std::memory_order_relaxed);
  state.mixer.listenerYaw.store(yaw, std::memory_order_relaxed);
}

int setMaxActiveSounds(int count) {
  if (count < 1) count = 1;
  if (count > kMaxEmitters) count = kMaxEmitters;
  state.maxActiveSounds = count;
  return count;
}

void setReverb(float wet, float feedback, float damping) {
  // NaN becomes 0: it would otherwise stay in the reverb's delay lines for good.
  auto clamp = [](float v, float top) { return v > 0.0f ? (v > top ? top : v) : 0.0f; };
  state.mixer.reverbWet.store(clamp(wet, 1.0f));
  state.mixer.reverbFeedback.store(clamp(feedback, 0.98f));
  state.mixer.reverbDamping.store(clamp(damping, 0.99f));
}

void setAirAbsorption(int enabled) { state.mixer.airAbsorption.store(enabled != 0 ? 1 : 0); }

}  // namespace space
