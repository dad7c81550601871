// Plays the game for the recorder's end-to-end tests: starts the recorder as its child,
// creates the voice block under its own process id and publishes 20-ms voice packets by
// the session rules, writes the stop file, exits or kills the recorder when told, and
// writes what it saw and when (performance counter in 100-ns units) to a report file.
//
//   taper_test_game.exe game [options] -- recorder.exe args...
//     --report FILE          key=value lines, written at the end
//     --block [MAGIC]        create the voice block (magic in hex, default the right one)
//     --voice AT_MS LEN_MS VALUE   a burst of constant samples stamped from AT_MS after
//                            the launch, published in real time (repeatable)
//     --stop-after MS        write the stop file MS after the started marker appeared
//     --exit-after MS        return MS after the marker, leaving the recorder running
//     --kill-after MS        terminate the recorder MS after the marker
//     --hand-over FILE       write the recorder's process id to FILE and wait for
//                            FILE.taken before going on (for the watcher)
//   taper_test_game.exe watch REPORT HAND_OVER -- game args...
//     starts a game, takes its recorder over and reports the recorder's exit code, for
//     recordings that end with the game.

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "voice_block.h"

namespace {

std::int64_t now100ns() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::int64_t>(static_cast<double>(counter.QuadPart) * 10000000.0 / frequency.QuadPart);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void writeFile(const std::wstring& path, const std::string& text) {
  qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string readFile(const std::wstring& path) {
  qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  char buffer[256];
  DWORD got = 0;
  ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr);
  return std::string(buffer, got);
}

std::wstring quoted(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const auto& a : args) line += L"\"" + a + L"\" ";
  return line;
}

qv::UniqueHandle startProcess(const std::vector<std::wstring>& args) {
  std::wstring line = quoted(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return {};
  CloseHandle(info.hThread);
  return qv::UniqueHandle(info.hProcess);
}

struct Burst {
  std::int64_t atMs;
  std::int64_t lengthMs;
  std::int16_t value;
};

// The voice library's side of the block: fill a slot, then advance write_index; never
// run more than 256 packets ahead of read_index.
class VoicePublisher {
 public:
  explicit VoicePublisher(std::uint8_t* view) : view_(view) {}
  std::atomic_ref<std::uint32_t> field(std::size_t offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(view_ + offset));
  }
  void publish(std::int64_t time100ns, std::int16_t value) {
    taper::VoicePacket packet{};
    packet.time100ns = time100ns;
    packet.session = field(taper::voice_layout::kSessionCounter).load();
    packet.count = taper::kVoiceMaxSamples;
    for (auto& s : packet.samples) s = value;
    const std::uint32_t write = field(taper::voice_layout::kWriteIndex).load();
    if (write - field(taper::voice_layout::kReadIndex).load() >= taper::kVoiceSlotCount) return;
    std::memcpy(view_ + taper::voice_layout::kSlots + (write % taper::kVoiceSlotCount) * sizeof packet, &packet,
                sizeof packet);
    field(taper::voice_layout::kWriteIndex).store(write + 1);
  }

 private:
  std::uint8_t* view_;
};

