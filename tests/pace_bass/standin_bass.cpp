// A stand-in for bass.dll, written from what qv_pace relies on: decode-only streams from
// files and memory through miniaudio's decoder (WAV, MP3, FLAC, Ogg Vorbis) as 32-bit
// float, tempo streams made for bass_fx.dll, byte positions and lengths, attributes,
// play/pause/stop states and the 3D calls, all recorded for the tests. No sound plays.

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "miniaudio.h"
#include "standin_bass.h"

namespace {

using namespace pace_standin;
namespace bass = pace::bass;

// BASS 2.4 and BASS_FX 2.4 values as their documentation gives them, written out here
// rather than taken from qv_pace's own declarations, which this library stands in to test.
constexpr Dword kActivePaused = 3;
constexpr Dword kActivePlaying = 1;
constexpr Dword kActiveStopped = 0;
constexpr Dword kAttribPan = 3;
constexpr Dword kAttribPreventClick = 0x10016;
constexpr Dword kAttribTempo = 0x10000;
constexpr Dword kAttribTempoPitch = 0x10001;
constexpr Dword kAttribVolume = 2;
constexpr Dword kConfigGlobalStreamVolume = 5;
constexpr Dword kDeviceInit3d = 4;
constexpr Dword kDwordFailure = 0xFFFFFFFFu;
constexpr int kErrorAlready = 14;
constexpr int kErrorDecode = 38;
constexpr int kErrorFileForm = 41;
constexpr int kErrorFileOpen = 2;
constexpr int kErrorHandle = 5;
constexpr int kErrorIllegalParam = 20;
constexpr int kErrorInit = 8;
constexpr int kErrorNo3d = 21;
constexpr int kErrorPosition = 7;
constexpr Dword kFxFreeSource = 0x10000;
constexpr Dword kPosByte = 0;
constexpr Qword kQwordFailure = 0xFFFFFFFFFFFFFFFFull;
constexpr Dword kSample3d = 8;
constexpr Dword kSampleMono = 2;
constexpr Dword kStreamDecode = 0x200000;
constexpr Dword kUnicode = 0x80000000;  // BASS_UNICODE
// Created channels take handles counting up from this value; each creation takes the next one.
constexpr Dword kFirstHandle = 0x40000001;
constexpr Dword kErrorNoPlay = 24;
constexpr Dword kErrorIllegalType = 19;
constexpr Dword kErrorEnded = 45;
constexpr Dword kCtypeTempo = 0x1f200;

// Uninitialises the decoder before deleting it. BASS_StreamCreateFile hands a decoder to it only
// after that decoder's init succeeded.
struct DecoderDeleter {
  void operator()(ma_decoder* decoder) const {
    ma_decoder_uninit(decoder);
    delete decoder;
  }
};

// One live stream or tempo stream, keyed by its handle in State::channels. record is the part
// tests read back through standin_channel_record. The other fields drive behaviour: decodeOnly
// blocks play and allows GetData, isTempo widens the allowed attributes and lets StreamFree also
// free the source, and positional gates the 3D calls.
struct Channel {
  ChannelRecord record{};
  bool decodeOnly = false;
  bool isTempo = false;
  bool positional = false;
  // The type BASS_ChannelGetInfo reports. It comes from ctypeFor for file and memory streams and
  // from kCtypeTempo for tempo streams.
  Dword ctype = 0;
  std::string filename;
  std::wstring wideFilename;  // a name given with BASS_UNICODE
  // Null for tempo streams. They therefore cannot give data, and SetPosition on them only moves
  // the recorded position.
  std::unique_ptr<ma_decoder, DecoderDeleter> decoder;
  // Holds only the values that were set or seeded. GetAttribute fails on an allowed attribute that
  // has no value here, for example volume on a file stream that never had it set.
  std::map<Dword, float> attributes;
};

// One process-wide instance shared by every export. BASS_Free clears the channels but not the
// records, counters, pending failures or armed faults, so those carry over between init cycles.
struct State {
  bool initialised = false;
  bool initialised3d = false;
  InitRecord init{};
  ListenerRecord listener{};
  int applyCount = 0;
  Dword globalStreamVolume = 10000;
  Dword nextHandle = kFirstHandle;
  std::map<Dword, Channel> channels;
  // One pending error code per FailWhat kind, with -1 meaning none; takeFailure consumes it.
  int failNext[3] = {-1, -1, -1};
  Qword decodedBytes = 0;  // every byte BASS_ChannelGetData has handed out
  // The Nth call from now (BASS_ErrorGetCode and BASS_Apply3D aside) fails with
  // faultCode, or with faultStallMs above 0 takes that long and goes on.
  int faultCountdown = 0;
  int faultCode = 0;
  int faultStallMs = 0;
  // Counts the armed faults met since the last standin_fault_at, which returns this count and
  // resets it.
  int faultsHit = 0;
  // Holds the __func__ of the entry point that met the last fault. __func__ has static storage, so
  // the pointer stays valid.
  const char* faultEntry = "";
};

State& state() {
  static State instance;
  return instance;
}

// Kept per thread, so BASS_ErrorGetCode reports the calling thread's last code. A succeeding call
// sets it to 0 through succeed, so an earlier error does not linger.
thread_local int lastError = 0;

template <typename T>
T failWith(int code, T value) {
  lastError = code;
  return value;
}

template <typename T>
T succeed(T value) {
  lastError = 0;
  return value;
}

// True when this call is the one armed to fail (its code is then BASS's error code).
bool faultHere(const char* entry) {
  State& s = state();
  // Because of the pre-decrement, a countdown of 1 hits this very call. Once hit, the countdown
  // stays at 0, so the fault fires once.
  if (s.faultCountdown <= 0 || --s.faultCountdown > 0) return false;
  ++s.faultsHit;
  s.faultEntry = entry;
  if (s.faultStallMs > 0) {
    Sleep(static_cast<DWORD>(s.faultStallMs));
    return false;
  }
  lastError = s.faultCode;
  return true;
}

Channel* findChannel(Dword handle) {
  auto found = state().channels.find(handle);
  return found == state().channels.end() ? nullptr : &found->second;
}

// One-shot: the pending code is returned and cleared, so only the next call of that kind fails. A
// code of 0 is allowed and gives a failure that reports error 0.
bool takeFailure(FailWhat what, int* code) {
  int& pending = state().failNext[what];
  if (pending < 0) return false;
  *code = pending;
  pending = -1;
  return true;
}

// Streams hand out 32-bit float samples, so a stereo frame is 8 bytes and a mono frame 4. Every
// byte position and length here is a frame count times this.
Dword bytesPerFrame(const Channel& channel) {
  return channel.record.channels * static_cast<Dword>(sizeof(float));
}

// Picks the reported type from the first four bytes for memory, or from the name's extension for
// files, compared case-insensitively, so "song.OGG" matches ".ogg". Memory streams pass an empty
// name and files pass no bytes, so only one test applies to each. Anything unmatched gets the last
// value.
Dword ctypeFor(const std::string& name, const void* memory) {
  const unsigned char* bytes = static_cast<const unsigned char*>(memory);
  std::string head;
  if (bytes) head.assign(reinterpret_cast<const char*>(bytes), 4);
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() >= n && _stricmp(name.c_str() + name.size() - n, suffix) == 0;
  };
  if (head == "OggS" || ends(".ogg")) return 0x10002;
  if (head == "fLaC" || ends(".flac")) return 0x10900;
  if (head == "RIFF" || ends(".wav")) return 0x50003;
  return 0x10005;
}

}  // namespace

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

