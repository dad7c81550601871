/*
 * Pins the text helpers the parsers rely on: line splitting, blank trimming, lenient reading of
 * decimals and integers with saturation, picking the error line from a tool's output with a
 * 200-byte cut, and cleaning the decorations off yt-dlp style error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace relay {
namespace {

// A final newline adds no empty line, but "\n" alone yields one empty line and inner empty lines
// stay; a CR at a line's end is dropped even with no newline after it.
TEST(SplitLines, DropsCarriageReturnsAndKeepsInnerEmptyLines) {
    struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\r", {"a"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitLines(c.text), c.lines);
    }
}

TEST(TrimBlanks, RemovesOnlySpacesAndTabs) {
    EXPECT_EQ(trimBlanks(" \t a b \t "), "a b");
    // Vertical tab and CR are not blanks, so both survive.
    EXPECT_EQ(trimBlanks("\va\r"), "\va\r");
    EXPECT_EQ(trimBlanks(" \t "), "");
}

// Leading spaces and tabs and one sign are accepted, then digits with at most one dot. An
// exponent, comma, hex prefix, inf or nan ends the number, so "1e3" gives 1 and "inf" gives 0.
TEST(ReadDecimal, StopsAtTheFirstByteThatDoesNotFit) {
    struct {
        const char* text;
        double value;
    } cases[] = {
        {"90", 90.0},      {"  1.5", 1.5},   {"-5", -5.0},       {"+2.25x", 2.25}, {"abc", 0.0},
        {"", 0.0},         {".5", 0.5},      {"3.", 3.0},        {"1e3", 1.0},     {"inf", 0.0},
        {"nan", 0.0},      {"0x10", 0.0},    {"12 34", 12.0},    {"-", 0.0},       {"\t7", 7.0},
        {"1,5", 1.0},      {"NA", 0.0},      {"212.044", 212.044},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(readDecimal(c.text), c.value);
    }
    // Hundreds of digits stay finite.
    EXPECT_TRUE(std::isfinite(readDecimal(std::string(400, '9'))));
}

// Digits past INT64_MAX saturate instead of wrapping, and reading stops at the first non-digit, so
// "+7&x" gives 7.
TEST(ReadInteger, SignedDigitsAndSaturation) {
    struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"1700000000", 1700000000}, {" -12", -12}, {"+7&x", 7}, {"abc", 0}, {"", 0},
        {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readInteger(c.text), c.value);
    }
}

// A line holding "ERROR:" is returned from that point on; otherwise the first line with text other
// than blanks is returned, trimmed and without its CR. Either is cut to 200 bytes, and text of
// only blanks and CRs gives an empty result.
TEST(ToolErrorLine, PrefersTheErrorLineElseTheFirstNonEmptyLine) {
    const std::string longError = "ERROR: " + std::string(300, 'x');
    struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"WARNING: slow\nERROR: [youtube] abc: Video unavailable\r\nmore", "ERROR: [youtube] abc: Video unavailable"},
        {"prefix ERROR: boom", "ERROR: boom"},
        {"\n  \n\t first real line \nsecond", "first real line"},
        {"", ""},
        {" \r\n\t\n", ""},
        {"ERROR", "ERROR"},
        {"ERRO", "ERRO"},
        {longError, longError.substr(0, 200)},
        {std::string(250, 'y'), std::string(200, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toolErrorLineOf(c.text), c.line);
    }
}

TEST(ToolErrorLine, CutNeverSplitsAUtf8Character) {
    // 199 ASCII bytes then a two-byte character: the cut at 200 would split it.
    std::string text = std::string(199, 'a') + "\xC3\xA9" + "tail";
    // The cut backs off to 199 bytes rather than keep half of the two-byte character.
    EXPECT_EQ(toolErrorLineOf(text), std::string(199, 'a'));
    std::string whole = std::string(198, 'a') + "\xC3\xA9" + "tail";
    // A character that ends exactly at byte 200 is kept whole.
    EXPECT_EQ(toolErrorLineOf(whole), std::string(198, 'a') + "\xC3\xA9");
}

// The "ERROR: " prefix and a leading bracketed tag are removed, along with the short id after the
// tag, and the text from "; please report" on is cut along with trailing blanks. A 19-letter id
// and id words that hold a space are kept, and an empty id drops together with its colon.
TEST(CleanErrorText, StripsToolDecorations) {
    struct {
        const char* text;
        const char* cleaned;
    } cases[] = {
        {"ERROR: [youtube] abc123: Video unavailable. This video has been removed; please report this issue",
         "Video unavailable. This video has been removed"},
        {"[generic] some words: Unsupported URL", "some words: Unsupported URL"},
        {"ERROR: [youtube] averyveryverylongid: Private video", "averyveryverylongid: Private video"},
        {"ERROR: plain reason  ", "plain reason"},
        {"[no-closing bracket", "[no-closing bracket"},
        {"Connection refused", "Connection refused"},
        {"x; please report this", "x"},
        {"", ""},
        {"ERROR: [youtube] : reason", "reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cleanErrorText(c.text), c.cleaned);
    }
}

}  // namespace
}  // namespace relay
