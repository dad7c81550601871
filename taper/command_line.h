#pragma once
// The recorder's command line, the names of the files beside the output, and the
// failures the game reads back as an exit code and a fixed sentence in the error file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taper {

struct Arguments {
  bool gameMode = false;
  std::wstring outputPath;
  std::wstring stopPath;
  bool voice = false;
};

// argv[0] is the program path. Empty when fewer than three arguments follow it.
std::optional<Arguments> parseArguments(const std::vector<std::wstring>& argv);

inline std::wstring errorPath(const Arguments& a) { return a.outputPath + L".err"; }
inline std::wstring markerPath(const Arguments& a) { return a.outputPath + L".ok"; }
inline std::wstring markerTempPath(const Arguments& a) { return a.outputPath + L".ok.tmp"; }
inline std::string_view markerText(const Arguments& a) { return a.voice ? "voice-v1" : "playback-v1"; }

// The voice block of the game with this process id.
std::wstring voiceBlockName(unsigned long parentId);

enum ExitCode : int {
  kExitFinished = 0,
  kExitBadCommandLine = 1,
  kExitFailed = 2,
  kExitGameOnlyImpossible = 3,
};

struct Failure {
  const char* message;
  int exitCode;
};

inline constexpr Failure kSoundSystemFailed{"the sound system would not start", kExitFailed};
inline constexpr Failure kVoiceUnavailable{
    "the transmitted voice recorder is unavailable. Update the game and its voice library together", kExitFailed};
inline constexpr Failure kGameNotFound{"the game could not be found", kExitGameOnlyImpossible};
inline constexpr Failure kGameOnlyUnavailable{
    "this copy of Windows can't record only the game. Choose everything you hear instead", kExitGameOnlyImpossible};
inline constexpr Failure kEverythingFailed{"the computer's sound output could not be recorded", kExitFailed};
inline constexpr Failure kRecordingNotStarted{"the recording could not start", kExitFailed};
inline constexpr Failure kFileNotMade{"the recording file could not be made", kExitFailed};
// An unexpected failure (such as running out of memory) once the recording had started.
inline constexpr Failure kRecordingBroke{"the recording stopped because of an error", kExitFailed};
// Failures while recording; the WAV header then counts what the file really holds.
inline constexpr Failure kFileNotWritten{
    "the recording stopped because its file could not be written. The disk may be full", kExitFailed};
inline constexpr Failure kDeviceLost{"the recording stopped because the sound device went away", kExitFailed};
inline constexpr Failure kStopFileStuck{"the recording was saved, but its stop file could not be deleted",
                                        kExitFailed};

}  // namespace taper
