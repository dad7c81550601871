#include "engine.h"

#include <windows.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "miniaudio.h"
#include "streaming.h"
#include "text_rules.h"

namespace space {

namespace {

constexpr const char* kLogFile = "qv_space_log.txt";
constexpr const char* kDeviceNameFile = "qv_space_devicename.tmp";
constexpr const char* kFilePathHandoff = "qv_space_filepath.tmp";
constexpr const char* kSofaPathHandoff = "qv_space_sofapath.tmp";
constexpr DWORD kHrtfSwapWaitMs = 60;
// Sounds up to this long (8 s at 48 kHz, 1.5 MB as float) are decoded once when loaded and
// then read from memory: game sounds are mostly short and play many times. Longer sounds
// are decoded ahead by the streaming thread.
constexpr uint64_t kPredecodeFrames = 8 * kSampleRate;
constexpr uint64_t kPredecodeChunk = 16384;

// A short sound decoded whole. Emitters loaded from the same bytes share one (the game
// loads the same footstep into many emitters): less memory, and the renderer's reads stay
// in the caches.
struct DecodedSound {
  std::vector<float> pcm;       // when a sample is not an exact 16-bit value
  std::vector<int16_t> pcm16;   // otherwise
  size_t frames = 0;
};

// The host-side half of an emitter slot: what the renderer reaches only through the backend.
struct Slot {
  ma_decoder decoder;
  // `decoder` is open: for a streamed sound while it is loaded, otherwise only during the load.
  bool decoderOpen = false;
  // Set while the slot has a sound for the renderer; cleared before it goes, after the hand-over.
  std::atomic<uint8_t> decoderLive{0};
  uint8_t* memoryCopy = nullptr;
  uint32_t memorySize = 0;
  // The whole sound, decoded at load, when it is short; the renderer then reads from here.
  // Touched by the host only under the hand-over.
  // Sounds whose every sample is a 16-bit value (most game sounds) are kept as 16-bit, which
  // halves the memory the renderer streams through; the conversion back is exact.
  std::shared_ptr<const DecodedSound> sound;
  bool fromPcm = false;
  size_t pcmPosition = 0;
  // Where the next block's frames start, for the renderer's prefetch; null when unknown.
  std::atomic<const char*> upcoming{nullptr};
};

struct BinauralCall {
  ipl::BinauralEffectApplyFn apply;
  ipl::BinauralEffect effect;
  ipl::BinauralEffectParams* params;
  ipl::AudioBuffer* in;
  ipl::AudioBuffer* out;
};

void callBinaural(void* argument) {
  auto* call = static_cast<BinauralCall*>(argument);
  call->apply(call->effect, call->params, call->in, call->out);
}

constexpr float kSixteenBitScale = 1.0f / 32768.0f;

// Inline copies for the renderer's few-kilobyte reads rather than a call into the C
// runtime's memcpy (msvcrt) for each.
void copyFrames(float* __restrict out, const float* __restrict in, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, _mm_loadu_ps(in + i));
  for (; i < count; ++i) out[i] = in[i];
}

void widenFrames(float* __restrict out, const int16_t* __restrict in, size_t count) {
  const __m128 scale = _mm_set1_ps(kSixteenBitScale);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(packed, packed), 16);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
    _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
  }
  for (; i < count; ++i) out[i] = static_cast<float>(in[i]) * kSixteenBitScale;
}

class Backend final : public MixerBackend {
 public:
  Slot slots[kMaxEmitters];
  Streamer streamer;
  std::atomic<ipl::BinauralEffectApplyFn> apply{nullptr};
  std::atomic<uint64_t> closedReads{0};

