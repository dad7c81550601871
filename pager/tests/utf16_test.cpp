// The platform's UTF-8 conversion as the reader uses it: built into the Windows tests only.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/utf16.h"

namespace {

TEST(Utf8ToUtf16, ConvertsWithReplacementCharactersForInvalidBytes) {
  const struct {
    std::string_view name;
    std::string_view input;
    std::wstring_view expected;
  } cases[] = {
      {"ascii", "Book", L"Book"},
      {"two and three byte sequences", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", L"\u00E9t\u00E9 \u20AC"},
      {"four byte sequence becomes a surrogate pair", "\xF0\x9F\x93\x96", L"\U0001F4D6"},
      {"lone invalid byte", "a\xFF" "b", L"a\uFFFD" L"b"},
      {"truncated sequence at end", "a\xE2\x82", L"a\uFFFD"},
      {"empty", "", L""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(qv::utf8ToUtf16(row.input), row.expected);
  }
}

}  // namespace