// The call is recorded before the failure checks, so tests see the device, rate and flags even of
// a rejected init, though not of one hit by an armed fault. A pending failNext wins over the
// already-initialised check. The 3D flag decides whether positional tempo streams can be made
// later.
STANDIN_EXPORT bass::Bool BASS_Init(int device, Dword freq, Dword flags, void*, const void*) {
  if (faultHere(__func__)) return 0;
  State& s = state();
  ++s.init.calls;
  s.init.device = device;
  s.init.freq = freq;
  s.init.flags = flags;
  int code = 0;
  if (takeFailure(kFailInit, &code)) return failWith(code, 0);
  if (s.initialised) return failWith(kErrorAlready, 0);
  s.initialised = true;
  s.initialised3d = (flags & kDeviceInit3d) != 0;
  return succeed(1);
}

// Dropping the channels uninitialises their decoders through the deleter. After a new BASS_Init,
// handles keep counting from where they stopped.
STANDIN_EXPORT bass::Bool BASS_Free() {
  State& s = state();
  if (!s.initialised) return failWith(kErrorInit, 0);
  s.channels.clear();
  s.initialised = false;
  return succeed(1);
}

STANDIN_EXPORT Dword BASS_StreamCreateFile(bass::Bool memory, const void* file, Qword offset, Qword length,
                                           Dword flags) {
  // Checks run in this order: armed fault, pending failNext, init, then a null file.
  if (faultHere(__func__)) return Dword{0};
  State& s = state();
  int code = 0;
  if (takeFailure(kFailStreamCreate, &code)) return failWith(code, Dword{0});
  if (!s.initialised) return failWith(kErrorInit, Dword{0});
  if (!file) return failWith(kErrorFileOpen, Dword{0});

  // Output is 32-bit float. The mono flag asks the decoder for one channel, while 0 keeps the
  // file's own channel count; the rate argument of 0 keeps the file's own rate.
  ma_decoder_config config = ma_decoder_config_init(ma_format_f32, (flags & kSampleMono) ? 1 : 0, 0);
  // Owned by the deleter (which uninitialises it) only once its init succeeded.
  auto decoder = std::make_unique<ma_decoder>();
  std::unique_ptr<ma_decoder, DecoderDeleter> ready;
  Channel channel;
  // For memory, offset moves the pointer and length bounds the decoder. record keeps that pointer
  // so tests can check which block was used.
  if (memory) {
    const auto* bytes = static_cast<const unsigned char*>(file) + offset;
    if (ma_decoder_init_memory(bytes, static_cast<size_t>(length), &config, decoder.get()) != MA_SUCCESS) {
      return failWith(kErrorFileForm, Dword{0});
    }
    channel.record.memory = bytes;
    channel.record.memoryLength = length;
    channel.ctype = ctypeFor("", bytes);
  } else if (flags & kUnicode) {
    const wchar_t* path = static_cast<const wchar_t*>(file);
    // The file is opened once on its own, so a file that cannot be opened gives kErrorFileOpen,
    // while one that opens but does not decode gives kErrorFileForm.
    if (std::FILE* probe = _wfopen(path, L"rb")) {
      std::fclose(probe);
    } else {
      return failWith(kErrorFileOpen, Dword{0});
    }
    if (ma_decoder_init_file_w(path, &config, decoder.get()) != MA_SUCCESS) {
      return failWith(kErrorFileForm, Dword{0});
    }
    channel.wideFilename = path;
    // The wide name is narrowed character by character only to match the extension; the wide
    // original is what GetInfo hands back.
    channel.ctype = ctypeFor(std::string(channel.wideFilename.begin(), channel.wideFilename.end()), nullptr);
  } else {
    // A narrow name is read in the process's ANSI code page, as the real library does
    // (the C library's fopen and miniaudio's file open both go through it).
    const char* path = static_cast<const char*>(file);
    if (std::FILE* probe = std::fopen(path, "rb")) {
      std::fclose(probe);
    } else {
      return failWith(kErrorFileOpen, Dword{0});
    }
    if (ma_decoder_init_file(path, &config, decoder.get()) != MA_SUCCESS) {
      return failWith(kErrorFileForm, Dword{0});
    }
    channel.filename = path;
    channel.ctype = ctypeFor(path, nullptr);
  }
  // Only now, with init succeeded, does the deleter take the decoder. An early return above frees
  // the bare allocation without uninit.
  ready.reset(decoder.release());
  ma_uint64 frames = 0;
  // frames starts at 0, so a length the decoder cannot tell leaves the stream reporting zero
  // length.
  ma_decoder_get_length_in_pcm_frames(ready.get(), &frames);
  channel.record.createFlags = flags;
  channel.record.flags = flags;
  channel.record.rate = ready->outputSampleRate;
  channel.record.channels = ready->outputChannels;
  channel.decodeOnly = (flags & kStreamDecode) != 0;
  // Example: a stereo file of 44100 frames is 44100 × 8 = 352800 bytes.
  channel.record.lengthBytes = frames * bytesPerFrame(channel);
  channel.decoder = std::move(ready);
  const Dword handle = s.nextHandle++;
  s.channels.emplace(handle, std::move(channel));
  return succeed(handle);
}

