#include "module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bass_loader.h"
#include "common/utf16.h"
#include "files.h"
#include "handoff_text.h"
#include "wav_output.h"

namespace pace {
namespace {

constexpr int kMaxTempoPercent = 500;
constexpr int kMinTempoPercent = -95;
constexpr float kMaxPitchSemitones = 60.0f;
constexpr float kMaxVolume = 2.0f;
constexpr bass::Dword kDecodeBytesPerRequest = 32768;
constexpr float k3dMinDistance = 2.0f;
constexpr float k3dMaxDistance = 50.0f;

std::optional<std::string> readPathHandOff() {
  std::optional<std::string> bytes = readSmallFile(kPathHandOffFile, kPathHandOffMaxBytes);
  if (!bytes) return std::nullopt;
  std::string path = trimHandOffPath(*bytes);
  if (path.empty()) return std::nullopt;
  return path;
}

class FileSink : public ByteSink {
public:
  explicit FileSink(ReplacingFile& file) : file_(file) {}
  bool write(const void* bytes, std::size_t count) override { return file_.write(bytes, count); }

private:
  ReplacingFile& file_;
};

}  // namespace

namespace {
// Built when the DLL loads rather than as a function-local static: the thread-safe guard
// of one goes through the static runtime's pthread layer, which gives the game's thread
// a record that no unload ever frees (its pool of records is lost with the DLL).
Module instance;
}  // namespace

Module& module() { return instance; }

int Module::init() {
  if (ready_) return 1;
  lastError_ = kNoError;
  // bindBass fills the table only when every entry point is there.
  if (const int bindError = bindBass(api_); bindError != 0) return fail(bindError);
  if (!api_.Init(-1, 44100, bass::kDeviceInit3d, nullptr, nullptr)) {
    const int code = api_.ErrorGetCode();
    // BASS initialised earlier (by a previous ht_init, or by the game) is fine.
    if (code != bass::kErrorAlready) return fail(code);
  }
  ready_ = true;
  return 1;
}

void Module::releaseStreams(StreamRecord& record) {
  api_.ChannelStop(record.tempoStream);
  // The tempo stream was made with "free source", so this frees the decoder too.
  api_.StreamFree(record.tempoStream);
  std::free(record.memoryCopy);
  record = StreamRecord{};
}

void Module::shutdown() {
  for (StreamRecord& record : streams_.records()) {
    if (record.inUse) releaseStreams(record);
  }
  streams_.clear();
  ready_ = false;
}

int Module::load(bool positional) {
  if (!ready_) return fail(kErrorNotReady);
  const std::optional<std::string> path = readPathHandOff();
  if (!path) return fail(kErrorPathHandOff);
  return loadStream(nullptr, 0, &*path, nullptr, positional);
}

int Module::loadMemory(const void* bytes, int size, bool positional) {
  if (!ready_) return fail(kErrorNotReady);
  if (size < 4 || bytes == nullptr) return fail(kErrorMemoryTooShort);
  void* copy = std::malloc(static_cast<std::size_t>(size));
  if (!copy) return fail(kErrorOutOfMemory);
  std::memcpy(copy, bytes, static_cast<std::size_t>(size));
  return loadStream(copy, size, nullptr, copy, positional);
}

// BASS reads a narrow file name in the ANSI code page, so a UTF-8 name beyond ASCII goes as
// UTF-16 with BASS_UNICODE. A name that BASS cannot open that way (a code-page name whose
// bytes happen to be valid UTF-8) is tried narrow, as are the files qv_pace opens itself.
bass::Handle Module::createFileStream(const std::string& path, bass::Dword flags) {
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    const std::wstring wide = qv::strictUtf8ToUtf16(path);
    if (!wide.empty()) {
      const bass::Handle stream = api_.StreamCreateFile(0, wide.c_str(), 0, 0, flags | bass::kUnicode);
      if (stream || api_.ErrorGetCode() != bass::kErrorFileOpen) return stream;
    }
  }
  return api_.StreamCreateFile(0, path.c_str(), 0, 0, flags);
}

