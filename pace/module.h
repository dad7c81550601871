#pragma once
// The state of qv_pace (one per process) and what each export does. Everything runs on
// the game's thread; BASS plays on threads of its own that touch none of this.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bass_api.h"
#include "mix_math.h"
#include "reverb.h"
#include "stream_table.h"

namespace pace {

// Error codes of ht_last_error (positive values are BASS's own).
enum ErrorCode : int {
  kNoError = 0,
  kErrorLibraryMissing = -1,
  kErrorEntryPointMissing = -2,
  kErrorNotReady = -3,
  kErrorPathHandOff = -4,
  kErrorNoMix = -5,
  kErrorOutputFile = -6,
  kErrorSourceStream = -10,
  kErrorTempoStream = -11,
  kErrorOutOfMemory = -12,
  kErrorMemoryTooShort = -13,
};

inline constexpr const char* kPathHandOffFile = "qv_pace_path.tmp";
inline constexpr const char* kTagHandOffFile = "qv_pace_tag.tmp";

struct MixSource {
  bool fromMemory = false;  // false: the path in the hand-off file
  const void* bytes = nullptr;
  int size = 0;
};

class Module {
public:
  int init();
  void shutdown();
  bool ready() const { return ready_; }
  int lastError() const { return lastError_; }
  // The Windows error behind the last failed save's -6; 0 when that save failed otherwise.
  std::uint32_t lastSaveSystemError() const { return saveSystemError_; }

  int load(bool positional);
  int loadMemory(const void* bytes, int size, bool positional);
  void free(int handle);
  void play(int handle, int loop);
  void pause(int handle);
  void stop(int handle);
  void restart(int handle);
  void seek(int handle, int ms);
  int positionMs(int handle);
  int lengthMs(int handle);
  int isPlaying(int handle);
  void setAttribute(int handle, bass::Dword attribute, float value);
  // The attribute times scale, truncated; invalidValue for an invalid handle.
  int scaledAttribute(int handle, bass::Dword attribute, double scale, int invalidValue);
  void setStretch(int handle, int sequenceMs, int seekWindowMs, int overlapMs, int filterLength);
  void setPosition(int handle, float x, float y, float z);
  void setRange(int handle, float minDistance, float maxDistance);
  void setListener(float x, float y, float z, float yaw);
  void apply3d();
  int globalVolume();

  int mixBegin(int ms);
  int mixAdd(const MixSource& source, const Placement& placement);
  int mixPeak() const;
  int mixSave(int gainPerMille);
  void mixFree();
  int mixReverb(const ReverbSettings& settings);

private:
  int fail(int code) {
    lastError_ = code;
    return 0;
  }
  int failSave(std::uint32_t systemError);
  int loadStream(const void* bytes, int size, const std::string* path, void* memoryCopy, bool positional);
  bass::Handle createFileStream(const std::string& path, bass::Dword flags);
  void releaseStreams(StreamRecord& record);

  struct FreeDeleter {
    void operator()(float* samples) const { std::free(samples); }
  };

  bool ready_ = false;
  int lastError_ = kNoError;
  std::uint32_t saveSystemError_ = 0;
  bass::Api api_{};
  // Emptied without BASS calls when the library is unloaded (the destructor only
  // forgets the records).
  StreamTable streams_;
  std::unique_ptr<float[], FreeDeleter> mix_;
  std::int64_t mixFrames_ = 0;
};

Module& module();

}  // namespace pace