// Made for bass_fx.dll's BASS_FX_TempoCreate.
STANDIN_EXPORT Dword standin_tempo_create(Dword source, Dword flags) {
  if (faultHere(__func__)) return Dword{0};
  State& s = state();
  int code = 0;
  if (takeFailure(kFailTempoCreate, &code)) return failWith(code, Dword{0});
  Channel* sourceChannel = findChannel(source);
  if (!sourceChannel) return failWith(kErrorHandle, Dword{0});
  if (!sourceChannel->decodeOnly) return failWith(kErrorDecode, Dword{0});
  const bool positional = (flags & kSample3d) != 0;
  if (positional && (!s.initialised3d || sourceChannel->record.channels != 1)) return failWith(kErrorNo3d, Dword{0});
  Channel tempo;
  tempo.isTempo = true;
  tempo.positional = positional;
  tempo.ctype = kCtypeTempo;
  tempo.record.createFlags = flags;
  tempo.record.flags = flags;
  // Kept so BASS_StreamFree can free the source along with the tempo stream when it was created
  // with kFxFreeSource.
  tempo.record.source = source;
  tempo.record.rate = sourceChannel->record.rate;
  tempo.record.channels = sourceChannel->record.channels;
  tempo.record.lengthBytes = sourceChannel->record.lengthBytes;
  tempo.filename = sourceChannel->filename;
  tempo.wideFilename = sourceChannel->wideFilename;
  tempo.attributes = {{kAttribVolume, 1.0f}, {kAttribPan, 0.0f}, {kAttribTempo, 0.0f},
                      {kAttribTempoPitch, 0.0f}};
  const Dword handle = s.nextHandle++;
  s.channels.emplace(handle, std::move(tempo));
  return succeed(handle);
}