int Module::loadStream(const void* bytes, int size, const std::string* path, void* memoryCopy, bool positional) {
  const bass::Dword sourceFlags =
      bass::kStreamDecode | bass::kSampleFloat | (positional ? bass::kSampleMono : bass::Dword{0});
  const bass::Handle source = bytes ? api_.StreamCreateFile(1, bytes, 0, static_cast<bass::Qword>(size), sourceFlags)
                                    : createFileStream(*path, sourceFlags);
  if (!source) {
    const int code = api_.ErrorGetCode();
    std::free(memoryCopy);
    return fail(code != 0 ? code : kErrorSourceStream);
  }
  const bass::Dword tempoFlags = bass::kFxFreeSource | (positional ? bass::kSample3d : bass::Dword{0});
  const bass::Handle tempo = api_.FxTempoCreate(source, tempoFlags);
  if (!tempo) {
    const int code = api_.ErrorGetCode();
    api_.StreamFree(source);
    std::free(memoryCopy);
    return fail(code != 0 ? code : kErrorTempoStream);
  }
  static constexpr struct {
    bass::Dword attribute;
    float value;
  } kStretchDefaults[] = {
      {bass::kAttribUseQuickAlgorithm, 0.0f}, {bass::kAttribAntiAliasFilter, 1.0f},
      {bass::kAttribAntiAliasFilterLength, 32.0f}, {bass::kAttribSequenceMs, 40.0f},
      {bass::kAttribSeekWindowMs, 15.0f}, {bass::kAttribOverlapMs, 8.0f},
      {bass::kAttribPreventClick, 1.0f},
  };
  for (const auto& option : kStretchDefaults) api_.ChannelSetAttribute(tempo, option.attribute, option.value);
  if (positional) {
    api_.ChannelSet3DAttributes(tempo, bass::k3dModeNormal, k3dMinDistance, k3dMaxDistance, -1, -1, -1.0f);
    api_.Apply3D();
  }
  StreamRecord record;
  record.tempoStream = tempo;
  record.sourceStream = source;
  record.memoryCopy = memoryCopy;
  try {
    return streams_.insert(record);
  } catch (const std::bad_alloc&) {
    releaseStreams(record);
    return fail(kErrorOutOfMemory);
  }
}

void Module::free(int handle) {
  if (StreamRecord* record = streams_.find(handle)) releaseStreams(*record);
}

void Module::play(int handle, int loop) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  const bass::Dword flags = loop ? bass::kSampleLoop : 0;
  api_.ChannelFlags(record->sourceStream, flags, bass::kSampleLoop);
  api_.ChannelFlags(record->tempoStream, flags, bass::kSampleLoop);
  api_.ChannelPlay(record->tempoStream, 0);
}

void Module::pause(int handle) {
  if (StreamRecord* record = streams_.find(handle)) api_.ChannelPause(record->tempoStream);
}

void Module::stop(int handle) {
  if (StreamRecord* record = streams_.find(handle)) {
    api_.ChannelStop(record->tempoStream);
    api_.ChannelSetPosition(record->tempoStream, 0, bass::kPosByte);
  }
}

void Module::restart(int handle) {
  if (StreamRecord* record = streams_.find(handle)) api_.ChannelPlay(record->tempoStream, 1);
}

void Module::seek(int handle, int ms) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  const double seconds = std::max(ms, 0) / 1000.0;
  api_.ChannelSetPosition(record->tempoStream, api_.ChannelSeconds2Bytes(record->tempoStream, seconds),
                          bass::kPosByte);
}

namespace {

int bytesToMs(const bass::Api& api, bass::Handle stream, bass::Qword bytes) {
  if (bytes == bass::kQwordFailure) return 0;
  const double ms = api.ChannelBytes2Seconds(stream, bytes) * 1000.0;
  // Keep the conversion defined for whatever the library reports.
  if (!(ms > 0.0)) return 0;
  return ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace

int Module::positionMs(int handle) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return 0;
  return bytesToMs(api_, record->tempoStream, api_.ChannelGetPosition(record->tempoStream, bass::kPosByte));
}

int Module::lengthMs(int handle) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return 0;
  return bytesToMs(api_, record->tempoStream, api_.ChannelGetLength(record->tempoStream, bass::kPosByte));
}

int Module::isPlaying(int handle) {
  StreamRecord* record = streams_.find(handle);
  return record && api_.ChannelIsActive(record->tempoStream) == bass::kActivePlaying ? 1 : 0;
}

