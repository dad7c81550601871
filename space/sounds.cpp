// Sounds: loading from files and memory, short ones decoded whole and shared through a
// cache keyed by their encoded bytes, long ones handed to the streaming thread, and what
// the renderer reads from each.

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "engine_state.h"
#include "frame_copy.h"
#include "text_rules.h"

namespace space {

namespace {

constexpr const char* kFilePathHandoff = "qv_space_filepath.tmp";
// Sounds up to this long (8 s at 48 kHz, 1.5 MB as float) are decoded once when loaded and
// then read from memory: game sounds are mostly short and play many times. Longer sounds
// are decoded ahead by the streaming thread.
constexpr uint64_t kPredecodeFrames = 8 * kSampleRate;
constexpr uint64_t kPredecodeChunk = 16384;

constexpr const char* kNoReaderLine = "load_sound fail: no thread could be started to read the stream";


// A short sound decoded at load, read from memory.
class DecodedPlayback final : public PlayingSound {
 public:
  explicit DecodedPlayback(std::shared_ptr<const DecodedSound> sound) : sound_(std::move(sound)) {}

  uint64_t read(float* out, uint64_t frames) override {
    const DecodedSound& sound = *sound_;
    const size_t left = sound.frames - position_;
    const size_t count = frames < left ? static_cast<size_t>(frames) : left;
    if (sound.pcm16.empty())
      copyFrames(out, sound.pcm.data() + position_, count);
    else
      widenFrames(out, sound.pcm16.data() + position_, count);
    position_ += count;
    return count;
  }
  const void* nextAddress() const override {
    return sound_->pcm16.empty() ? static_cast<const void*>(sound_->pcm.data() + position_)
                                 : static_cast<const void*>(sound_->pcm16.data() + position_);
  }
  void rewind() override { position_ = 0; }
  void restart(bool) override { position_ = 0; }

