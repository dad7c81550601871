#include "wide_text.h"

#include <windows.h>

#include <climits>

namespace pager {

std::wstring utf8ToUtf16(std::string_view utf8) {
  // The platform counts in int; a longer input cannot be converted in one call.
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) {
    return {};
  }
  const int byteCount = static_cast<int>(utf8.size());
  const int unitCount = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), byteCount, nullptr, 0);
  if (unitCount <= 0) {
    return {};
  }
  std::wstring utf16(static_cast<size_t>(unitCount), L'\0');
  const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), byteCount, utf16.data(), unitCount);
  if (written <= 0) {
    return {};
  }
  utf16.resize(static_cast<size_t>(written));
  return utf16;
}

}  // namespace pager