  uint64_t readFrames(int slot, float* out, uint64_t frames) override {
    Slot& s = slots[slot];
    if (s.decoderLive.load(std::memory_order_acquire) == 0) {
      closedReads.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    if (s.fromPcm) {
      const DecodedSound& sound = *s.sound;
      const size_t left = sound.frames - s.pcmPosition;
      const size_t count = frames < left ? static_cast<size_t>(frames) : left;
      if (sound.pcm16.empty())
        copyFrames(out, sound.pcm.data() + s.pcmPosition, count);
      else
        widenFrames(out, sound.pcm16.data() + s.pcmPosition, count);
      s.pcmPosition += count;
      s.upcoming.store(sound.pcm16.empty() ? reinterpret_cast<const char*>(sound.pcm.data() + s.pcmPosition)
                                           : reinterpret_cast<const char*>(sound.pcm16.data() + s.pcmPosition),
                       std::memory_order_relaxed);
      return count;
    }
    return streamer.read(slot, out, frames);
  }

  // Prefetching never faults, so a stale address (the slot being reloaded) is harmless.
  void prefetch(int slot) override {
    const char* next = slots[slot].fromPcm ? slots[slot].upcoming.load(std::memory_order_relaxed)
                                           : reinterpret_cast<const char*>(streamer.upcoming(slot));
    if (!next) return;
    for (int offset = 0; offset < 4096; offset += 64) _mm_prefetch(next + offset, _MM_HINT_T0);
  }

  void rewind(int slot) override {
    Slot& s = slots[slot];
    if (s.decoderLive.load(std::memory_order_acquire) == 0) return;
    // A streamed sound that loops is wrapped by the streaming thread, without a gap.
    if (s.fromPcm) {
      s.pcmPosition = 0;
      s.upcoming.store(nullptr, std::memory_order_relaxed);
    }
  }

  bool applyBinaural(int, ipl::BinauralEffect effect, ipl::BinauralEffectParams& params, ipl::AudioBuffer& in,
                     ipl::AudioBuffer& out) override {
    const ipl::BinauralEffectApplyFn fn = apply.load(std::memory_order_acquire);
    if (!fn) return false;
    BinauralCall call{fn, effect, &params, &in, &out};
    return runGuarded(callBinaural, &call);
  }
};

struct State {
  Backend backend;
  Mixer mixer{backend};
  bool engineReady = false;
  bool contextReady = false;
  ma_context context;
  ma_device device;
  bool deviceOpen = false;
  ma_device_info* deviceList = nullptr;
  ma_uint32 deviceCount = 0;
  HMODULE phonon = nullptr;
  ipl::Api api;
  ipl::Context iplContext = nullptr;
  ipl::AudioSettings audioSettings{kSampleRate, kBlockFrames};
  int maxActiveSounds = 128;
  DeviceMode deviceMode = DeviceMode::real;
};

State state;

bool validId(int id) { return static_cast<unsigned>(id) < static_cast<unsigned>(kMaxEmitters); }

void dataCallback(ma_device*, void* output, const void*, ma_uint32 frames) {
  if (frames == 0) return;
  state.mixer.deliver(static_cast<float*>(output), frames);
}

void enumerateDevices() {
  state.deviceList = nullptr;
  state.deviceCount = 0;
  ma_device_info* list = nullptr;
  ma_uint32 count = 0;
  if (ma_context_get_devices(&state.context, &list, &count, nullptr, nullptr) == MA_SUCCESS) {
    state.deviceList = list;
    state.deviceCount = count;
  }
}

bool openDevice(const ma_device_id* id) {
  if (state.deviceMode != DeviceMode::real) {
    if (state.deviceMode == DeviceMode::offlineFailOpen) return false;
    state.deviceOpen = true;
    return true;
  }
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = 2;
  config.sampleRate = kSampleRate;
  config.periodSizeInFrames = kBlockFrames;
  config.dataCallback = dataCallback;
  config.pUserData = nullptr;
  config.playback.pDeviceID = id;
  if (ma_device_init(&state.context, &config, &state.device) != MA_SUCCESS) return false;
  state.deviceOpen = true;
  return true;
}

bool startDevice() {
  if (state.deviceMode != DeviceMode::real) return state.deviceMode != DeviceMode::offlineFailStart;
  return ma_device_start(&state.device) == MA_SUCCESS;
}

// Stops the device (the back-end's stop returns once no callback runs) and closes it.
void closeDevice() {
  if (!state.deviceOpen) return;
  if (state.deviceMode == DeviceMode::real) {
    ma_device_stop(&state.device);
    ma_device_uninit(&state.device);
  }
  state.deviceOpen = false;
}

// LoadLibrary wants backslashes; the relative entry is resolved against the working directory.
HMODULE loadFromEntry(const char* entry) {
  if (std::strcmp(entry, "lib/phonon.dll") == 0) {
    char directory[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::string path = std::string(directory, length) + "\\lib\\phonon.dll";
    return LoadLibraryA(path.c_str());
  }
  std::string path(entry);
  for (char& c : path)
    if (c == '/') c = '\\';
  return LoadLibraryA(path.c_str());
}

void logMachineType(HMODULE module) {
  char path[261] = {};
  const DWORD length = GetModuleFileNameA(module, path, 260);
  if (length == 0) return;
  FILE* file = std::fopen(path, "rb");
  if (!file) return;
  std::vector<uint8_t> head(65536);
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  uint16_t machine = 0;
  if (!peMachine(head, machine)) return;
  for (const std::string& line : machineLogLines(machine)) logLine(line.c_str());
}

template <typename Fn>
Fn bind(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool loadPhonon() {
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

// Reads a hand-off file by its bare name; false when it does not open.
bool readHandoff(const char* name, std::string& path) {
  FILE* file = std::fopen(name, "rb");
  if (!file) return false;
  char buffer[kHandoffMaxBytes + 1];
  const size_t count = std::fread(buffer, 1, kHandoffMaxBytes, file);
  std::fclose(file);
  path = handoffPath(buffer, count);
  return true;
}

// Host side of the hand-over: after this the renderer is not inside the emitter and will
// not enter it until `playing` is raised again.
void haltEmitter(int id) {
  state.mixer.emitters[id].playing.exchange(0, std::memory_order_seq_cst);
  state.mixer.waitUntilIdle(id);
}

// The streaming thread lets go of the decoder first. The renderer is out of the slot.
void releaseDecoder(int id) {
  Slot& s = state.backend.slots[id];
  state.backend.streamer.detach(id);
  if (s.decoderOpen) ma_decoder_uninit(&s.decoder);
  s.decoderOpen = false;
}

void closeDecoder(int id) {
  Emitter& e = state.mixer.emitters[id];
  Slot& s = state.backend.slots[id];
  if (e.decoderReady.exchange(0, std::memory_order_seq_cst) != 0) {
    state.mixer.waitUntilIdle(id);
    s.decoderLive.store(0, std::memory_order_release);
    releaseDecoder(id);
    s.upcoming.store(nullptr, std::memory_order_relaxed);
    s.sound.reset();
    s.fromPcm = false;
    s.pcmPosition = 0;
  }
}

void freeMemoryCopy(int id) {
  Slot& s = state.backend.slots[id];
  std::free(s.memoryCopy);
  s.memoryCopy = nullptr;
  s.memorySize = 0;
}

// Without a bound release the effect is dropped rather than kept: a handle that outlives its
// HRTF or context must never be applied again.
void releaseEffect(int id) {
  Emitter& e = state.mixer.emitters[id];
  if (e.effectReady.exchange(0, std::memory_order_seq_cst) == 0) return;
  state.mixer.waitUntilIdle(id);
  if (state.api.binauralEffectRelease) state.api.binauralEffectRelease(&e.effect);
  e.effect = nullptr;
}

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

// Sounds decoded from memory, by a 128-bit digest of the bytes given and their size. Host
// thread only; entries whose sound no emitter holds any more are dropped on the next load.
struct SoundKey {
  uint64_t first, second, size;
  bool operator<(const SoundKey& o) const {
    return first != o.first ? first < o.first : second != o.second ? second < o.second : size < o.size;
  }
};
std::map<SoundKey, std::weak_ptr<const DecodedSound>> decodedByBytes;

// Two independent 64-bit hashes (FNV-1a, and a multiply-rotate mix) over the bytes.
SoundKey keyOf(const uint8_t* bytes, size_t size) {
  uint64_t fnv = 0xCBF29CE484222325ull, mix = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; ++i) {
    fnv = (fnv ^ bytes[i]) * 0x100000001B3ull;
    mix = (mix ^ bytes[i]) * 0xFF51AFD7ED558CCDull;
    mix ^= mix >> 29;
  }
  return {fnv, mix, size};
}

// Load-time figures for the tests: whole decodes run, and a simulated shortage of memory.
std::atomic<uint64_t> wholeDecodes{0};
std::atomic<bool> failNextDecode{false};

// Decodes a short sound whole; returns null (the decoder rewound) when it is longer.
// Throws std::bad_alloc when memory runs short.
std::shared_ptr<const DecodedSound> decodeWhole(ma_decoder& decoder) {
  if (failNextDecode.exchange(false)) throw std::bad_alloc();
  wholeDecodes.fetch_add(1);
  std::vector<float> pcm;
  bool ended = false;
  while (pcm.size() <= kPredecodeFrames) {
    const size_t at = pcm.size();
    pcm.resize(at + kPredecodeChunk);
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(&decoder, pcm.data() + at, kPredecodeChunk, &read);
    pcm.resize(at + static_cast<size_t>(read));
    if (read == 0) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ma_decoder_seek_to_pcm_frame(&decoder, 0);
    return nullptr;
  }
  auto sound = std::make_shared<DecodedSound>();
  // A corrupt float sound may hold NaN or infinities; they would stay in the emitter's
  // filter and the reverb for good.
  for (float& v : pcm)
    if (!std::isfinite(v)) v = 0.0f;
  sound->frames = pcm.size();
  std::vector<int16_t> narrow(pcm.size());
  bool exact = true;
  for (size_t i = 0; i < pcm.size() && exact; ++i) {
    const float scaled = pcm[i] * 32768.0f;
    exact = scaled >= -32768.0f && scaled <= 32767.0f && static_cast<float>(static_cast<int16_t>(scaled)) == scaled;
    if (exact) narrow[i] = static_cast<int16_t>(scaled);
  }
  if (exact) {
    sound->pcm16 = std::move(narrow);
  } else {
    pcm.shrink_to_fit();
    sound->pcm = std::move(pcm);
  }
  return sound;
}

// The first and last bytes of an encoded sound, and its size: enough to tell most sounds'
// length without decoding them.
struct EncodedEnds {
  std::vector<uint8_t> head, tail;
  uint64_t size = 0;
};
constexpr size_t kHeadBytes = 4096;
constexpr size_t kTailBytes = 65536;  // an Ogg page is at most 65307 bytes

EncodedEnds endsOf(const uint8_t* bytes, size_t size) {
  EncodedEnds ends;
  ends.size = size;
  ends.head.assign(bytes, bytes + (size < kHeadBytes ? size : kHeadBytes));
  ends.tail.assign(bytes + (size > kTailBytes ? size - kTailBytes : 0), bytes + size);
  return ends;
}

EncodedEnds endsOf(const std::string& path) {
  EncodedEnds ends;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return ends;
  if (_fseeki64(file, 0, SEEK_END) == 0) {
    const long long size = _ftelli64(file);
    if (size > 0) {
      ends.size = static_cast<uint64_t>(size);
      ends.head.resize(static_cast<size_t>(size < static_cast<long long>(kHeadBytes) ? size : kHeadBytes));
      const long long tailAt = size > static_cast<long long>(kTailBytes) ? size - kTailBytes : 0;
      ends.tail.resize(static_cast<size_t>(size - tailAt));
      if (_fseeki64(file, 0, SEEK_SET) == 0) ends.head.resize(std::fread(ends.head.data(), 1, ends.head.size(), file));
      if (_fseeki64(file, tailAt, SEEK_SET) == 0) ends.tail.resize(std::fread(ends.tail.data(), 1, ends.tail.size(), file));
    }
  }
  std::fclose(file);
  return ends;
}

// The sound is known to be longer than the predecode limit: it streams without being
// decoded first. WAV and FLAC tell their length in the header; Ogg Vorbis in its last page
// (the decoder cannot tell it); MP3 only by decoding, so there the size decides: more
// bytes than 8 s take at the format's highest bit rate (320 kbit/s).
bool knownToStream(ma_decoder& decoder, const EncodedEnds& ends) {
  auto startsWith = [&](const char* magic) {
    return ends.head.size() >= 4 && std::memcmp(ends.head.data(), magic, 4) == 0;
  };
  if (startsWith("OggS")) {
    uint64_t frames = 0;
    if (oggVorbisFrames(ends.head.data(), ends.head.size(), ends.tail.data(), ends.tail.size(), kSampleRate, frames))
      return frames > kPredecodeFrames;
  } else if (startsWith("RIFF") || startsWith("RF64") || startsWith("fLaC")) {
    ma_uint64 length = 0;
    return ma_decoder_get_length_in_pcm_frames(&decoder, &length) == MA_SUCCESS && length > kPredecodeFrames;
  }
  constexpr uint64_t kHighestBytesPerSecond = 320000 / 8;
  return ends.size > kPredecodeFrames / kSampleRate * kHighestBytesPerSecond;
}

// Gives the slot its sound from its open decoder: decoded whole (shared with earlier loads
// of the same encoded bytes when `bytes` is set, and the decoder then closed), or streamed.
// The renderer is out of the slot. False when memory ran short; the decoder is then closed.
bool attachSound(int id, bool streams, const uint8_t* bytes, size_t size) {
  Slot& s = state.backend.slots[id];
  s.pcmPosition = 0;
  s.sound.reset();
  try {
    std::shared_ptr<const DecodedSound> sound;
    if (!streams) {
      SoundKey key{};
      if (bytes) {
        key = keyOf(bytes, size);
        for (auto it = decodedByBytes.begin(); it != decodedByBytes.end();)
          it = it->second.expired() ? decodedByBytes.erase(it) : std::next(it);
        const auto found = decodedByBytes.find(key);
        if (found != decodedByBytes.end()) sound = found->second.lock();
      }
      if (!sound) {
        sound = decodeWhole(s.decoder);
        if (sound && bytes) decodedByBytes[key] = sound;
      }
    }
    s.sound = sound;
    s.fromPcm = sound != nullptr;
    if (s.fromPcm) {
      ma_decoder_uninit(&s.decoder);
      s.decoderOpen = false;
    } else {
      state.backend.streamer.attach(id, &s.decoder);
    }
  } catch (const std::bad_alloc&) {
    s.sound.reset();
    s.fromPcm = false;
    releaseDecoder(id);
    return false;
  }
  s.decoderLive.store(1, std::memory_order_release);
  state.mixer.emitters[id].decoderReady.store(1, std::memory_order_seq_cst);
  return true;
}

// A sound file's bytes, when it is small enough to be a short sound; empty otherwise.
std::vector<uint8_t> shortFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return bytes;
  // 8 s of 8-channel 96 kHz float, the largest short sound a file might plausibly hold.
  constexpr long kLargest = 8L * 96000 * 8 * 4;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0 && size <= kLargest && std::fseek(file, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<size_t>(size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    }
  }
  std::fclose(file);
  return bytes;
}

ma_decoder_config decoderConfig() { return ma_decoder_config_init(ma_format_f32, 1, kSampleRate); }

}  // namespace

void logLine(const char* message) {
  FILE* file = std::fopen(kLogFile, "ab");
  if (!file) return;
  std::fputs(message, file);
  std::fputc('\n', file);
  std::fclose(file);
}

void logFormat(size_t bufferSize, const char* format, ...) {
  char buffer[512];
  if (bufferSize > sizeof buffer) bufferSize = sizeof buffer;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, bufferSize, format, args);
  va_end(args);
  logLine(buffer);
}