// The source handle is read before the first erase, because that erase destroys the channel it is
// read from. If the source was already freed, the second erase finds nothing and does nothing.
STANDIN_EXPORT bass::Bool BASS_StreamFree(Dword handle) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  const Dword source = (channel->isTempo && (channel->record.createFlags & kFxFreeSource)) ? channel->record.source : 0;
  state().channels.erase(handle);
  if (source) state().channels.erase(source);
  return succeed(1);
}

// Decode-only streams cannot play. Restart rewinds the recorded position to 0, and each call is
// counted for the tests.
STANDIN_EXPORT bass::Bool BASS_ChannelPlay(Dword handle, bass::Bool restart) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (channel->decodeOnly) return failWith(kErrorDecode, 0);
  ++channel->record.playCalls;
  if (restart) {
    ++channel->record.restartPlayCalls;
    channel->record.positionBytes = 0;
  }
  channel->record.state = kActivePlaying;
  return succeed(1);
}

// Like the real library, stopping a stream keeps its position.
STANDIN_EXPORT bass::Bool BASS_ChannelStop(Dword handle) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  channel->record.state = kActiveStopped;
  return succeed(1);
}

// Only a playing channel can pause. Pausing a paused or stopped channel fails with kErrorNoPlay
// and leaves its state as it was.
STANDIN_EXPORT bass::Bool BASS_ChannelPause(Dword handle) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (channel->record.state != kActivePlaying) return failWith(static_cast<int>(kErrorNoPlay), 0);
  channel->record.state = kActivePaused;
  return succeed(1);
}

