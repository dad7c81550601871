/*
 * Table-driven checks of two parsers of handed-over text. trimHandOffPath drops trailing spaces,
 * tabs and line ends but keeps leading ones and inner line feeds, and stops at the first zero
 * byte. splitTagText splits at the first line feed into a title and an optional artist.
 */
#include "handoff_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pace {
namespace {

using namespace std::string_literals;

TEST(HandOffPath, TrailingLineEndsAndSpacesGoAndTheTextEndsAtAZero) {
  const struct {
    // The s suffix on a case keeps its embedded zero byte in the string, where a plain literal
    // would end at it.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"C:\\sounds\\a.wav\r\n", "C:\\sounds\\a.wav"},
      {"  \r\n \n", ""},
      {"", ""},
      {" leading kept \t \r\n", " leading kept \t"},
      {"a.wav\0junk after the zero"s, "a.wav"},
      {"line one\nline two\n", "line one\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(trimHandOffPath(c.bytes), c.expected);
  }
}

TEST(TagText, TitleBeforeTheFirstLineFeedArtistAfterIt) {
  const struct {
    std::string bytes;
    std::string title;
    bool hasArtist;
    std::string artist;
  } cases[] = {
      {"First line\r\nSecond line\r\n", "First line", true, "Second line"},
      {"Only a title", "Only a title", false, ""},
      {"Only a title\r", "Only a title", false, ""},
      {"T\nA\nfurther lines\r\n", "T", true, "A\nfurther lines"},
      {"\nArtist", "", true, "Artist"},
      {"Title\n", "Title", true, ""},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A carriage return just before the line feed, or at the very end, leaves the title; an empty
    // artist after a final line feed still counts as present.
    const TagText tag = splitTagText(c.bytes);
    EXPECT_EQ(tag.title, c.title);
    // ASSERT stops the whole test on a mismatch, so *tag.artist is never read while the optional
    // is empty.
    ASSERT_EQ(tag.artist.has_value(), c.hasArtist);
    if (c.hasArtist) {
      EXPECT_EQ(*tag.artist, c.artist);
    }
  }
}

}  // namespace
}  // namespace pace