Mixer& mixer() { return state.mixer; }

int init() {
  logLine("ha_init start");
  if (state.engineReady) return 1;
  for (auto& volume : state.mixer.groupVolume) volume.store(1.0f, std::memory_order_relaxed);

  logLine("ma_context_init");
  if (!state.contextReady) {
    ma_context_config config;
    std::memset(&config, 0, sizeof config);
    if (ma_context_init(nullptr, 0, &config, &state.context) != MA_SUCCESS) {
      logLine("FAIL ma_context_init");
      return 0;
    }
    state.contextReady = true;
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
    closeDecoder(id);
    freeMemoryCopy(id);
    releaseEffect(id);
    e.active.store(0, std::memory_order_seq_cst);
  }
  const ipl::Hrtf hrtf = state.mixer.hrtf.exchange(nullptr);
  if (hrtf && state.api.hrtfRelease) {
    ipl::Hrtf handle = hrtf;
    state.api.hrtfRelease(&handle);
  }
  if (state.iplContext && state.api.contextRelease) state.api.contextRelease(&state.iplContext);
  state.backend.streamer.stopThread();
  state.mixer.binauralAvailable.store(0, std::memory_order_seq_cst);
  state.backend.apply.store(nullptr, std::memory_order_release);
  if (state.phonon) FreeLibrary(state.phonon);
  if (state.contextReady) ma_context_uninit(&state.context);
  state.engineReady = false;
  state.contextReady = false;
  state.deviceList = nullptr;
  state.deviceCount = 0;
  state.iplContext = nullptr;
  state.phonon = nullptr;
  state.api = ipl::Api{};
}

