/*
 * Checks parseRequest, which reads a request text whose first line is a link and whose later lines
 * are key=value pairs (start, speed, local, duration, cookies), and returns a Request. The first
 * table pins the defaults, the speed and start checks, and the rules for local file names, cookie
 * names and links. The second table passes a byte converter as parseRequest's second argument to
 * show that names are checked only after conversion. Every case compares every field, so breaking
 * one rule shows up as a named failure.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "request.h"

namespace relay {
namespace {

using namespace std::string_view_literals;

// Fields left out keep the values of a request that gave only its link.
struct Expected {
    // Arguments follow field order and have defaults, so a case lists only the leading fields it
    // needs; {} gives an empty file's request, with speed 1 and everything else empty or zero.
    Expected(std::string link = "", double start = 0, double speed = 1, std::string localName = "", double duration = 0,
             std::string cookieName = "", bool localRefused = false, bool linkRefused = false)
        : link(std::move(link)), start(start), speed(speed), localName(std::move(localName)), duration(duration),
          cookieName(std::move(cookieName)), localRefused(localRefused), linkRefused(linkRefused) {}
    std::string link;
    double start;
    double speed;
    std::string localName;
    double duration;
    std::string cookieName;
    // Set when a local= line was given but refused, and localName then stays empty; a bad cookies=
    // line is dropped without any such flag.
    bool localRefused;
    // The link text is still returned unchanged when refused, as the dash, control byte, tab and
    // DEL cases show; a dash link that comes with an accepted local name is not refused.
    bool linkRefused;
};

// Speeds of 0.4 and 3.5 and non-numeric text fall back to 1 rather than to the nearest edge, while
// 3 is kept, and a negative start becomes 0. Keys match only in lower case and need an equals
// sign, and a repeated key takes its last value.
TEST(ParseRequest, KeysClampingAndNameChecks) {
    struct Case {
        const char* name;
        // A string_view, so a case built with the sv suffix keeps its embedded NUL; a plain
        // literal would end at it.
        std::string_view text;
        Expected expected;
    } cases[] = {
        {"link and keys", "https://x.test/a\nstart=90\nspeed=1.5\n", {"https://x.test/a", 90, 1.5}},
        {"CRLF and blanks", "  https://x.test/a \t\r\n start=12.5 \r\n", {"https://x.test/a", 12.5, 1.0}},
        {"speed too slow", "l\nspeed=0.4", {"l", 0, 1.0}},
        {"speed too fast", "l\nspeed=3.5", {"l", 0, 1.0}},
        {"speed text", "l\nspeed=abc", {"l", 0, 1.0}},
        {"speed edges kept", "l\nspeed=3\nstart=0.5", {"l", 0.5, 3.0}},
        {"negative start", "l\nstart=-5", {"l", 0, 1.0}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBFhttps://x.test/a\nstart=3", {"https://x.test/a", 3, 1.0}},
        {"byte-order mark only at the very start", "\xEF\xBB\xBF\xEF\xBB\xBFl", {"\xEF\xBB\xBFl"}},
        {"other letter case ignored", "l\nStart=90\nSPEED=2", {"l", 0, 1.0}},
        {"no equals ignored", "l\nstart 90\nspeed", {"l", 0, 1.0}},
        {"later key wins", "l\nstart=1\nstart=2", {"l", 2, 1.0}},
        {"local accepted", "\nlocal= yt_local.song.mp3 \nduration=201", {"", 0, 1.0, "yt_local.song.mp3", 201}},
        {"local with slash", "l\nlocal=yt_local./x.mp3", {"l", 0, 1.0, "", 0, "", true}},
        {"local with backslash", "l\nlocal=yt_local.\\x.mp3", {"l", 0, 1.0, "", 0, "", true}},
        {"local with colon", "l\nlocal=yt_local.c:x.mp3", {"l", 0, 1.0, "", 0, "", true}},
        {"local with quote", "l\nlocal=yt_local.\"x.mp3", {"l", 0, 1.0, "", 0, "", true}},
        {"local wrong prefix", "l\nlocal=song.mp3", {"l", 0, 1.0, "", 0, "", true}},
        // Windows file names hold no control bytes, and a NUL would cut ffmpeg's command line short.
        {"local with a NUL", "l\nlocal=yt_local.a\0.mp3"sv, {"l", 0, 1.0, "", 0, "", true}},
        {"local with a control byte", "l\nlocal=yt_local.a\x1f.mp3", {"l", 0, 1.0, "", 0, "", true}},
        {"cookies with a control byte dropped", "l\ncookies=yt_cookies\x01.txt", {"l", 0, 1.0}},
        {"local bare prefix", "l\nlocal=yt_local.", {"l", 0, 1.0, "yt_local.", 0}},
        {"cookies accepted", "l\ncookies=yt_cookies.txt", {"l", 0, 1.0, "", 0, "yt_cookies.txt"}},
        {"cookies with path dropped", "l\ncookies=..\\yt_cookies.txt", {"l", 0, 1.0}},
        {"cookies wrong prefix dropped", "l\ncookies=cookies.txt", {"l", 0, 1.0}},
        {"empty file", "", {}},
        {"link beginning with a dash", "--exec calc", {"--exec calc", 0, 1.0, "", 0, "", false, true}},
        {"link with a control byte", "http://a\x01" "b", {"http://a\x01" "b", 0, 1.0, "", 0, "", false, true}},
        {"link with a tab inside", "http://a\tb", {"http://a\tb", 0, 1.0, "", 0, "", false, true}},
        {"link with DEL", "http://a\x7f", {"http://a\x7f", 0, 1.0, "", 0, "", false, true}},
        {"dash link with a local name", "-x\nlocal=yt_local.a.mp3", {"-x", 0, 1.0, "yt_local.a.mp3"}},
        {"non-ASCII link allowed", "https://x.test/\xC3\xA9", {"https://x.test/\xC3\xA9", 0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = parseRequest(c.text);
        EXPECT_EQ(r.link, c.expected.link);
        EXPECT_DOUBLE_EQ(r.start, c.expected.start);
        EXPECT_DOUBLE_EQ(r.speed, c.expected.speed);
        EXPECT_EQ(r.localName, c.expected.localName);
        EXPECT_DOUBLE_EQ(r.duration, c.expected.duration);
        EXPECT_EQ(r.cookieName, c.expected.cookieName);
        EXPECT_EQ(r.localRefused, c.expected.localRefused);
        EXPECT_EQ(r.linkRefused, c.expected.linkRefused);
    }
}

// A stand-in for Shift-JIS: a lead byte 0x81 to 0x9F takes the next byte along, as the
// code page does; the one pair used here is the character 表, whose second byte is 0x5C.
std::string fromShiftJis(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // The bounds check lets a lead byte that is the final byte, with no partner, be copied
        // through unchanged.
        if (byte >= 0x81 && byte <= 0x9F && i + 1 < bytes.size()) {
            // The one known pair becomes a fixed three-byte sequence and every other pair a single
            // '?', so a 0x5C second byte never reaches the output as a backslash.
            out += bytes.substr(i, 2) == "\x95\x5C" ? "\xE8\xA1\xA8" : "?";
            ++i;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

// Checked on the raw bytes, the 0x5C inside the double-byte character would look like a backslash
// and refuse valid names. After conversion it is gone, while a real backslash still refuses the
// local name and drops the cookie name.
TEST(ParseRequest, NamesAreCheckedOnceConverted) {
    struct {
        const char* name;
        std::string_view text;
        std::string localName;
        bool localRefused;
        std::string cookieName;
    } cases[] = {
        {"double-byte character ending in 0x5C", "\nlocal=yt_local.\x95\x5C.mp3\ncookies=yt_cookies\x95\x5C.txt",
         "yt_local.\xE8\xA1\xA8.mp3", false, "yt_cookies\xE8\xA1\xA8.txt"},
        {"a real backslash", "\nlocal=yt_local.a\\b.mp3\ncookies=yt_cookies\\a.txt", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = parseRequest(c.text, fromShiftJis);
        EXPECT_EQ(r.localName, c.localName);
        EXPECT_EQ(r.localRefused, c.localRefused);
        EXPECT_EQ(r.cookieName, c.cookieName);
    }
}

}  // namespace
}  // namespace relay
