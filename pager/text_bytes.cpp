#include "text_bytes.h"

namespace pager {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool needsRewrite(char byte) {
  return byte == '\r' || byte == '\n' || byte == '\0';
}

}  // namespace

std::string_view trimTrailingBreaks(std::string_view bytes) {
  const auto last = bytes.find_last_not_of(std::string_view("\r\n ", 3));
  return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

std::string_view dropByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

std::string normaliseText(std::string_view text) {
  std::string shown;
  // Most texts already use CR LF or only gain a few bytes; a tenth more is enough
  // for almost every book without a second allocation.
  shown.reserve(text.size() + text.size() / 10);
  size_t runStart = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char byte = text[at];
    if (!needsRewrite(byte)) {
      continue;
    }
    shown.append(text.substr(runStart, at - runStart));
    if (byte == '\0') {
      shown.append(kReplacementCharacter);
    } else {
      shown.append(kLineEnd);
      if (byte == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        ++at;
      }
    }
    runStart = at + 1;
  }
  shown.append(text.substr(runStart));
  return shown;
}

}  // namespace pager