// On a fault or an unknown handle it returns the stopped value, 0, with the error code set.
// Callers tell these cases apart from a stopped channel only through BASS_ErrorGetCode.
STANDIN_EXPORT Dword BASS_ChannelIsActive(Dword handle) {
  if (faultHere(__func__)) return Dword{kActiveStopped};
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, Dword{kActiveStopped});
  return succeed(channel->record.state);
}

namespace {

// Volume and pan are allowed on any channel. Tempo streams also accept every value in the numeric
// range from kAttribTempo to kAttribPreventClick, not only the named ones.
bool attributeAllowed(const Channel& channel, Dword attribute) {
  if (attribute == kAttribVolume || attribute == kAttribPan) return true;
  return channel.isTempo && attribute >= kAttribTempo && attribute <= kAttribPreventClick;
}

}  // namespace

STANDIN_EXPORT bass::Bool BASS_ChannelSetAttribute(Dword handle, Dword attribute, float value) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (!attributeAllowed(*channel, attribute)) return failWith(static_cast<int>(kErrorIllegalType), 0);
  channel->attributes[attribute] = value;
  return succeed(1);
}

// Fails both for an attribute not allowed on the channel and for an allowed one that has no stored
// value; *value is left untouched in either case.
STANDIN_EXPORT bass::Bool BASS_ChannelGetAttribute(Dword handle, Dword attribute, float* value) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  auto found = channel->attributes.find(attribute);
  if (!attributeAllowed(*channel, attribute) || found == channel->attributes.end()) {
    return failWith(static_cast<int>(kErrorIllegalType), 0);
  }
  *value = found->second;
  return succeed(1);
}

STANDIN_EXPORT Qword BASS_ChannelGetLength(Dword handle, Dword mode) {
  if (faultHere(__func__)) return kQwordFailure;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, kQwordFailure);
  if (mode != kPosByte) return failWith(kErrorIllegalParam, kQwordFailure);
  return succeed(channel->record.lengthBytes);
}

STANDIN_EXPORT Qword BASS_ChannelGetPosition(Dword handle, Dword mode) {
  if (faultHere(__func__)) return kQwordFailure;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, kQwordFailure);
  if (mode != kPosByte) return failWith(kErrorIllegalParam, kQwordFailure);
  return succeed(channel->record.positionBytes);
}

// A position equal to the length, the end, is accepted. The position is rounded down to a whole
// frame: with 8-byte frames, 1003 becomes frame 125, and the recorded position becomes 1000.
STANDIN_EXPORT bass::Bool BASS_ChannelSetPosition(Dword handle, Qword position, Dword mode) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (mode != kPosByte) return failWith(kErrorIllegalParam, 0);
  if (position > channel->record.lengthBytes) return failWith(kErrorPosition, 0);
  const Qword frame = position / bytesPerFrame(*channel);
  // Streams with a decoder seek it so the next GetData reads from there. A failed seek leaves the
  // recorded position unchanged.
  if (channel->decoder && ma_decoder_seek_to_pcm_frame(channel->decoder.get(), frame) != MA_SUCCESS) {
    return failWith(kErrorPosition, 0);
  }
  channel->record.positionBytes = frame * bytesPerFrame(*channel);
  return succeed(1);
}

// seconds = bytes / (rate × bytes per frame). For example, 352800 bytes of 44.1 kHz stereo float
// is 352800 / 352800 = 1 s.
STANDIN_EXPORT double BASS_ChannelBytes2Seconds(Dword handle, Qword position) {
  if (faultHere(__func__)) return -1.0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, -1.0);
  return succeed(static_cast<double>(position) / (static_cast<double>(channel->record.rate) * bytesPerFrame(*channel)));
}