int deviceCount() {
  if (!state.contextReady) return 0;
  enumerateDevices();
  return static_cast<int>(state.deviceCount);
}

int deviceName(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  FILE* file = std::fopen(kDeviceNameFile, "wb");
  if (file) {
    const char* name = state.deviceList[index].name;
    std::fwrite(name, 1, std::strlen(name), file);
    std::fclose(file);
  }
  return 1;
}

int setDevice(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  closeDevice();
  if (!openDevice(&state.deviceList[index].id)) return 0;
  if (!startDevice()) {
    closeDevice();
    return 0;
  }
  return 1;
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
    closeDecoder(id);
    releaseEffect(id);
    freeMemoryCopy(id);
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
  closeDecoder(id);
  freeMemoryCopy(id);
  releaseEffect(id);
}

int loadSound(int id) {
  if (!validId(id)) {
    logLine("load_sound fail: invalid id");
    return 0;
  }
  Emitter& e = state.mixer.emitters[id];
  if (e.active.load(std::memory_order_seq_cst) == 0) {
    logLine("load_sound fail: emitter not active");
    return 0;
  }
  std::string path;
  if (!readHandoff(kFilePathHandoff, path)) {
    logLine("load_sound fail: could not read temp file");
    return 0;
  }
  logFormat(256, "load_sound reading filepath: '%s'", path.c_str());
  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    logLine("load_sound: fopen SUCCESS! The file exists and is readable.");
    std::fclose(probe);
  } else {
    logFormat(256, "load_sound: fopen FAILED! errno = %d", errno);
  }
  haltEmitter(id);
  closeDecoder(id);
  Slot& s = state.backend.slots[id];
  const ma_decoder_config config = decoderConfig();
  const ma_result result = ma_decoder_init_vfs(soundFiles(), path.c_str(), &config, &s.decoder);
  if (result != MA_SUCCESS) {
    logFormat(256, "load_sound fail: ma_decoder_init_file failed with code %d", static_cast<int>(result));
    return 0;
  }
  s.decoderOpen = true;
  e.restartReading();
  // Keyed by the file's bytes, not its name: a file changed since is decoded afresh.
  const bool streams = knownToStream(s.decoder, endsOf(path));
  const std::vector<uint8_t> bytes = streams ? std::vector<uint8_t>() : shortFileBytes(path);
  if (!attachSound(id, streams, bytes.empty() ? nullptr : bytes.data(), bytes.size())) {
    logLine("load_sound fail: out of memory");
    return 0;
  }
  createEffect(id);
  return 1;
}