int runGame(const std::vector<std::wstring>& options, const std::vector<std::wstring>& recorder) {
  std::wstring reportPath, handOver;
  bool block = false;
  std::uint32_t magic = taper::kVoiceMagic;
  std::vector<Burst> bursts;
  long stopAfter = -1, exitAfter = -1, killAfter = -1;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::wstring& o = options[i];
    auto next = [&] { return i + 1 < options.size() ? options[++i] : std::wstring(); };
    if (o == L"--report") reportPath = next();
    else if (o == L"--block") {
      block = true;
      if (i + 1 < options.size() && options[i + 1].rfind(L"--", 0) != 0) magic = std::wcstoul(next().c_str(), nullptr, 16);
    } else if (o == L"--voice") {
      Burst b{};
      b.atMs = std::wcstol(next().c_str(), nullptr, 10);
      b.lengthMs = std::wcstol(next().c_str(), nullptr, 10);
      b.value = static_cast<std::int16_t>(std::wcstol(next().c_str(), nullptr, 10));
      bursts.push_back(b);
    } else if (o == L"--stop-after") stopAfter = std::wcstol(next().c_str(), nullptr, 10);
    else if (o == L"--exit-after") exitAfter = std::wcstol(next().c_str(), nullptr, 10);
    else if (o == L"--kill-after") killAfter = std::wcstol(next().c_str(), nullptr, 10);
    else if (o == L"--hand-over") handOver = next();
  }
  if (recorder.size() < 4) return 10;
  const std::wstring marker = recorder[2] + L".ok";
  const std::wstring stopPath = recorder[3];
  std::string report;
  auto note = [&](const char* key, long long value) { report += std::string(key) + "=" + std::to_string(value) + "\n"; };

  qv::UniqueHandle mapping;
  qv::UniqueMappedView view;
  if (block) {
    const std::wstring name = L"Local\\QV_RecorderVoice_" + std::to_wstring(GetCurrentProcessId());
    mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(taper::kVoiceBlockBytes), name.c_str()));
    if (!mapping) return 11;
    view.reset(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, taper::kVoiceBlockBytes));
    if (!view) return 12;
    std::memset(view.get(), 0, taper::kVoiceBlockBytes);
    std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(view.get())).store(magic);
  }

  const std::int64_t launch = now100ns();
  qv::UniqueHandle child = startProcess(recorder);
  if (!child) return 13;
  note("launch_100ns", launch);
  if (!handOver.empty()) {
    writeFile(handOver, std::to_string(GetProcessId(child.get())));
    while (!exists(handOver + L".taken")) Sleep(5);
  }

  // Wait for the marker or the recorder's end.
  std::int64_t markerAt = 0;
  while (WaitForSingleObject(child.get(), 2) == WAIT_TIMEOUT) {
    if (exists(marker)) {
      markerAt = now100ns();
      break;
    }
  }
  note("marker_100ns", markerAt);
  report += "marker_text=" + readFile(marker) + "\n";

  if (markerAt) {
    VoicePublisher publisher(static_cast<std::uint8_t*>(view.get()));
    std::size_t burst = 0;
    std::int64_t packetInBurst = 0;
    bool stopWritten = false;
    for (;;) {
      const std::int64_t now = now100ns();
      const std::int64_t sinceMarkerMs = (now - markerAt) / 10000;
      // Each packet goes out once its last sample has passed, as a live voice would.
      while (block && burst < bursts.size()) {
        const Burst& b = bursts[burst];
        const std::int64_t stamp = launch + b.atMs * 10000 + packetInBurst * 200000;
        if (stamp + 200000 > now) break;
        if (packetInBurst == 0) note("voice_100ns", stamp);
        publisher.publish(stamp, b.value);
        if (++packetInBurst * 20 >= b.lengthMs) {
          ++burst;
          packetInBurst = 0;
        }
      }
      if (stopAfter >= 0 && !stopWritten && sinceMarkerMs >= stopAfter) {
        note("stop_100ns", now100ns());
        writeFile(stopPath, "stop");
        stopWritten = true;
      }
      if (exitAfter >= 0 && sinceMarkerMs >= exitAfter) {
        note("game_exit_100ns", now100ns());
        if (!reportPath.empty()) writeFile(reportPath, report);
        return 0;
      }
      if (killAfter >= 0 && sinceMarkerMs >= killAfter) {
        note("kill_100ns", now100ns());
        TerminateProcess(child.get(), 99);
      }
      if (WaitForSingleObject(child.get(), 2) == WAIT_OBJECT_0) break;
    }
  }
  WaitForSingleObject(child.get(), INFINITE);
  note("exit_100ns", now100ns());
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  note("recorder_exit", code);
  if (block) note("session_counter", std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view.get())[2]).load());
  if (block) note("active", std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view.get())[1]).load());
  if (!reportPath.empty()) writeFile(reportPath, report);
  return 0;
}

// Starts the game, takes its recorder's process over, and reports how the recorder ended
// after the game itself is gone.
int runWatcher(const std::wstring& reportPath, const std::wstring& handOver, std::vector<std::wstring> game) {
  DeleteFileW(handOver.c_str());
  DeleteFileW((handOver + L".taken").c_str());
  qv::UniqueHandle gameProcess = startProcess(game);
  if (!gameProcess) return 20;
  while (readFile(handOver).empty()) {
    if (WaitForSingleObject(gameProcess.get(), 5) == WAIT_OBJECT_0) return 21;
  }
  const DWORD pid = std::stoul(readFile(handOver));
  qv::UniqueHandle recorder(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  writeFile(handOver + L".taken", "");
  if (!recorder) return 22;
  WaitForSingleObject(gameProcess.get(), INFINITE);
  WaitForSingleObject(recorder.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(recorder.get(), &code);
  writeFile(reportPath, "recorder_exit=" + std::to_string(code) + "\nexit_100ns=" + std::to_string(now100ns()) + "\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> before, after;
  bool split = false;
  for (int i = 2; i < argc; ++i) {
    if (!split && std::wcscmp(argv[i], L"--") == 0) {
      split = true;
      continue;
    }
    (split ? after : before).push_back(argv[i]);
  }
  if (argc > 1 && std::wcscmp(argv[1], L"game") == 0) return runGame(before, after);
  if (argc > 1 && std::wcscmp(argv[1], L"watch") == 0 && before.size() == 2) {
    after.insert(after.begin(), argv[0]);
    return runWatcher(before[0], before[1], after);
  }
  std::fputs("usage: taper_test_game.exe game [options] -- recorder args | watch REPORT HAND_OVER -- game args\n", stderr);
  return 2;
}
