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
  if (event_)
    WaitForSingleObject(event_, kCaptureEventWaitMs);
  else
    Sleep(kPollSleepMs);
}

bool WasapiCaptureSource::nextPacketSize(std::uint32_t& frames) {
  UINT32 size = 0;
  if (FAILED(client_->GetNextPacketSize(&size))) return false;
  frames = size;
  return true;
}

bool WasapiCaptureSource::getBuffer(CapturePacket& packet) {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 devicePosition = 0, counterPosition = 0;
  if (FAILED(client_->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition))) return false;
  packet.data = data;
  packet.frames = frames;
  packet.flags = flags;
  packet.devicePosition = devicePosition;
  packet.counterPosition = counterPosition;
  return true;
}

void WasapiCaptureSource::releaseBuffer(std::uint32_t frames) { client_->ReleaseBuffer(frames); }

std::int64_t Win32Clock::counterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

std::int64_t Win32Clock::counterNow() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

bool Win32Clock::stopRequested() {
  // A file or a directory at the stop path both count.
  if (GetFileAttributesW(stopPath_.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return parent_ && WaitForSingleObject(parent_, 0) == WAIT_OBJECT_0;
}

namespace {

HANDLE createForWriting(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeAll(HANDLE file, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, at, chunk, &written, nullptr) || written == 0) return;
    at += written;
    size -= written;
  }
}

}  // namespace

bool FileWavSink::create(const std::wstring& path) {
  file_.reset(createForWriting(path));
  return file_.valid();
}

void FileWavSink::append(const void* bytes, std::size_t size) { writeAll(file_.get(), bytes, size); }

// Writes go straight to the system (no buffer of ours), so after this rewrite a killed
// recorder leaves a file whose header counts every frame written so far; no flush to
// disk is forced, since that could stall the loop behind a busy disk.
void FileWavSink::rewriteHeader(const std::uint8_t* header, std::size_t size) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file_.get(), zero, nullptr, FILE_BEGIN)) return;
  writeAll(file_.get(), header, size);
  SetFilePointerEx(file_.get(), zero, nullptr, FILE_END);
}

bool writeWholeFile(const std::wstring& path, std::string_view bytes) {
  qv::UniqueHandle file(createForWriting(path));
  if (!file) return false;
  writeAll(file.get(), bytes.data(), bytes.size());
  return true;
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