// Truncates to whole frames first, so the result is frame-aligned. NaN and negative values fail,
// because !(x >= 0) is true for both. Example: 0.5 s at 44100 Hz stereo gives 22050 frames, or
// 176400 bytes.
STANDIN_EXPORT Qword BASS_ChannelSeconds2Bytes(Dword handle, double seconds) {
  if (faultHere(__func__)) return kQwordFailure;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, kQwordFailure);
  if (!(seconds >= 0.0)) return failWith(kErrorIllegalParam, kQwordFailure);
  const Qword frames = static_cast<Qword>(seconds * channel->record.rate);
  return succeed(frames * bytesPerFrame(*channel));
}

// Reads lastError without changing it, so it can be called repeatedly after one failure.
STANDIN_EXPORT int BASS_ErrorGetCode() { return lastError; }

// Only the global stream volume option is known. Its value starts at 10000 and changes through
// standin_set_global_volume.
STANDIN_EXPORT Dword BASS_GetConfig(Dword option) {
  if (faultHere(__func__)) return kDwordFailure;
  if (option != kConfigGlobalStreamVolume) return failWith(kErrorIllegalParam, kDwordFailure);
  return succeed(state().globalStreamVolume);
}

// Replaces the bits in mask with those of flags and returns the new set. createFlags keep the
// original value, so tests can see both.
STANDIN_EXPORT Dword BASS_ChannelFlags(Dword handle, Dword flags, Dword mask) {
  if (faultHere(__func__)) return kDwordFailure;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, kDwordFailure);
  channel->record.flags = (channel->record.flags & ~mask) | (flags & mask);
  return succeed(channel->record.flags);
}

// Reads as many whole frames as fit in length, leaving any remainder smaller than a frame
// unfilled. It returns the bytes written. It fails with kErrorEnded when the decoder gives
// nothing, which happens at the end of the stream or when length is below one frame.
STANDIN_EXPORT Dword BASS_ChannelGetData(Dword handle, void* buffer, Dword length) {
  if (faultHere(__func__)) return kDwordFailure;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, kDwordFailure);
  if (!channel->decodeOnly || !channel->decoder) return failWith(static_cast<int>(kErrorIllegalType), kDwordFailure);
  const Dword frameBytes = bytesPerFrame(*channel);
  ma_uint64 read = 0;
  ma_decoder_read_pcm_frames(channel->decoder.get(), buffer, length / frameBytes, &read);
  if (read == 0) return failWith(static_cast<int>(kErrorEnded), kDwordFailure);
  channel->record.positionBytes += read * frameBytes;
  // Sums over every channel and is not reset by BASS_Free, so tests can compare it before and
  // after an action.
  state().decodedBytes += read * frameBytes;
  return succeed(static_cast<Dword>(read * frameBytes));
}

// Writes the whole record, the file name pointer included, as the real library does.
STANDIN_EXPORT bass::Bool BASS_ChannelGetInfo(Dword handle, bass::ChannelInfo* info) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  info->freq = channel->record.rate;
  info->chans = channel->record.channels;
  info->flags = channel->record.flags;
  info->ctype = channel->ctype;
  // Fields with no value to report are written as 0, so the caller never sees leftover contents.
  info->origres = 0;
  info->plugin = 0;
  info->sample = 0;
  // With BASS_UNICODE the library hands back the wide name it was given.
  info->filename = !channel->wideFilename.empty() ? reinterpret_cast<const char*>(channel->wideFilename.c_str())
                   : channel->filename.empty()    ? nullptr
                                                  : channel->filename.c_str();
  return succeed(1);
}

// Records only the position; the velocity and orientation arguments are ignored. Only positional
// tempo streams accept the call, and others get kErrorNo3d.
STANDIN_EXPORT bass::Bool BASS_ChannelSet3DPosition(Dword handle, const Vector3* position, const Vector3*,
                                                    const Vector3*) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (!channel->positional) return failWith(kErrorNo3d, 0);
  // A null position leaves any earlier position and its flag as they were.
  if (position) {
    channel->record.hasPosition3d = 1;
    channel->record.position3d = *position;
  }
  return succeed(1);
}

