/*
 * Checks parseResolveOutput, which reads the lines a resolver prints (live flag, duration, format
 * id, a JSON header object, the media address) into a status, a line count and a track. It also
 * checks errorMeansGone, which tells from one error line whether a link is gone for good.
 */
#include <gtest/gtest.h>

#include "resolve_output.h"

namespace relay {
namespace {

using namespace std::string_literals;

TEST(ResolveOutput, ReadsTheFivePrintedLines) {
    // The escaped quote inside the user agent comes back as a single quote, the User-Agent and
    // Accept entries stay out of the headers string, and the remaining entries join with CRLF.
    const char* headerLine =
        R"({"User-Agent": "Mozilla \"5\"", "Accept": "*/*", "Referer": "https://r.test/", "Cookie": "a=b"})";
    struct {
        const char* name;
        std::string printed;
        ResolveOutputStatus status;
        // Counts every printed line, so an ignored sixth line still counts.
        int lines;
        // Only the exact text True is live; the padded lower-case " true " is read as not live.
        bool live;
        // NA, like other non-numeric text, reads as 0.
        double duration;
        const char* formatId;
        const char* userAgent;
        const char* headers;
        // Blanks and a CR around the address are trimmed. A file: address, one too short to be a
        // link, or a NUL in the header object or the address gives NotALink.
        const char* url;
    } cases[] = {
        {"on demand", std::string("False\n212.0\n140\n") + headerLine + "\nhttps://m.test/a\n", ResolveOutputStatus::Ok,
         5, false, 212.0, "140", "Mozilla '5'", "Referer: https://r.test/\r\nCookie: a=b", "https://m.test/a"},
        {"live with no number", "True\nNA\n94\n{}\n  https://m.test/live.m3u8\t\r\nextra\n", ResolveOutputStatus::Ok, 6,
         true, 0.0, "94", "", "", "https://m.test/live.m3u8"},
        {"True only exactly", " true \n1\nf\n{}\nhttps://m\n", ResolveOutputStatus::Ok, 5, false, 1.0, "f", "", "",
         "https://m"},
        {"four lines", "False\n1\nf\n{}\n", ResolveOutputStatus::TooShort, 4, false, 0, "", "", "", ""},
        {"not a link", "False\n1\nf\n{}\nfile:///etc/passwd\n", ResolveOutputStatus::NotALink, 5, false, 1, "f", "", "",
         "file:///etc/passwd"},
        {"too short a link", "False\n1\nf\n{}\nhtt\n", ResolveOutputStatus::NotALink, 5, false, 1, "f", "", "", "htt"},
        {"NUL in the header object", "False\n1\nf\n{\"User-Agent\": \"a\0b\"}\nhttps://m.test/a\n"s,
         ResolveOutputStatus::NotALink, 5, false, 0, "", "", "", ""},
        {"NUL in the address", "False\n1\nf\n{}\nhttps://m.test/a\0b\n"s, ResolveOutputStatus::NotALink,
         5, false, 0, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResolveOutput out = parseResolveOutput(c.printed);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.lineCount, c.lines);
        // Track fields are compared only on Ok, so the values given in the other rows are never
        // checked.
        if (out.status != ResolveOutputStatus::Ok) continue;
        EXPECT_EQ(out.track.isLive, c.live);
        EXPECT_DOUBLE_EQ(out.track.duration, c.duration);
        EXPECT_EQ(out.track.formatId, c.formatId);
        EXPECT_EQ(out.track.userAgent, c.userAgent);
        EXPECT_EQ(out.track.headers, c.headers);
        EXPECT_EQ(out.track.url, c.url);
    }
}

// A pattern must appear with its exact letter case, so "Private video" matches but "private video"
// does not; an HTTP 403 line and an empty line are not taken as gone.
TEST(LinkIsGone, MatchesThePatternsCaseSensitively) {
    struct {
        const char* line;
        bool gone;
    } cases[] = {
        {"ERROR: [youtube] abc: Video unavailable", true},
        {"ERROR: [youtube] abc: Private video. Sign in", true},
        {"ERROR: [youtube] abc: private video", false},
        {"ERROR: [generic] x: Unsupported URL", true},
        {"ERROR: account has been terminated", true},
        {"ERROR: Incomplete YouTube ID abc", true},
        {"ERROR: 'x' is not a valid URL", true},
        {"ERROR: HTTP Error 403: Forbidden", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(errorMeansGone(c.line), c.gone);
    }
}

}  // namespace
}  // namespace relay
