#pragma once
// The Win32 and WASAPI side of the capture loop and of the files beside the recording.

#include <windows.h>
#include <audioclient.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture_source.h"
#include "common/unique_handle.h"
#include "wav_writer.h"

namespace taper {

CaptureFormat describeWaveFormat(const WAVEFORMATEX& format);

// An IAudioCaptureClient behind the loop's interface; the wait is the capture event (up
// to 100 ms) when there is one, a 10-ms sleep otherwise.
class WasapiCaptureSource : public CaptureSource {
 public:
  struct Stream {
    IAudioCaptureClient* client = nullptr;
    CaptureFormat format;
    HANDLE event = nullptr;
    // Raised when the stream should be opened again on another device; may be null.
    std::atomic<bool>* deviceChanged = nullptr;
  };
  // reopen opens and starts a stream again after the device was lost, or returns nothing.
  explicit WasapiCaptureSource(Stream stream, std::function<std::optional<Stream>()> reopen = {})
      : stream_(stream), reopen_(std::move(reopen)) {}
  CaptureFormat format() const override { return stream_.format; }
  void wait() override;
  SourceCall nextPacketSize(std::uint32_t& frames) override;
  SourceCall getBuffer(CapturePacket& packet) override;
  void releaseBuffer(std::uint32_t frames) override;
  bool reopen() override;

 private:
  Stream stream_;
  std::function<std::optional<Stream>()> reopen_;
};

// The performance counter, the tick count, the stop file and the game's process.
class Win32Clock : public RecorderClock {
 public:
  explicit Win32Clock(std::wstring stopPath) : stopPath_(std::move(stopPath)) {}
  // From now on the stop test also asks whether this process has ended; may be null.
  void watchGame(HANDLE game) { game_ = game; }
  std::optional<std::int64_t> counterFrequency() override;
  std::optional<std::int64_t> counterNow() override;
  std::uint64_t tickMs() override { return GetTickCount64(); }
  void sleepMs(std::uint32_t ms) override { Sleep(ms); }
  bool stopRequested() override;

 private:
  std::wstring stopPath_;
  HANDLE game_ = nullptr;
};

// The WAV file: written as raw bytes, readable and removable by others while recording.
class FileWavSink : public WavSink {
 public:
  bool create(const std::wstring& path);
  std::size_t append(const void* bytes, std::size_t size) override;
  bool rewriteHeader(const std::uint8_t* header, std::size_t size) override;

 private:
  qv::UniqueHandle file_;
};

// One WriteFile call. The shipped program links file_write.cpp, WriteFile itself; the
// test build links a copy whose disk fills past a byte count, so that a full disk runs
// through the real program under Wine.
BOOL writeFileOnce(HANDLE file, const void* bytes, DWORD size, DWORD* written);

// Creates or truncates path and writes bytes; false when the file could not be created.
bool writeWholeFile(const std::wstring& path, std::string_view bytes);

// The parent's process id from a process snapshot; 0 when not found.
DWORD findParentProcessId();

}  // namespace taper
