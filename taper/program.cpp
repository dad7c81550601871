/*
 * Connects the recorder to Windows: runRecorder parses the command line, builds a Win32System and
 * hands it to runRecording. Win32System supplies the COM apartment, the parent process taken as
 * the game, the shared voice block, the capture stream and the file operations. WasapiStream owns
 * the opened capture, its event and capture client, and forwards each loop call to a
 * WasapiCaptureSource. Outside game mode that source can reopen the stream on the current default
 * device through openAgain.
 */
#include "program.h"

#include <windows.h>
#include <audioclient.h>

#include <memory>
#include <optional>

#include "capture_open.h"
#include "com_apartment.h"
#include "command_line.h"
#include "common/unique_handle.h"
#include "platform.h"
#include "recording.h"
#include "voice_block.h"

namespace taper {

namespace {

struct VoiceMapping {
  qv::UniqueHandle mapping;
  qv::UniqueMappedView view;
  std::optional<VoiceBlock> block;

  // The block is named after the game's process id; a view whose magic does not match is unmapped
  // and open fails, so block holds a value only for a recognised block.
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
  // Marks an opened block inactive when the mapping goes away.
  ~VoiceMapping() {
    if (block) block->setActive(false);
  }
};

// The capture client, its event and the opened stream behind the capture loop's
// interface. Recording everything follows the default device: when it goes away or
// changes, the stream is opened again on the new one, if it runs at the file's rate.
class WasapiStream final : public CaptureStream {
 public:
  // source_ is declared after capture_, event_ and captureClient_, so their get() calls here see
  // the objects already moved in. Game mode passes no reopen function, so reopen() then returns
  // false and a lost device ends the recording.
  WasapiStream(std::unique_ptr<OpenedCapture> capture, qv::UniqueHandle event,
               qv::ComPtr<IAudioCaptureClient> captureClient, bool gameMode, DWORD parentId)
      : capture_(std::move(capture)),
        event_(std::move(event)),
        captureClient_(std::move(captureClient)),
        parentId_(parentId),
        source_({captureClient_.get(), describeWaveFormat(capture_->format()), event_.get(),
                 capture_->defaultChanged.get()},
                gameMode ? std::function<std::optional<WasapiCaptureSource::Stream>()>{}
                         : [this] { return openAgain(); }) {}
  // The reopen lambda captures this, so a copy would reopen through the original object.
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  bool start() override { return SUCCEEDED(capture_->client->Start()); }
  void stop() override { capture_->client->Stop(); }
  CaptureFormat format() const override { return source_.format(); }
  void wait() override { source_.wait(); }
  SourceCall nextPacketSize(std::uint32_t& frames) override { return source_.nextPacketSize(frames); }
  SourceCall getBuffer(CapturePacket& packet) override { return source_.getBuffer(packet); }
  void releaseBuffer(std::uint32_t frames) override { source_.releaseBuffer(frames); }
  bool reopen() override { return source_.reopen(); }

 private:
  // The old client is stopped first, and capture_ and captureClient_ are replaced only after the
  // fresh client starts, so any failure returns nothing and leaves the old members in place. An
  // event-driven stream is refused because the returned Stream carries no event and waits by
  // polling.
  std::optional<WasapiCaptureSource::Stream> openAgain() {
    capture_->client->Stop();
    auto fresh = std::make_unique<OpenedCapture>();
    if (openCapture(false, parentId_, *fresh) || fresh->eventDriven) return std::nullopt;
    const CaptureFormat freshFormat = describeWaveFormat(fresh->format());
    // The file's sample rate is fixed, so a device at another rate cannot continue it.
    if (freshFormat.sampleRate != source_.format().sampleRate) return std::nullopt;
    qv::ComPtr<IAudioCaptureClient> freshClient;
    if (FAILED(fresh->client->GetService(__uuidof(IAudioCaptureClient), freshClient.putVoid()))) return std::nullopt;
    if (FAILED(fresh->client->Start())) return std::nullopt;
    captureClient_ = std::move(freshClient);
    capture_ = std::move(fresh);
    return WasapiCaptureSource::Stream{captureClient_.get(), freshFormat, nullptr, capture_->defaultChanged.get()};
  }

  std::unique_ptr<OpenedCapture> capture_;
  qv::UniqueHandle event_;
  qv::ComPtr<IAudioCaptureClient> captureClient_;
  DWORD parentId_;
  WasapiCaptureSource source_;
};

// COM, the game's process, the voice block, the capture and the files, as Windows has them.
class Win32System final : public RecorderSystem {
 public:
  explicit Win32System(const Arguments& arguments) : clock_(arguments.stopPath) {}

  bool enterSoundSystem() override { return SUCCEEDED(com_.emplace().result); }

  std::uint32_t findGame() override {
    const DWORD parentId = findParentProcessId();
    // With no parent found the handle is null, and watchGame(null) leaves the stop test to the
    // stop file alone.
    parent_.reset(parentId ? OpenProcess(SYNCHRONIZE, FALSE, parentId) : nullptr);
    clock_.watchGame(parent_.get());
    return parentId;
  }

  VoiceBlock* openVoiceBlock(std::uint32_t gameId) override {
    return voice_.open(gameId) ? &*voice_.block : nullptr;
  }

  const Failure* openCapture(bool gameMode, std::uint32_t gameId, std::unique_ptr<CaptureStream>& stream) override {
    auto capture = std::make_unique<OpenedCapture>();
    if (const Failure* failure = taper::openCapture(gameMode, gameId, *capture)) return failure;
    qv::UniqueHandle event;
    // An auto-reset event: each signal wakes one wait, then clears.
    if (capture->eventDriven) {
      event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      if (!event || FAILED(capture->client->SetEventHandle(event.get())))
        return gameMode ? &kGameOnlyUnavailable : &kEverythingFailed;
    }
    qv::ComPtr<IAudioCaptureClient> captureClient;
    if (FAILED(capture->client->GetService(__uuidof(IAudioCaptureClient), captureClient.putVoid())))
      return &kRecordingNotStarted;
    stream = std::make_unique<WasapiStream>(std::move(capture), std::move(event), std::move(captureClient), gameMode,
                                            gameId);
    return nullptr;
  }

  std::unique_ptr<WavSink> createFile(const std::wstring& path) override {
    auto file = std::make_unique<FileWavSink>();
    if (!file->create(path)) return nullptr;
    return file;
  }

  bool writeWholeFile(const std::wstring& path, std::string_view bytes) override {
    return taper::writeWholeFile(path, bytes);
  }

  bool replaceFile(const std::wstring& from, const std::wstring& to) override {
    // Write-through makes the call return only after the move has reached the disk.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  }

  Deletion deleteFile(const std::wstring& path) override {
    if (DeleteFileW(path.c_str())) return Deletion::Deleted;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Deletion::Absent;
    // A failed delete of a directory is reported apart from other refusals.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Deletion::Directory;
    return Deletion::Refused;
  }

  RecorderClock& clock() override { return clock_; }

 private:
  // Left last: every COM pointer of the recording is released before the apartment.
  std::optional<ComApartment> com_;
  qv::UniqueHandle parent_;
  VoiceMapping voice_;
  Win32Clock clock_;
};

}  // namespace

int runRecorder(const std::vector<std::wstring>& argv) {
  const std::optional<Arguments> arguments = parseArguments(argv);
  // A bad command line is reported before any system resource is acquired.
  if (!arguments) return kExitBadCommandLine;
  try {
    Win32System system(*arguments);
    return runRecording(*arguments, system);
  } catch (...) {
  }
  return kExitFailed;
}

}  // namespace taper