void Module::setAttribute(int handle, bass::Dword attribute, float value) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  // NaN would pass any clamp; it means nothing to BASS either.
  if (std::isnan(value)) return;
  switch (attribute) {
    case bass::kAttribTempo:
      value = std::clamp(value, static_cast<float>(kMinTempoPercent), static_cast<float>(kMaxTempoPercent));
      break;
    case bass::kAttribTempoPitch:
      value = std::clamp(value, -kMaxPitchSemitones, kMaxPitchSemitones);
      break;
    case bass::kAttribVolume:
      value = std::clamp(value, 0.0f, kMaxVolume);
      break;
    case bass::kAttribPan:
      value = std::clamp(value, -1.0f, 1.0f);
      break;
    default:
      break;
  }
  api_.ChannelSetAttribute(record->tempoStream, attribute, value);
}

int Module::scaledAttribute(int handle, bass::Dword attribute, double scale, int invalidValue) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return invalidValue;
  float value = 0.0f;
  if (!api_.ChannelGetAttribute(record->tempoStream, attribute, &value)) value = 0.0f;
  const double scaled = static_cast<double>(value) * scale;
  if (!(scaled > -2147483648.0 && scaled < 2147483647.0)) return 0;
  return static_cast<int>(scaled);
}

void Module::setStretch(int handle, int sequenceMs, int seekWindowMs, int overlapMs, int filterLength) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  const struct {
    bass::Dword attribute;
    int value;
  } options[] = {
      {bass::kAttribSequenceMs, sequenceMs},
      {bass::kAttribSeekWindowMs, seekWindowMs},
      {bass::kAttribOverlapMs, overlapMs},
      {bass::kAttribAntiAliasFilterLength, filterLength},
  };
  for (const auto& option : options) {
    if (option.value > 0) api_.ChannelSetAttribute(record->tempoStream, option.attribute, static_cast<float>(option.value));
  }
}

// The game's z is height; BASS's y is up. So the game's (x, y, z) is BASS's (x, z, y).
void Module::setPosition(int handle, float x, float y, float z) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  const bass::Vector3 position{x, z, y};
  api_.ChannelSet3DPosition(record->tempoStream, &position, nullptr, nullptr);
}

void Module::setRange(int handle, float minDistance, float maxDistance) {
  StreamRecord* record = streams_.find(handle);
  if (!record) return;
  api_.ChannelSet3DAttributes(record->tempoStream, bass::k3dModeNormal, minDistance, maxDistance, -1, -1, -1.0f);
  api_.Apply3D();
}

// At yaw 0 the listener faces the game's +y (BASS's +z) with +x to its right.
void Module::setListener(float x, float y, float z, float yaw) {
  if (!ready_) return;
  const bass::Vector3 position{x, z, y};
  const bass::Vector3 front{std::sin(yaw), 0.0f, std::cos(yaw)};
  const bass::Vector3 top{0.0f, 1.0f, 0.0f};
  api_.Set3DPosition(&position, nullptr, &front, &top);
}

void Module::apply3d() {
  if (ready_) api_.Apply3D();
}

int Module::globalVolume() {
  if (!ready_) return -1;
  return static_cast<int>(api_.GetConfig(bass::kConfigGlobalStreamVolume));
}

int Module::mixBegin(int ms) {
  if (!ready_) return fail(kErrorNotReady);
  if (ms < 1 || ms > kMaxMixMs) return fail(kErrorNoMix);
  // The old mix goes first: a new 30-minute mix must not need room for two.
  mixFree();
  const std::int64_t frames = mixFramesForMs(ms);
  float* samples = static_cast<float*>(std::calloc(static_cast<std::size_t>(frames) * 2, sizeof(float)));
  if (!samples) return fail(kErrorOutOfMemory);
  mix_.reset(samples);
  mixFrames_ = frames;
  return 1;
}

