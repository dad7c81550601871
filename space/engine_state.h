#pragma once
// What the engine's files share: the library's process-wide state and the few operations
// one seam uses from another. Host thread only, except where a comment says otherwise.
// The files: engine.cpp (start-up, shut-down, the emitter table), devices.cpp (audio
// context, device list, output device), steam_audio_binding.cpp (loading and binding
// phonon.dll, HRTFs and effects), sounds.cpp (loading, the decoded-sound cache and what
// the renderer reads), streaming.cpp (decode-ahead), log.cpp.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "miniaudio.h"
#include "mixer.h"
#include "steam_audio.h"
#include "streaming.h"

namespace space {

// A short sound decoded whole. Emitters loaded from the same bytes share one (the game
// loads the same footstep into many emitters): less memory, and the renderer's reads stay
// in the caches.
struct DecodedSound {
  std::vector<float> pcm;       // when a sample is not an exact 16-bit value
  std::vector<int16_t> pcm16;   // otherwise
  size_t frames = 0;
};

// The host-side half of an emitter slot: its sound, which the renderer reaches only through
// the backend. Installed and removed by the host only under the hand-over (haltEmitter).
struct Slot {
  SoundHandle sound;
};

// The renderer's view of the emitter slots' sounds and effects.
class Backend final : public MixerBackend {
 public:
  Slot slots[kMaxEmitters];
  Streamer streamer;
  std::atomic<ipl::BinauralEffectApplyFn> apply{nullptr};
  std::atomic<uint64_t> closedReads{0};

  uint64_t readFrames(int slot, float* out, uint64_t frames) override;
  const void* nextAddress(int slot) override;
  void rewind(int slot) override;
  bool applyBinaural(int slot, ipl::BinauralEffect effect, ipl::BinauralEffectParams& params, ipl::AudioBuffer& in,
                     ipl::AudioBuffer& out) override;
};

// The audio context, shared by the state and each device opened in it: a device whose stop
// never returns is left to a thread of ours, and the context must outlive it there.
struct SharedContext {
  ma_context context;
  std::atomic<int> references{1};
  // Keeps COM's multithreaded apartment alive while the context lives; see keepMultithreadedApartment.
  void* mtaUsage = nullptr;
  HRESULT(WINAPI* decrementMtaUsage)(void* cookie) = nullptr;
};
// On a context just opened, game's thread.
void keepMultithreadedApartment(SharedContext& context);
void releaseContext(SharedContext* context);
// The game's thread's own reference: given back with the apartment ma_context_init joined it to.
void releaseContextOnGameThread(SharedContext* context);

// An output device and the context it was opened in; the offline device has no back-end.
struct OpenDevice {
  ma_device device;
  DeviceMode mode = DeviceMode::real;
  SharedContext* context = nullptr;  // a reference, given back when the device is closed
};

struct State {
  Backend backend;
  Mixer mixer{backend};
  bool engineReady = false;
  bool contextReady = false;
  SharedContext* context = nullptr;
  OpenDevice* device = nullptr;
  // The device whose callbacks may run the mixer, and callbacks inside the check or the
  // mixer: a device the game's thread stopped waiting for may still call back.
  std::atomic<ma_device*> liveDevice{nullptr};
  std::atomic<int> delivering{0};
  ma_device_info* deviceList = nullptr;
  ma_uint32 deviceCount = 0;
  HMODULE phonon = nullptr;
  ipl::Api api;
  ipl::Context iplContext = nullptr;
  ipl::AudioSettings audioSettings{kSampleRate, kBlockFrames};
  int maxActiveSounds = 128;
  DeviceMode deviceMode = DeviceMode::real;
  // The library's reference to itself while a thread of ours may run; see holdModule.
  HMODULE selfReference = nullptr;
};


extern State state;

inline bool validId(int id) { return static_cast<unsigned>(id) < static_cast<unsigned>(kMaxEmitters); }

// Host side of the hand-over: after this the renderer is not inside the emitter and will
// not enter it until `playing` is raised again.
void haltEmitter(int id);

// While a thread of ours may run (the audio context's and device's threads, the streaming
// thread), the library holds a reference to itself, so a game that unloads it without
// ha_shutdown leaves the code those threads run in mapped instead of crashing; the device
// then plays on until the process ends. ha_shutdown ends the threads and gives it back.
void holdModule();
void releaseModule();

// devices.cpp
void enumerateDevices();
bool openDevice(const ma_device_id* id);
bool startDevice();
// Stops the device (the back-end's stop returns once no callback runs) and closes it. A stop
// that does not answer within kDeviceAnswerMs is left to finish on a thread of ours; no
// callback of that device runs the mixer from then on.
void closeDevice();

// steam_audio_binding.cpp
bool loadPhonon();
bool initSteamAudio();
// Releases the HRTF and the context and unloads the library; every effect is released first.
void releaseSteamAudio();
void createEffect(int id);
void releaseEffect(int id);

// sounds.cpp
// Reads a hand-off file by its bare name; false when it does not open.
bool readHandoff(const char* name, std::string& path);
// The emitter's sound goes (a streamed one is closed by a reader thread); the renderer is
// out of the emitter.
void dropSound(int id);
bool hasSound(int id);

}  // namespace space
