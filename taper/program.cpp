#include "program.h"

#include <windows.h>
#include <audioclient.h>

#include <functional>
#include <memory>
#include <optional>

#include "capture_open.h"
#include "com_apartment.h"
#include "command_line.h"
#include "common/unique_handle.h"
#include "common/utf16.h"
#include "platform.h"
#include "recorder.h"
#include "voice_block.h"

namespace taper {

namespace {

struct VoiceMapping {
  qv::UniqueHandle mapping;
  qv::UniqueMappedView view;
  std::optional<VoiceBlock> block;

  bool open(DWORD parentId) {
    mapping.reset(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, voiceBlockName(parentId).c_str()));
    if (!mapping) return false;
    view.reset(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, kVoiceBlockBytes));
    if (!view) return false;
    block.emplace(view.get());
    if (block->magicMatches()) return true;
    block.reset();
    view.reset();
    return false;
  }
  ~VoiceMapping() {
    if (block) block->setActive(false);
  }
};

constexpr int kStopFileDeleteTries = 5;
constexpr DWORD kStopFileRetryMs = 20;

// The stop file's disappearance tells the game that the recorder is done with the WAV
// file. Another program (a virus scanner, the game itself) may hold it open for a moment,
// so a refused delete is tried again, briefly. True when nothing is left at the path.
bool deleteStopFile(const Arguments& arguments) {
  for (int attempt = 0;; ++attempt) {
    if (DeleteFileW(arguments.stopPath.c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    // A directory there ends the recording too, but is the game's to remove.
    const DWORD attributes = GetFileAttributesW(arguments.stopPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    if (attempt + 1 >= kStopFileDeleteTries) return false;
    Sleep(kStopFileRetryMs);
  }
}

// The error file holds the sentence alone: UTF-8, no byte-order mark, no line break. A
// game that already wrote its stop file waits for it to go: it goes with every failure.
int fail(const Arguments& arguments, const Failure& failure) {
  writeWholeFile(errorPath(arguments), failure.message);
  deleteStopFile(arguments);
  return failure.exitCode;
}

// The marker goes through a temporary name so that the game never reads it half-written.
void writeStartedMarker(const Arguments& arguments) {
  const std::wstring temp = markerTempPath(arguments);
  if (!writeWholeFile(temp, markerText(arguments))) return;
  MoveFileExW(temp.c_str(), markerPath(arguments).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// What an unexpected failure must still finish: it outlives the attempt, which may be
// unwinding when the failure is reported.
struct Progress {
  FileWavSink file;
  std::optional<WavWriter> writer;
  bool started = false;
};

int record(const Arguments& arguments, Progress& progress);

}  // namespace

int runRecorder(const std::vector<std::wstring>& argv) {
  const std::optional<Arguments> parsed = parseArguments(argv);
  if (!parsed) return kExitBadCommandLine;
  const Arguments& arguments = *parsed;

  // Stale answers of an earlier run go before any new failure can be reported.
  DeleteFileW(errorPath(arguments).c_str());
  DeleteFileW(markerPath(arguments).c_str());

  Progress progress;
  try {
    return record(arguments, progress);
  } catch (...) {
  }
  // An unexpected failure ends like any reported one, and leaves the game nothing to wait
  // for: the frames written so far are counted in the header, the message is in the error
  // file, and the stop file goes, as at a normal end.
  try {
    if (progress.writer) progress.writer->refreshHeader();
    progress.file.close();
    fail(arguments, progress.started ? kRecordingBroke : kRecordingNotStarted);
  } catch (...) {
  }
  return kExitFailed;
}

namespace {

int record(const Arguments& arguments, Progress& progress) {
  ComApartment com;
  if (FAILED(com.result)) return fail(arguments, kSoundSystemFailed);

  const DWORD parentId = findParentProcessId();
  qv::UniqueHandle parent(parentId ? OpenProcess(SYNCHRONIZE, FALSE, parentId) : nullptr);

  VoiceMapping voice;
  if (arguments.voice && !voice.open(parentId)) return fail(arguments, kVoiceUnavailable);

  auto capture = std::make_unique<OpenedCapture>();
  if (const Failure* failure = openCapture(arguments.gameMode, parentId, *capture))
    return fail(arguments, *failure);
  qv::UniqueHandle captureEvent;
  if (capture->eventDriven) {
    captureEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent || FAILED(capture->client->SetEventHandle(captureEvent.get())))
      return fail(arguments, arguments.gameMode ? kGameOnlyUnavailable : kEverythingFailed);
  }

  qv::ComPtr<IAudioCaptureClient> captureClient;
  if (FAILED(capture->client->GetService(__uuidof(IAudioCaptureClient), captureClient.putVoid())))
    return fail(arguments, kRecordingNotStarted);

  const CaptureFormat format = describeWaveFormat(capture->format());
  FileWavSink& file = progress.file;
  if (!file.create(arguments.outputPath)) return fail(arguments, kFileNotMade);
  WavWriter& writer = progress.writer.emplace(file, format.sampleRate);

  // Recording everything follows the default device: when it goes away or changes, the
  // stream is opened again on the new one, if it runs at the file's rate.
  auto reopen = [&]() -> std::optional<WasapiCaptureSource::Stream> {
    capture->client->Stop();
    auto fresh = std::make_unique<OpenedCapture>();
    if (openCapture(false, parentId, *fresh) || fresh->eventDriven) return std::nullopt;
    const CaptureFormat freshFormat = describeWaveFormat(fresh->format());
    if (freshFormat.sampleRate != format.sampleRate) return std::nullopt;
    qv::ComPtr<IAudioCaptureClient> freshClient;
    if (FAILED(fresh->client->GetService(__uuidof(IAudioCaptureClient), freshClient.putVoid()))) return std::nullopt;
    if (FAILED(fresh->client->Start())) return std::nullopt;
    captureClient = std::move(freshClient);
    capture = std::move(fresh);
    return WasapiCaptureSource::Stream{captureClient.get(), freshFormat, nullptr, capture->defaultChanged.get()};
  };
  WasapiCaptureSource source({captureClient.get(), format, captureEvent.get(), capture->defaultChanged.get()},
                             arguments.gameMode ? std::function<std::optional<WasapiCaptureSource::Stream>()>{}
                                                : std::function<std::optional<WasapiCaptureSource::Stream>()>{reopen});
  Win32Clock clock(arguments.stopPath, parent.get());
  Recorder recorder(source, clock, writer, voice.block ? &*voice.block : nullptr);
  recorder.begin();

  if (FAILED(capture->client->Start())) {
    recorder.abandon();
    progress.writer.reset();
    file.close();
    return fail(arguments, kRecordingNotStarted);
  }
  progress.started = true;
  writeStartedMarker(arguments);

  const StopReason reason = recorder.run();

  capture->client->Stop();
  recorder.finish();
  const bool written = !writer.failed();
  progress.writer.reset();
  file.close();
  if (!written) return fail(arguments, kFileNotWritten);
  if (reason == StopReason::DeviceLost) return fail(arguments, kDeviceLost);
  if (!deleteStopFile(arguments)) {
    writeWholeFile(errorPath(arguments), kStopFileStuck.message);
    return kStopFileStuck.exitCode;
  }
  return kExitFinished;
}

}  // namespace

}  // namespace taper
