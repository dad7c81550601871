/*
 * Converts text between UTF-8 and UTF-16 with the platform's two-pass calls: the first asks for
 * the length, the second fills a string of that size. Empty input, input longer than INT_MAX or a
 * failing call gives an empty string.
 */
#include "utf16.h"

#include <windows.h>

#include <climits>

namespace qv {
namespace {

std::wstring toUtf16(std::string_view utf8, DWORD flags) {
    // The platform counts in int, so longer input cannot be passed.
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
    const int byteCount = static_cast<int>(utf8.size());
    // An explicit length instead of -1 counts no terminator, so the result holds no trailing null.
    const int unitCount = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), byteCount, nullptr, 0);
    if (unitCount <= 0) return {};
    std::wstring utf16(static_cast<size_t>(unitCount), L'\0');
    const int written = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), byteCount, utf16.data(), unitCount);
    // A failed second call leaves an empty string rather than zeros.
    utf16.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return utf16;
}

}  // namespace

std::wstring utf8ToUtf16(std::string_view utf8) { return toUtf16(utf8, 0); }

std::wstring strictUtf8ToUtf16(std::string_view utf8) { return toUtf16(utf8, MB_ERR_INVALID_CHARS); }

std::string utf16ToUtf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) return {};
    const int unitCount = static_cast<int>(utf16.size());
    const int byteCount = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), unitCount, nullptr, 0, nullptr, nullptr);
    if (byteCount <= 0) return {};
    std::string utf8(static_cast<size_t>(byteCount), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), unitCount, utf8.data(), byteCount, nullptr, nullptr);
    utf8.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return utf8;
}

}  // namespace qv