 private:
  std::shared_ptr<const DecodedSound> sound_;
  size_t position_ = 0;  // the renderer's, and the host's under the hand-over
};

}  // namespace

void dropSound(int id) { state.backend.slots[id].sound.reset(); }

bool hasSound(int id) { return state.backend.slots[id].sound != nullptr; }

namespace {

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

// Load-time figures for the tests: whole decodes run, and a simulated shortage of memory at
// the Nth allocation a load makes.
std::atomic<uint64_t> wholeDecodes{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> failingAllocation{0};

void allocating() {
  const uint64_t at = failingAllocation.load();
  if (at != 0 && allocations.fetch_add(1) + 1 == at) throw std::bad_alloc();
}

// Decodes a short sound whole; returns null (the decoder rewound) when it is longer.
// Throws std::bad_alloc when memory runs short.
std::shared_ptr<const DecodedSound> decodeWhole(ma_decoder& decoder) {
  allocating();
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
  allocating();
  EncodedEnds ends;
  ends.size = size;
  ends.head.assign(bytes, bytes + (size < kHeadBytes ? size : kHeadBytes));
  ends.tail.assign(bytes + (size > kTailBytes ? size - kTailBytes : 0), bytes + size);
  return ends;
}

EncodedEnds endsOf(const std::string& path) {
  allocating();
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
// (the decoder cannot tell it). An MP3 with more bytes than 8 s take at the format's
// highest bit rate (320 kbit/s) is long; a smaller one the decoder measures by walking its
// frame headers, decoding none (320 KB at most). A length the decoder cannot tell (0) is
// found by the whole decode.
bool lengthOver(ma_decoder& decoder, uint64_t frames) {
  ma_uint64 length = 0;
  return ma_decoder_get_length_in_pcm_frames(&decoder, &length) == MA_SUCCESS && length > frames;
}

bool knownToStream(ma_decoder& decoder, const EncodedEnds& ends) {
  auto startsWith = [&](const char* magic) {
    return ends.head.size() >= 4 && std::memcmp(ends.head.data(), magic, 4) == 0;
  };
  if (startsWith("OggS")) {
    uint64_t frames = 0;
    if (oggVorbisFrames(ends.head.data(), ends.head.size(), ends.tail.data(), ends.tail.size(), kSampleRate, frames))
      return frames > kPredecodeFrames;
  } else if (startsWith("RIFF") || startsWith("RF64") || startsWith("fLaC")) {
    return lengthOver(decoder, kPredecodeFrames);
  }
  constexpr uint64_t kHighestBytesPerSecond = 320000 / 8;
  if (ends.size > kPredecodeFrames / kSampleRate * kHighestBytesPerSecond) return true;
  return lengthOver(decoder, kPredecodeFrames);
}

// The sound an open decoder gives: decoded whole (shared with earlier loads of the same
// encoded bytes when `bytes` is set; the decoder and `copy` then go), or streamed from the
// decoder (which then keeps `copy`); null when no thread can read the stream. Throws
// std::bad_alloc. Either failure closes the decoder.
SoundHandle soundFrom(int id, std::unique_ptr<OpenDecoder> decoder, bool streams, const uint8_t* bytes, size_t size,
                      std::unique_ptr<uint8_t[]> copy) {
  if (!streams) {
    std::shared_ptr<const DecodedSound> sound;
    SoundKey key{};
    if (bytes) {
      key = keyOf(bytes, size);
      for (auto it = decodedByBytes.begin(); it != decodedByBytes.end();)
        it = it->second.expired() ? decodedByBytes.erase(it) : std::next(it);
      const auto found = decodedByBytes.find(key);
      if (found != decodedByBytes.end()) sound = found->second.lock();
    }
    if (!sound) {
      sound = decodeWhole(decoder->decoder);
      if (sound && bytes) decodedByBytes[key] = sound;
    }
    if (sound) return SoundHandle(new DecodedPlayback(std::move(sound)));
  }
  allocating();
  holdModule();
  return state.backend.streamer.attach(id, std::move(decoder), std::move(copy));
}

// A sound file's bytes, when it is small enough to be a short sound; empty otherwise.
std::vector<uint8_t> shortFileBytes(const std::string& path) {
  allocating();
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

uint64_t Backend::readFrames(int slot, float* out, uint64_t frames) {
  PlayingSound* sound = slots[slot].sound.get();
  if (!sound) {
    closedReads.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return sound->read(out, frames);
}

const void* Backend::nextAddress(int slot) {
  PlayingSound* sound = slots[slot].sound.get();
  return sound ? sound->nextAddress() : nullptr;
}

void Backend::rewind(int slot) {
  if (PlayingSound* sound = slots[slot].sound.get()) sound->rewind();
}

bool readHandoff(const char* name, std::string& path) {
  FILE* file = std::fopen(name, "rb");
  if (!file) return false;
  char buffer[kHandoffMaxBytes + 1];
  const size_t count = std::fread(buffer, 1, kHandoffMaxBytes, file);
  std::fclose(file);
  path = handoffPath(buffer, count);
  return true;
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
  dropSound(id);
  Slot& s = state.backend.slots[id];
  const ma_decoder_config config = decoderConfig();
  auto decoder = std::make_unique<OpenDecoder>();
  const ma_result result = ma_decoder_init_vfs(soundFiles(), path.c_str(), &config, &decoder->decoder);
  if (result != MA_SUCCESS) {
    logFormat(256, "load_sound fail: ma_decoder_init_file failed with code %d", static_cast<int>(result));
    return 0;
  }
  decoder->open = true;
  e.restartReading();
  try {
    // Keyed by the file's bytes, not its name: a file changed since is decoded afresh.
    const bool streams = knownToStream(decoder->decoder, endsOf(path));
    const std::vector<uint8_t> bytes = streams ? std::vector<uint8_t>() : shortFileBytes(path);
    s.sound = soundFrom(id, std::move(decoder), streams, bytes.empty() ? nullptr : bytes.data(), bytes.size(), nullptr);
  } catch (const std::bad_alloc&) {
    logLine("load_sound fail: out of memory");
    return 0;
  }
  if (!s.sound) {
    logLine(kNoReaderLine);
    return 0;
  }
  createEffect(id);
  return 1;
}

int loadMemory(int id, const void* data, int size) {
  if (!validId(id) || !data || size < 4) return 0;
  Emitter& e = state.mixer.emitters[id];
  haltEmitter(id);
  dropSound(id);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!copy) return 0;
  std::memcpy(copy.get(), data, static_cast<size_t>(size));
  Slot& s = state.backend.slots[id];
  const ma_decoder_config config = decoderConfig();
  std::unique_ptr<OpenDecoder> decoder(new (std::nothrow) OpenDecoder);
  if (!decoder) return 0;
  const ma_result result = ma_decoder_init_memory(copy.get(), static_cast<size_t>(size), &config, &decoder->decoder);
  if (result != MA_SUCCESS) {
    logFormat(128, "load_memory failed, code %d, %d bytes", static_cast<int>(result), size);
    return 0;
  }
  decoder->open = true;
  try {
    const uint8_t* bytes = copy.get();
    const bool streams = knownToStream(decoder->decoder, endsOf(bytes, static_cast<size_t>(size)));
    s.sound = soundFrom(id, std::move(decoder), streams, bytes, static_cast<size_t>(size), std::move(copy));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!s.sound) {
    logLine("load_memory failed: no thread could be started to read the stream");
    return 0;
  }
  e.airState = 0.0f;
  e.restartReading();
  createEffect(id);
  return 1;
}

bool streamingThreadRunningForTesting() { return state.backend.streamer.running(); }
size_t streamedFramesReadyForTesting(int id) {
  const PlayingSound* sound = validId(id) ? state.backend.slots[id].sound.get() : nullptr;
  return sound && dynamic_cast<const Feed*>(sound) ? sound->readyFrames() : 0;
}
uint32_t emitterDryReadsForTesting(int id) {
  const PlayingSound* sound = validId(id) ? state.backend.slots[id].sound.get() : nullptr;
  return sound ? sound->dryReads() : 0;
}
uint64_t streamDryReadsForTesting() { return state.backend.streamer.dryReads(); }
double streamingThreadCpuSecondsForTesting() { return state.backend.streamer.cpuSeconds(); }
uint64_t wholeDecodesForTesting() { return wholeDecodes.load(); }
void failNextDecodeForTesting() { failAllocationForTesting(1); }
uint64_t allocationsForTesting() { return allocations.load(); }
void failAllocationForTesting(uint64_t nth) {
  failingAllocation.store(0);
  allocations.store(0);
  failingAllocation.store(nth);
}

uint64_t readsOfClosedDecodersForTesting() { return state.backend.closedReads.load(); }

}  // namespace space