// Stores every argument as given, with no range checks.
STANDIN_EXPORT bass::Bool BASS_ChannelSet3DAttributes(Dword handle, int mode, float minDistance, float maxDistance,
                                                      int insideAngle, int outsideAngle, float outsideVolume) {
  if (faultHere(__func__)) return 0;
  Channel* channel = findChannel(handle);
  if (!channel) return failWith(kErrorHandle, 0);
  if (!channel->positional) return failWith(kErrorNo3d, 0);
  ChannelRecord& r = channel->record;
  r.hasAttributes3d = 1;
  r.mode3d = mode;
  r.minDistance = minDistance;
  r.maxDistance = maxDistance;
  r.insideAngle = insideAngle;
  r.outsideAngle = outsideAngle;
  r.outsideVolume = outsideVolume;
  return succeed(1);
}

// A null vector keeps its earlier value, while velocityGiven records only whether this latest call
// passed one.
STANDIN_EXPORT bass::Bool BASS_Set3DPosition(const Vector3* position, const Vector3* velocity, const Vector3* front,
                                             const Vector3* top) {
  if (faultHere(__func__)) return 0;
  ListenerRecord& listener = state().listener;
  listener.set = 1;
  if (position) listener.position = *position;
  if (front) listener.front = *front;
  if (top) listener.top = *top;
  listener.velocityGiven = velocity != nullptr;
  return succeed(1);
}

// Only counts calls: it has no failure path, does not advance an armed fault and leaves lastError
// alone.
STANDIN_EXPORT void BASS_Apply3D() { ++state().applyCount; }

// --- Test hooks -------------------------------------------------------------------

// Makes the next call of the given kind fail with the code (0 included).
STANDIN_EXPORT void standin_fail_next(int what, int code) {
  // Out-of-range kinds are ignored. A negative code clears the pending failure, since takeFailure
  // treats any negative value as none.
  if (what >= 0 && what < 3) state().failNext[what] = code;
}

// Arms the fault: the nth call from now fails with code (stallMs 0) or stalls for stallMs;
// n 0 disarms. Returns how many armed faults were met since the previous arming.
STANDIN_EXPORT int standin_fault_at(int nth, int code, int stallMs) {
  State& s = state();
  // Reading and resetting faultsHit at each arming lets a test check that its fault was met before
  // it arms the next one.
  const int hit = s.faultsHit;
  s.faultCountdown = nth;
  s.faultCode = code;
  s.faultStallMs = stallMs;
  s.faultsHit = 0;
  return hit;
}

// The entry point the last armed fault met ("" before any).
STANDIN_EXPORT const char* standin_fault_entry() { return state().faultEntry; }

STANDIN_EXPORT Qword standin_decoded_bytes() { return state().decodedBytes; }

STANDIN_EXPORT int standin_channel_count() { return static_cast<int>(state().channels.size()); }

// Copies the record out and returns 1. For an unknown handle it returns 0 and leaves *out alone.
STANDIN_EXPORT int standin_channel_record(Dword handle, ChannelRecord* out) {
  Channel* channel = findChannel(handle);
  if (!channel) return 0;
  *out = channel->record;
  return 1;
}

// The handle of the n-th live channel (in creation order), or 0.
STANDIN_EXPORT Dword standin_channel_at(int index) {
  // The map is ordered by handle, and each creation takes a larger handle, so walking the map
  // gives creation order. A negative index never counts down to 0, so it gives 0.
  for (const auto& [handle, channel] : state().channels) {
    if (index-- == 0) return handle;
  }
  return 0;
}

STANDIN_EXPORT void standin_listener(ListenerRecord* out) { *out = state().listener; }
STANDIN_EXPORT int standin_apply_count() { return state().applyCount; }
STANDIN_EXPORT void standin_init_record(InitRecord* out) { *out = state().init; }
// Takes effect on the next BASS_GetConfig, the only reader of this value.
STANDIN_EXPORT void standin_set_global_volume(Dword volume) { state().globalStreamVolume = volume; }
