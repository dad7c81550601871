/*
 * Table-driven checks of the pager byte helpers: each test lists named cases of input and expected
 * bytes, loops over them and checks each result. Trimming must strip only trailing CR, LF and
 * space, keeping tabs, inner breaks and leading spaces. Mark dropping must remove one complete
 * leading EF BB BF and nothing else. Normalisation must turn every line end into CR LF and a NUL
 * into the replacement character, leaving other bytes, even invalid ones, as they are.
 */
#include "text_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(TrimTrailingBreaks, RemovesAnyMixOfLineEndsAndSpacesFromTheEndOnly) {
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain", "C:\\books\\a.txt", "C:\\books\\a.txt"},
      {"editor line end", "C:\\books\\a.txt\r\n", "C:\\books\\a.txt"},
      {"lone line feed", "title\n", "title"},
      {"mixed repeated", "title \r\n \n\r  \r", "title"},
      {"inner breaks kept", "a\r\nb c", "a\r\nb c"},
      {"leading spaces kept", "  a", "  a"},
      {"tabs are not trimmed", "a\t", "a\t"},
      {"only breaks", "\r\n \r\n", ""},
      {"empty", "", ""},
  };
  for (const auto& row : cases) {
    // The row name is attached to any failure inside this loop, so a failing case can be told
    // apart from the rest.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pager::trimTrailingBreaks(row.input), row.expected);
  }
}

// The mark is removed at most once, so a doubled mark leaves one behind.
TEST(DropByteOrderMark, DropsOnlyACompleteLeadingMark) {
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"mark then text", "\xEF\xBB\xBFhello", "hello"},
      {"mark only", "\xEF\xBB\xBF", ""},
      {"no mark", "hello", "hello"},
      {"partial mark", "\xEF\xBBhello", "\xEF\xBBhello"},
      {"two bytes of a mark", "\xEF\xBB", "\xEF\xBB"},
      {"mark not at start", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"second mark kept", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pager::dropByteOrderMark(row.input), row.expected);
  }
}

// Only a CR directly followed by LF folds into one pair, so "\n\r" and "\r\r\n" each give two line
// ends.
TEST(NormaliseText, EveryLineEndBecomesCarriageReturnLineFeed) {
  // The fields are string_views so that "a\0b"sv keeps its NUL; built from a plain literal it
  // would end at the NUL.
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"mixed line ends", "a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"pair stays one pair", "a\r\n", "a\r\n"},
      {"line feed then carriage return is two ends", "a\n\rb", "a\r\n\r\nb"},
      {"blank lines", "\n\n", "\r\n\r\n"},
      {"carriage returns in a row", "\r\r\n", "\r\n\r\n"},
      {"trailing lone carriage return", "a\r", "a\r\n"},
      {"no line ends", "plain text", "plain text"},
      {"empty", "", ""},
      {"multibyte text untouched", "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9\r\n\xE2\x82\xAC"},
      {"invalid bytes untouched", "\xFF\xFE\n", "\xFF\xFE\r\n"},
      {"NUL shown as replacement", "a\0b"sv, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pager::normaliseText(row.input), row.expected);
  }
}

TEST(NormaliseText, LargeTextKeepsEveryByteOutsideLineEnds) {
  std::string book;
  for (int line = 0; line < 50000; ++line) {
    book += "line " + std::to_string(line) + (line % 3 == 0 ? "\n" : line % 3 == 1 ? "\r" : "\r\n");
  }
  const std::string shown = pager::normaliseText(book);
  std::string expected;
  for (int line = 0; line < 50000; ++line) {
    expected += "line " + std::to_string(line) + "\r\n";
  }
  EXPECT_EQ(shown, expected);
}

}  // namespace
