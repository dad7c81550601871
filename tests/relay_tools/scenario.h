// Scenario rules that drive the yt-dlp and ffmpeg stand-ins. A test writes
// "<tool>.scenario" beside the stand-in: one rule per line, '#' starts a comment,
// blank-separated key=value tokens whose values are percent-encoded (so a value can
// hold spaces, quotes or line breaks). For each run the first rule whose `if` text
// occurs in the command line and whose `times` are not used up decides what the run
// does. Keys:
//   if=<text>       applies only when the command line contains <text>
//   times=<n>       applies to at most n runs (default: any number)
//   stdout=<text>   written to standard output first
//   file=<name>     then these bytes on standard output (a name in the tool's folder)
//   seek=1          start `file` at the frame at or after -ss seconds x 16,000 bytes
//   rate=<n>        bytes per second for `file`; 0 or absent: as fast as possible
//   limit=<n>       stop `file` after n bytes
//   copystdin=1     copy standard input into the file named by the last argument
//   launch=1        run as a launcher: start a worker copy of this program with the same
//                   command line and standard handles, note its process id in
//                   "<tool>.workers", and exit with its code; the worker does the rest
//   hang=1          then wait until killed
//   sleep=<ms>      then wait this long
//   stderr=<text>   then written to standard error
//   code=<n>        exit code (default 0)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct Rule {
  std::string when;
  int times = -1;
  std::string stdoutText;
  std::string file;
  bool seek = false;
  int64_t rate = 0;
  int64_t limit = -1;
  bool copyStdin = false;
  bool launch = false;
  bool hang = false;
  int sleepMs = 0;
  std::string stderrText;
  int exitCode = 0;
};

std::string percentDecode(std::string_view text);

// Unknown keys are ignored so that older stand-ins read newer scenarios.
std::vector<Rule> parseScenario(std::string_view text);

// Index of the rule that decides a run, or -1 when none applies.
int pickRule(const std::vector<Rule>& rules, const std::vector<int>& useCounts,
             std::string_view commandLine);

// The use state kept between runs: total runs, then one use count per rule.
struct UseState {
  int totalRuns = 0;
  std::vector<int> useCounts;
};
UseState parseUseState(std::string_view text);
std::string formatUseState(const UseState& state);

// -ss value among the arguments, 0 when absent or unreadable.
double seekSeconds(const std::vector<std::string>& args);

// Offset of the first MPEG audio frame that starts at or after `wanted`, found by
// walking frame headers from the start; the size of the data when none does.
size_t frameAlignedOffset(std::string_view data, size_t wanted);

// A JSON string literal (with quotes) for UTF-8 text.
std::string jsonString(std::string_view utf8);

}  // namespace standin
