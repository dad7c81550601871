/*
 * Turns request bytes into UTF-16 for Win32 and into UTF-8 for command lines, trying strict UTF-8
 * first and falling back to the ANSI code page.
 */
#include "wide.h"

#include <windows.h>

#include <climits>

#include "common/utf16.h"

namespace relay {

std::wstring toWide(std::string_view text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
    std::wstring wide = qv::strictUtf8ToUtf16(text);
    if (!wide.empty()) return wide;
    const int length = static_cast<int>(text.size());
    // A first call with no buffer returns the UTF-16 length needed; the second call fills the
    // buffer.
    const int count = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (count <= 0) return {};
    wide.assign(static_cast<size_t>(count), L'\0');
    const int written = MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), count);
    wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return wide;
}

std::string requestPartUtf8(std::string_view bytes) {
    if (bytes.empty() || !qv::strictUtf8ToUtf16(bytes).empty()) return std::string(bytes);
    return qv::utf16ToUtf8(toWide(bytes));
}

}  // namespace relay
