// A stand-in for one outside tool (yt-dlp or ffmpeg, chosen at build time by
// QV_STANDIN_TOOL). Each run records how it was started into "<tool>.record" (one
// JSON line: the exact command line, the parsed arguments, the kinds of its standard
// handles, its working folder) and then behaves as the first applicable rule of
// "<tool>.scenario" says; "<tool>.state" counts the runs between processes. All these
// files live beside the executable, which is the relay's program folder in tests.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <thread>
#include <vector>

#include "scenario.h"
#include "win_files.h"

namespace standin {
namespace {

const std::wstring kTool = QV_STANDIN_TOOL;
constexpr ULONGLONG kLongestHangMs = 180000;
// Set in a worker's environment to the index of the rule its launcher claimed.
constexpr wchar_t kWorkerRuleVariable[] = L"QV_STANDIN_WORKER_RULE";

struct Invocation {
  std::wstring folder;
  std::string commandLine;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> argvWithProgram;
};

struct ClaimedRun {
  int runNumber = 0;
  int ruleIndex = -1;
  Rule rule;
};

Invocation readInvocation() {
  Invocation inv;
  inv.folder = exeFolder();
  const wchar_t* commandLine = GetCommandLineW();
  inv.commandLine = toUtf8(commandLine);
  int count = 0;
  if (wchar_t** argv = CommandLineToArgvW(commandLine, &count)) {
    for (int i = 0; i < count; ++i) {
      inv.argvWithProgram.push_back(toUtf8(argv[i]));
      if (i > 0) inv.args.push_back(toUtf8(argv[i]));
    }
    LocalFree(argv);
  }
  return inv;
}

// Takes the state file exclusively (runs may overlap), picks the rule for this run
// and counts its use.
ClaimedRun claimRun(const Invocation& inv) {
  const std::wstring statePath = inv.folder + L"\\" + kTool + L".state";
  UniqueHandle state;
  for (int attempt = 0; attempt < 500 && !state; ++attempt) {
    state = UniqueHandle(CreateFileW(statePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!state) Sleep(10);
  }
  std::string stateText;
  if (state) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(state.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) stateText.append(chunk, got);
  }
  UseState uses = parseUseState(stateText);
  const std::vector<Rule> rules = parseScenario(readWholeFile(inv.folder + L"\\" + kTool + L".scenario"));

  ClaimedRun run;
  run.runNumber = ++uses.totalRuns;
  run.ruleIndex = pickRule(rules, uses.useCounts, inv.commandLine);
  if (run.ruleIndex >= 0) {
    run.rule = rules[static_cast<size_t>(run.ruleIndex)];
    if (uses.useCounts.size() <= static_cast<size_t>(run.ruleIndex)) uses.useCounts.resize(static_cast<size_t>(run.ruleIndex) + 1, 0);
    ++uses.useCounts[static_cast<size_t>(run.ruleIndex)];
  }
  if (state) {
    const std::string text = formatUseState(uses);
    SetFilePointer(state.get(), 0, nullptr, FILE_BEGIN);
    SetEndOfFile(state.get());
    writeAll(state.get(), text.data(), text.size());
  }
  return run;
}

std::string describeHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
      wchar_t path[4096];
      const DWORD length = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      std::wstring name = length > 0 && length < 4096 ? std::wstring(path, length) : std::wstring();
      if (name.rfind(L"\\\\?\\", 0) == 0) name = name.substr(4);
      return "disk:" + toUtf8(name);
    }
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

void recordRun(const Invocation& inv, const ClaimedRun& run) {
  wchar_t cwd[4096];
  const DWORD cwdLength = GetCurrentDirectoryW(4096, cwd);
  std::string line = "{\"run\":" + std::to_string(run.runNumber) + ",\"rule\":" + std::to_string(run.ruleIndex) +
                     ",\"pid\":" + std::to_string(GetCurrentProcessId()) +
                     ",\"cmdline\":" + jsonString(inv.commandLine) + ",\"argv\":[";
  for (size_t i = 0; i < inv.argvWithProgram.size(); ++i) {
    if (i > 0) line += ",";
    line += jsonString(inv.argvWithProgram[i]);
  }
  line += "],\"cwd\":" + jsonString(toUtf8(std::wstring(cwd, cwdLength < 4096 ? cwdLength : 0)));
  line += ",\"stdin\":" + jsonString(describeHandle(GetStdHandle(STD_INPUT_HANDLE)));
  line += ",\"stdout\":" + jsonString(describeHandle(GetStdHandle(STD_OUTPUT_HANDLE)));
  line += ",\"stderr\":" + jsonString(describeHandle(GetStdHandle(STD_ERROR_HANDLE)));
  line += "}\n";
  appendToFile(inv.folder + L"\\" + kTool + L".record", line);
}

// Grows "<tool>.heartbeat" while this process lives, so a test can tell from Linux
// whether a stand-in was ended (Wine process ids mean nothing to the Linux side).
void startHeartbeat(const std::wstring& folder) {
  std::thread([path = folder + L"\\" + kTool + L".heartbeat"] {
    for (;;) {
      appendToFile(path, ".");
      Sleep(100);
    }
  }).detach();
}

std::wstring inFolder(const std::wstring& folder, const std::string& name) {
  const std::wstring wide = fromUtf8(name);
  if (wide.size() > 1 && (wide[1] == L':' || wide[0] == L'\\')) return wide;
  return folder + L"\\" + wide;
}

// Writes the fixture on standard output, paced to `rate` bytes per second.
bool serveFile(const Invocation& inv, const Rule& rule) {
  const std::string data = readWholeFile(inFolder(inv.folder, rule.file));
  size_t offset = 0;
  if (rule.seek) {
    const double wanted = seekSeconds(inv.args) * 16000.0;
    offset = wanted >= static_cast<double>(data.size()) ? data.size()
                                                         : frameAlignedOffset(data, static_cast<size_t>(wanted));
  }
  size_t total = data.size() - offset;
  if (rule.limit >= 0 && static_cast<size_t>(rule.limit) < total) total = static_cast<size_t>(rule.limit);

  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const ULONGLONG startTick = GetTickCount64();
  size_t sent = 0;
  while (sent < total) {
    size_t piece = total - sent;
    if (rule.rate > 0) {
      // A 50 ms head start so the first bytes go out at once.
      const ULONGLONG elapsed = GetTickCount64() - startTick + 50;
      const size_t due = static_cast<size_t>(static_cast<ULONGLONG>(rule.rate) * elapsed / 1000);
      if (due <= sent) {
        Sleep(10);
        continue;
      }
      if (due - sent < piece) piece = due - sent;
    }
    if (piece > 65536) piece = 65536;
    if (!writeAll(out, data.data() + offset + sent, piece)) return false;
    sent += piece;
  }
  return true;
}

// The pipeline stage: whatever arrives on standard input goes into the file named by
// the last argument, as soon as it arrives, the way the real tool writes its output.
bool copyStdinToLastArgument(const Invocation& inv) {
  if (inv.args.empty()) return false;
  UniqueHandle out(CreateFileW(fromUtf8(inv.args.back()).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return false;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(in, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    if (!writeAll(out.get(), chunk, got)) return false;
  }
  return true;
}

// The launcher half of a two-process tool: the worker gets this run's command line, its
// standard handles and the rule; the launcher only waits and passes the exit code on.
int launchWorker(const Invocation& inv, const ClaimedRun& run) {
  SetEnvironmentVariableW(kWorkerRuleVariable, std::to_wstring(run.ruleIndex).c_str());
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::wstring commandLine = GetCommandLineW();
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (length == 0 || !CreateProcessW(std::wstring(path.data(), length).c_str(), commandLine.data(), nullptr, nullptr,
                                     TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return 4;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  appendToFile(inv.folder + L"\\" + kTool + L".workers", std::to_string(info.dwProcessId) + "\n");
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 4;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

// What a run does once its rule is known.
int followRule(const Invocation& inv, const Rule& rule) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!rule.stdoutText.empty() && !writeAll(out, rule.stdoutText.data(), rule.stdoutText.size())) return 1;
  if (!rule.file.empty() && !serveFile(inv, rule)) return 1;
  if (rule.copyStdin && !copyStdinToLastArgument(inv)) return 1;
  // A hung run ends by itself after a while, so a fault in the relay's clean-up can
  // never leave a stand-in running past the test that started it.
  for (ULONGLONG hangStart = GetTickCount64(); rule.hang && GetTickCount64() - hangStart < kLongestHangMs;) Sleep(100);
  if (rule.sleepMs > 0) Sleep(static_cast<DWORD>(rule.sleepMs));
  if (!rule.stderrText.empty()) writeAll(GetStdHandle(STD_ERROR_HANDLE), rule.stderrText.data(), rule.stderrText.size());
  return rule.exitCode;
}

// A worker started by a launcher: the run is already claimed and recorded.
int runWorker(const Invocation& inv, int ruleIndex) {
  const std::vector<Rule> rules = parseScenario(readWholeFile(inv.folder + L"\\" + kTool + L".scenario"));
  if (ruleIndex < 0 || static_cast<size_t>(ruleIndex) >= rules.size()) return 2;
  startHeartbeat(inv.folder);
  return followRule(inv, rules[static_cast<size_t>(ruleIndex)]);
}

int runStandIn() {
  const Invocation inv = readInvocation();
  wchar_t workerRule[32] = {};
  if (GetEnvironmentVariableW(kWorkerRuleVariable, workerRule, 32) > 0) return runWorker(inv, _wtoi(workerRule));

  const ClaimedRun run = claimRun(inv);
  recordRun(inv, run);
  startHeartbeat(inv.folder);

  if (run.ruleIndex < 0) {
    // An update run needs no scenario; anything else unplanned is a test mistake
    // that must show up loudly.
    if (inv.commandLine.find("--update") != std::string::npos) return 0;
    const std::string message = "ERROR: stand-in " + toUtf8(kTool) + " has no scenario rule for this run\n";
    writeAll(GetStdHandle(STD_ERROR_HANDLE), message.data(), message.size());
    return 2;
  }
  if (run.rule.launch) return launchWorker(inv, run);
  return followRule(inv, run.rule);
}

}  // namespace
}  // namespace standin

int main() {
  int code = 3;
  try {
    code = standin::runStandIn();
  } catch (...) {
    code = 3;
  }
  ExitProcess(static_cast<UINT>(code));
}
