#include "scenario.h"

#include <cstdio>
#include <cstdlib>

namespace standin {
namespace {

// Returns -1 for any non-hex character, so percentDecode decodes only a well-formed two-digit
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '\n' is not blank because lines are already split at it; '\r' is blank so a file with CRLF line
// ends parses the same.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// strtoll yields 0 for unreadable text, so "times=x" reads as times 0, and that rule never
// applies.
int64_t toInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Keys must match exactly, and an unknown key changes nothing. A boolean key is true only for the
// exact value "1", so "seek=yes" sets false.
void applyToken(Rule& rule, std::string_view key, const std::string& value) {
  if (key == "if") rule.when = value;
  else if (key == "times") rule.times = static_cast<int>(toInt(value));
  else if (key == "stdout") rule.stdoutText = value;
  else if (key == "file") rule.file = value;
  else if (key == "seek") rule.seek = value == "1";
  else if (key == "rate") rule.rate = toInt(value);
  else if (key == "limit") rule.limit = toInt(value);
  else if (key == "copystdin") rule.copyStdin = value == "1";
  else if (key == "launch") rule.launch = value == "1";
  else if (key == "hang") rule.hang = value == "1";
  else if (key == "sleep") rule.sleepMs = static_cast<int>(toInt(value));
  else if (key == "stderr") rule.stderrText = value;
  else if (key == "code") rule.exitCode = static_cast<int>(toInt(value));
}

// Length in bytes of the MPEG audio layer III frame whose header starts at p, or 0 when
// the four bytes are no such header.
size_t layer3FrameLength(const unsigned char* p) {
  static const int kMpeg1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kMpeg1Rates[4] = {44100, 48000, 32000, 0};
  // A header starts with eleven set bits: 0xFF, then the top three bits of the next byte.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  const int version = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (p[1] >> 1) & 3;    // 1 is layer III
  // The version value 1 is not among the three listed, so it is rejected as no header.
  if (version == 1 || layer != 1) return 0;
  const int bitrateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  const bool mpeg1 = version == 3;
  // Index 0 and index 15 both hold 0 in either table, so the check below rejects them.
  const int kbps = mpeg1 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
  int sampleRate = kMpeg1Rates[rateIndex];
  // The MPEG-1 rate is halved for MPEG-2 and quartered for MPEG-2.5, so index 0 gives 22050 or
  // 11025.
  if (version == 2) sampleRate /= 2;
  if (version == 0) sampleRate /= 4;
  if (kbps == 0 || sampleRate == 0) return 0;
  // Example: MPEG-1 at 128 kbps and 44100 Hz gives 144*128000/44100, which the integer division
  // cuts to 417; padding makes it 418.
  return static_cast<size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / sampleRate + padding);
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The check i + 2 < size needs both hex digits to exist. Text such as "%4" at the end, or
    // "%zz", is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // Example: "%3D" gives 3*16+13 = 61, which is '='.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<Rule> parseScenario(std::string_view text) {
  std::vector<Rule> rules;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // '#' cuts the rest of the line even inside a value, so a value that needs '#' must write it
    // as %23.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    Rule rule;
    bool anyToken = false;
    size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      size_t end = pos;
      while (end < line.size() && !isBlank(line[end])) ++end;
      // Only blanks were left on the line.
      if (end == pos) break;
      const std::string_view token = line.substr(pos, end - pos);
      pos = end;
      const size_t eq = token.find('=');
      // A word with no '=' is skipped and does not make the line a rule.
      if (eq == std::string_view::npos) continue;
      // The key ends at the first '=', so a value may hold a bare '='. Decoding happens after the
      // split, so an encoded space never splits a token.
      applyToken(rule, token.substr(0, eq), percentDecode(token.substr(eq + 1)));
      anyToken = true;
    }
    // A line that holds only blanks, comments or bare words adds no rule. Rule indices, and the
    // use counts stored for them, therefore count real rules only.
    if (anyToken) rules.push_back(rule);
  }
  return rules;
}

int pickRule(const std::vector<Rule>& rules, const std::vector<int>& useCounts, std::string_view commandLine) {
  for (size_t i = 0; i < rules.size(); ++i) {
    // A use count that is missing, as with a fresh state or a rule added later, counts as 0.
    const int used = i < useCounts.size() ? useCounts[i] : 0;
    // The default times of -1 is never used up, and times=0 never applies.
    if (rules[i].times >= 0 && used >= rules[i].times) continue;
    // An empty `if` matches any command line; otherwise the text must occur as a case-sensitive
    // substring.
    if (!rules[i].when.empty() && commandLine.find(rules[i].when) == std::string_view::npos) continue;
    return static_cast<int>(i);
  }
  return -1;
}

// Copies the text so strtol gets a NUL-terminated buffer.
UseState parseUseState(std::string_view text) {
  UseState state;
  std::string copy(text);
  const char* p = copy.c_str();
  char* end = nullptr;
  state.totalRuns = static_cast<int>(std::strtol(p, &end, 10));
  // If the leading run total is unreadable, as with empty text, everything is discarded and all
  // counts start at zero.
  if (end == p) return UseState{};
  p = end;
  for (;;) {
    // strtol skips whitespace, including the '\n' that formatUseState writes, and the loop stops
    // at the first text that is not a number.
    const long count = std::strtol(p, &end, 10);
    if (end == p) break;
    state.useCounts.push_back(static_cast<int>(count));
    p = end;
  }
  return state;
}

// Example: 7 runs with counts {2, 0, 5} give "7 2 0 5\n".
std::string formatUseState(const UseState& state) {
  std::string out = std::to_string(state.totalRuns);
  for (const int count : state.useCounts) {
    out += ' ';
    out += std::to_string(count);
  }
  out += "\n";
  return out;
}

double seekSeconds(const std::vector<std::string>& args) {
  // The first "-ss" wins. A "-ss" with no value after it is ignored, and an unreadable value gives
  // 0.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-ss") return std::strtod(args[i + 1].c_str(), nullptr);
  }
  return 0.0;
}

// The walk goes frame by frame from the start, so bytes inside a frame after a real header are
// never tested as headers.
size_t frameAlignedOffset(std::string_view data, size_t wanted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const size_t length = layer3FrameLength(bytes + pos);
    if (length == 0) {
      // Skipping one byte at a time finds the next sync after leading junk or a broken header.
      ++pos;  // resynchronise on the next header
      continue;
    }
    // Example: with frames at 4 and 421 and wanted 5, the frame at 4 is passed over and 421 is
    // returned.
    if (pos >= wanted) return pos;
    pos += length;
  }
  // If no frame starts at or after wanted, the full size is returned, so the caller serves
  // nothing.
  return data.size();
}

std::string jsonString(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    // Only '"', '\\' and control bytes below 0x20 are escaped; bytes from 0x80 upward pass through
    // as UTF-8.
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else out += c;
  }
  out += "\"";
  return out;
}

}  // namespace standin