int Module::mixAdd(const MixSource& source, const Placement& placement) {
  if (!mix_) return fail(kErrorNoMix);
  std::optional<std::string> path;
  if (!source.fromMemory) {
    path = readPathHandOff();
    if (!path) return fail(kErrorPathHandOff);
  } else if (source.size < 4 || source.bytes == nullptr) {
    return fail(kErrorMemoryTooShort);
  }
  const bass::Dword flags = bass::kStreamDecode | bass::kSampleFloat;
  const bass::Handle stream =
      source.fromMemory ? api_.StreamCreateFile(1, source.bytes, 0, static_cast<bass::Qword>(source.size), flags)
                   : createFileStream(*path, flags);
  if (!stream) return fail(api_.ErrorGetCode());

  bass::ChannelInfo info{};
  DecodedSound sound;
  if (api_.ChannelGetInfo(stream, &info)) {
    sound.rate = info.freq;
    sound.channels = info.chans;
  }
  if (sound.rate == 0) sound.rate = kMixRate;
  if (sound.channels == 0) sound.channels = 2;

  std::vector<float> decoded;
  try {
    // Only what the placement reads is decoded.
    const std::uint64_t neededFrames = sourceFramesNeeded(mixFrames_, sound.rate, placement);
    const std::uint64_t neededFloats =
        neededFrames > decoded.max_size() / sound.channels ? decoded.max_size() : neededFrames * sound.channels;
    // The stream knows its length in most formats: one allocation instead of a chain
    // of growing copies of a long sound.
    const bass::Qword length = api_.ChannelGetLength(stream, bass::kPosByte);
    if (length != bass::kQwordFailure && length / sizeof(float) < decoded.max_size()) {
      decoded.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(length / sizeof(float), neededFloats) + kDecodeBytesPerRequest / sizeof(float)));
    }
    float piece[kDecodeBytesPerRequest / sizeof(float)];
    while (decoded.size() < neededFloats) {
      const bass::Dword got = api_.ChannelGetData(stream, piece, kDecodeBytesPerRequest);
      if (got == 0 || got == bass::kDwordFailure) break;
      const std::size_t floats = std::min<bass::Dword>(got, kDecodeBytesPerRequest) / sizeof(float);
      decoded.insert(decoded.end(), piece, piece + std::min<std::uint64_t>(floats, neededFloats - decoded.size()));
    }
  } catch (const std::bad_alloc&) {
    api_.StreamFree(stream);
    return fail(kErrorOutOfMemory);
  }
  api_.StreamFree(stream);

  sound.samples = decoded.data();
  sound.floatCount = decoded.size();
  return placeSound(mix_.get(), mixFrames_, sound, placement) == PlaceResult::Placed ? 1 : 0;
}

int Module::mixPeak() const {
  return mix_ ? mixPeakPerMille(mix_.get(), static_cast<std::size_t>(mixFrames_) * 2) : 0;
}

int Module::failSave(std::uint32_t systemError) {
  saveSystemError_ = systemError;
  return fail(kErrorOutputFile);
}

int Module::mixSave(int gainPerMille) {
  // A failure without a Windows error of its own leaves none to read.
  saveSystemError_ = 0;
  if (!mix_) return fail(kErrorNoMix);
  // Whatever goes wrong, the game reads a code of this save, never one left by an earlier call.
  try {
    const std::optional<std::string> path = readPathHandOff();
    if (!path) return fail(kErrorPathHandOff);
    TagText tag;
    if (std::optional<std::string> tagBytes = readSmallFile(kTagHandOffFile, kTagHandOffMaxBytes)) {
      tag = splitTagText(*tagBytes);
    }
    const std::size_t floatCount = static_cast<std::size_t>(mixFrames_) * 2;
    WavPlan plan = planWav(infoEntriesFor(tag), floatCount);
    // The earlier recording of this name stays whole until the new one is complete.
    WindowsSaveFiles files;
    ReplacingFile file(files);
    if (!file.create(*path)) return failSave(file.error());
    FileSink sink(file);
    if (!writeWav(sink, plan, mix_.get(), floatCount, gainPerMille) || !file.commit()) return failSave(file.error());
    return 1;
  } catch (const std::bad_alloc&) {
    return fail(kErrorOutOfMemory);
  } catch (...) {
    return fail(kErrorOutputFile);
  }
}

void Module::mixFree() {
  mix_.reset();
  mixFrames_ = 0;
}

int Module::mixReverb(const ReverbSettings& settings) {
  if (!mix_) return fail(kErrorNoMix);
  applyReverb(mix_.get(), mixFrames_, settings);
  return 1;
}

}  // namespace pace
