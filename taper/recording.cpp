#include "recording.h"

#include <optional>

#include "recorder.h"

namespace taper {

namespace {

constexpr int kDeleteTries = 5;
constexpr std::uint32_t kDeleteRetryMs = 20;

// Another program (a virus scanner, the game itself) may hold a file open for a moment,
// so a refused delete is tried again, briefly. True when no file is left at the path.
bool deleteFile(RecorderSystem& system, const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    if (system.deleteFile(path) != Deletion::Refused) return true;
    if (attempt + 1 >= kDeleteTries) return false;
    system.clock().sleepMs(kDeleteRetryMs);
  }
}

// The error file holds the sentence alone: UTF-8, no byte-order mark, no line break. A
// game that already wrote its stop file waits for it to go: it goes with every failure.
int fail(const Arguments& arguments, RecorderSystem& system, const Failure& failure) {
  system.writeWholeFile(errorPath(arguments), failure.message);
  deleteFile(system, arguments.stopPath);
  return failure.exitCode;
}

// The marker goes through a temporary name so that the game never reads it half-written.
void writeStartedMarker(const Arguments& arguments, RecorderSystem& system) {
  const std::wstring temp = markerTempPath(arguments);
  if (!system.writeWholeFile(temp, markerText(arguments))) return;
  system.replaceFile(temp, markerPath(arguments));
}

// What an unexpected failure must still finish: it outlives the attempt, which may be
// unwinding when the failure is reported. The writer goes before the file it writes.
struct Progress {
  std::unique_ptr<WavSink> file;
  std::optional<WavWriter> writer;
  bool started = false;

  void close() {
    writer.reset();
    file.reset();
  }
};

int record(const Arguments& arguments, RecorderSystem& system, Progress& progress) {
  if (!system.enterSoundSystem()) return fail(arguments, system, kSoundSystemFailed);
  const std::uint32_t gameId = system.findGame();

  VoiceBlock* voice = nullptr;
  if (arguments.voice && !(voice = system.openVoiceBlock(gameId))) return fail(arguments, system, kVoiceUnavailable);

  std::unique_ptr<CaptureStream> stream;
  if (const Failure* failure = system.openCapture(arguments.gameMode, gameId, stream))
    return fail(arguments, system, *failure);

  progress.file = system.createFile(arguments.outputPath);
  if (!progress.file) return fail(arguments, system, kFileNotMade);
  WavWriter& writer = progress.writer.emplace(*progress.file, stream->format().sampleRate);
  // Not even the header fits: nothing was recorded, so nothing is said to have broken.
  if (writer.failed()) {
    progress.close();
    return fail(arguments, system, kFileNotMade);
  }

  Recorder recorder(*stream, system.clock(), writer, voice);
  if (!recorder.begin() || !stream->start()) {
    recorder.abandon();
    progress.close();
    return fail(arguments, system, kRecordingNotStarted);
  }
  progress.started = true;
  writeStartedMarker(arguments, system);

  const StopReason reason = recorder.run();

  stream->stop();
  recorder.finish();
  const bool written = !writer.failed();
  progress.close();
  if (!written) return fail(arguments, system, kFileNotWritten);
  if (reason == StopReason::DeviceLost) return fail(arguments, system, kDeviceLost);
  if (!deleteFile(system, arguments.stopPath)) {
    system.writeWholeFile(errorPath(arguments), kStopFileStuck.message);
    return kStopFileStuck.exitCode;
  }
  return kExitFinished;
}

}  // namespace

int runRecording(const Arguments& arguments, RecorderSystem& system) {
  Progress progress;
  try {
    // Stale answers of an earlier run go before any new failure can be reported: an old
    // error file beside a good recording would tell the game it failed.
    deleteFile(system, errorPath(arguments));
    deleteFile(system, markerPath(arguments));
    return record(arguments, system, progress);
  } catch (...) {
  }
  // An unexpected failure ends like any reported one, and leaves the game nothing to wait
  // for: the frames written so far are counted in the header, the message is in the error
  // file, and the stop file goes, as at a normal end.
  try {
    if (progress.writer) progress.writer->refreshHeader();
    progress.close();
    // Failed before the marker: a stale one must not say this recording started.
    if (!progress.started) deleteFile(system, markerPath(arguments));
    fail(arguments, system, progress.started ? kRecordingBroke : kRecordingNotStarted);
  } catch (...) {
  }
  return kExitFailed;
}

}  // namespace taper
