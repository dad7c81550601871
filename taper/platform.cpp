#include "platform.h"

#include <tlhelp32.h>

#include <cstring>

namespace taper {

namespace {

constexpr DWORD kCaptureEventWaitMs = 100;
constexpr DWORD kPollSleepMs = 10;

}  // namespace

CaptureFormat describeWaveFormat(const WAVEFORMATEX& format) {
  const std::uint8_t* subFormat = nullptr;
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22)
    subFormat = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat);
  return describeFormat(format.wFormatTag, format.nChannels, format.nSamplesPerSec, format.wBitsPerSample, subFormat);
}

void WasapiCaptureSource::wait() {
  if (stream_.event)
    WaitForSingleObject(stream_.event, kCaptureEventWaitMs);
  else
    Sleep(kPollSleepMs);
}

namespace {

SourceCall callResult(HRESULT hr) {
  if (SUCCEEDED(hr)) return SourceCall::Ok;
  // The endpoint was removed, disabled or reconfigured, or the audio service stopped
  // under it: the stream never recovers, and every later call fails the same way.
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return SourceCall::DeviceLost;
  return SourceCall::Failed;
}

}  // namespace

SourceCall WasapiCaptureSource::nextPacketSize(std::uint32_t& frames) {
  if (stream_.deviceChanged && stream_.deviceChanged->exchange(false)) return SourceCall::DeviceLost;
  UINT32 size = 0;
  const SourceCall call = callResult(stream_.client->GetNextPacketSize(&size));
  if (call == SourceCall::Ok) frames = size;
  return call;
}

SourceCall WasapiCaptureSource::getBuffer(CapturePacket& packet) {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 devicePosition = 0, counterPosition = 0;
  const SourceCall call =
      callResult(stream_.client->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition));
  if (call != SourceCall::Ok) return call;
  packet.data = data;
  packet.frames = frames;
  packet.flags = flags;
  packet.devicePosition = devicePosition;
  packet.counterPosition = counterPosition;
  return call;
}

void WasapiCaptureSource::releaseBuffer(std::uint32_t frames) { stream_.client->ReleaseBuffer(frames); }

bool WasapiCaptureSource::reopen() {
  if (!reopen_) return false;
  const std::optional<Stream> stream = reopen_();
  if (!stream) return false;
  stream_ = *stream;
  return true;
}

std::optional<std::int64_t> Win32Clock::counterFrequency() {
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency)) return std::nullopt;
  return frequency.QuadPart;
}

std::optional<std::int64_t> Win32Clock::counterNow() {
  LARGE_INTEGER now{};
  if (!QueryPerformanceCounter(&now)) return std::nullopt;
  return now.QuadPart;
}

bool Win32Clock::stopRequested() {
  // A file or a directory at the stop path both count.
  if (GetFileAttributesW(stopPath_.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return game_ && WaitForSingleObject(game_, 0) == WAIT_OBJECT_0;
}

namespace {

HANDLE createForWriting(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns how many bytes reached the file.
std::size_t writeAll(HANDLE file, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!writeFileOnce(file, at + done, chunk, &written) || written == 0) break;
    done += written;
  }
  return done;
}

}  // namespace

bool FileWavSink::create(const std::wstring& path) {
  file_.reset(createForWriting(path));
  return file_.valid();
}

std::size_t FileWavSink::append(const void* bytes, std::size_t size) { return writeAll(file_.get(), bytes, size); }

// Writes go straight to the system (no buffer of ours), so after this rewrite a killed
// recorder leaves a file whose header counts every frame written so far; no flush to
// disk is forced, since that could stall the loop behind a busy disk.
bool FileWavSink::rewriteHeader(const std::uint8_t* header, std::size_t size) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file_.get(), zero, nullptr, FILE_BEGIN)) return false;
  const bool written = writeAll(file_.get(), header, size) == size;
  // Back to the end even after a failed write, so later frames never land on the header.
  return SetFilePointerEx(file_.get(), zero, nullptr, FILE_END) && written;
}

bool writeWholeFile(const std::wstring& path, std::string_view bytes) {
  qv::UniqueHandle file(createForWriting(path));
  if (!file) return false;
  return writeAll(file.get(), bytes.data(), bytes.size()) == bytes.size();
}

DWORD findParentProcessId() {
  qv::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return 0;
}

}  // namespace taper