int loadMemory(int id, const void* data, int size) {
  if (!validId(id) || !data || size < 4) return 0;
  Emitter& e = state.mixer.emitters[id];
  haltEmitter(id);
  closeDecoder(id);
  freeMemoryCopy(id);
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!copy) return 0;
  std::memcpy(copy, data, static_cast<size_t>(size));
  Slot& s = state.backend.slots[id];
  const ma_decoder_config config = decoderConfig();
  const ma_result result = ma_decoder_init_memory(copy, static_cast<size_t>(size), &config, &s.decoder);
  if (result != MA_SUCCESS) {
    std::free(copy);
    logFormat(128, "load_memory failed, code %d, %d bytes", static_cast<int>(result), size);
    return 0;
  }
  s.decoderOpen = true;
  const bool streams = knownToStream(s.decoder, endsOf(copy, static_cast<size_t>(size)));
  if (!attachSound(id, streams, copy, static_cast<size_t>(size))) {
    std::free(copy);
    return 0;
  }
  s.memoryCopy = copy;
  s.memorySize = static_cast<uint32_t>(size);
  e.airState = 0.0f;
  e.restartReading();
  createEffect(id);
  return 1;
}

void play(int id, int loop) {
  if (!validId(id)) return;
  Emitter& e = state.mixer.emitters[id];
  if (e.active.load(std::memory_order_seq_cst) == 0 || e.decoderReady.load(std::memory_order_seq_cst) == 0) return;
  haltEmitter(id);
  Slot& s = state.backend.slots[id];
  if (s.fromPcm)
    state.backend.rewind(id);
  else
    state.backend.streamer.restart(id, loop != 0);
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

void setHrtfEnabled(int enabled) { state.mixer.hrtfEnabled.store(enabled != 0 ? 1 : 0); }

int loadHrtf() {
  if (!state.phonon || !state.iplContext) return 0;
  std::string path;
  if (!readHandoff(kSofaPathHandoff, path)) return 0;
  ipl::HrtfSettings settings{};
  settings.type = ipl::kHrtfTypeSofa;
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
  const ipl::Hrtf old = state.mixer.hrtf.exchange(replacement);
  for (int id = 0; id < kMaxEmitters; ++id) {
    releaseEffect(id);
    if (state.mixer.emitters[id].active.load(std::memory_order_seq_cst) != 0) createEffect(id);
  }
  if (old && state.api.hrtfRelease) {
    ipl::Hrtf handle = old;
    state.api.hrtfRelease(&handle);
  }
  state.mixer.hrtfSwapping.store(0, std::memory_order_seq_cst);
  return 1;
}

void setReverb(float wet, float feedback, float damping) {
  // NaN becomes 0: it would otherwise stay in the reverb's delay lines for good.
  auto clamp = [](float v, float top) { return v > 0.0f ? (v > top ? top : v) : 0.0f; };
  state.mixer.reverbWet.store(clamp(wet, 1.0f));
  state.mixer.reverbFeedback.store(clamp(feedback, 0.98f));
  state.mixer.reverbDamping.store(clamp(damping, 0.99f));
}

void setAirAbsorption(int enabled) { state.mixer.airAbsorption.store(enabled != 0 ? 1 : 0); }

void useDeviceModeForTesting(DeviceMode mode) { state.deviceMode = mode; }

void renderForTesting(float* interleaved, uint32_t frames) {
  if (frames == 0) return;
  state.mixer.deliver(interleaved, frames);
}

bool deviceOpenForTesting() { return state.deviceOpen; }
bool streamingThreadRunningForTesting() { return state.backend.streamer.threadRunning(); }
size_t streamedFramesReadyForTesting(int id) { return state.backend.streamer.readyFrames(id); }
uint64_t streamDryReadsForTesting() { return state.backend.streamer.dryReads(); }
double streamingThreadCpuSecondsForTesting() { return state.backend.streamer.threadCpuSeconds(); }
uint64_t wholeDecodesForTesting() { return wholeDecodes.load(); }
void failNextDecodeForTesting() { failNextDecode.store(true); }

uint64_t readsOfClosedDecodersForTesting() { return state.backend.closedReads.load(); }

}  // namespace space
