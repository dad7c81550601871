/*
 * Checks both directions of the cache entry text format. parseCacheEntry reads stored text against
 * the requested link and a given clock and returns a verdict, plus a filled track on a hit.
 * formatCacheEntry turns a resolved track into that text, or returns nothing. An entry is seven
 * newline-ended lines: link, expiry seconds, duration with three decimals, format id, user agent,
 * headers with tabs in place of CR LF, and the media address. The round-trip test feeds
 * formatCacheEntry's output straight back into parseCacheEntry, so both must agree on this layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "cache_format.h"

namespace relay {
namespace {

// The clock every lookup is judged against, so the margin cases are exact: kNow + 300 must hit and
// kNow + 299 must read as expired.
constexpr int64_t kNow = 1'700'000'000;
const std::string kLink = "https://www.youtube.com/watch?v=abc";

// Builds a well-formed seven-line entry in which only the link, the expiry and the address vary.
// The middle lines match what the hit test checks: 212.5 s, format 140, UA/1 and two tab-joined
// headers.
std::string entry(const std::string& link, int64_t expiry, const std::string& url = "https://media.test/a?expire=1") {
    return link + "\n" + std::to_string(expiry) + "\n212.500\n140\nUA/1\nReferer: r\tOrigin: o\n" + url + "\n";
}

TEST(CacheLookup, VerdictsAndTheThreeHundredSecondMargin) {
    struct {
        const char* name;
        std::string text;
        CacheVerdict verdict;
    } cases[] = {
        {"300 s ahead is a hit", entry(kLink, kNow + 300), CacheVerdict::Hit},
        {"299 s ahead is expired", entry(kLink, kNow + 299), CacheVerdict::Expired},
        {"already past is expired", entry(kLink, kNow - 10), CacheVerdict::Expired},
        {"unreadable expiry reads 0", kLink + "\nsoon\n1\nf\nu\nh\nhttps://m\n", CacheVerdict::Expired},
        {"other link misses and stays", entry("https://other.test/", kNow + 9999), CacheVerdict::Miss},
        {"link differs by a CR", entry(kLink + "\r", kNow + 9999), CacheVerdict::Miss},
        {"six lines miss", kLink + "\n1\n2\n3\n4\n5\n", CacheVerdict::Miss},
        {"unended last line dropped", entry(kLink, kNow + 9999).substr(0, entry(kLink, kNow + 9999).size() - 1),
         CacheVerdict::Miss},
        {"address not http misses", entry(kLink, kNow + 9999, "ftp://media.test/a"), CacheVerdict::Miss},
        {"address too short misses", entry(kLink, kNow + 9999, "htt"), CacheVerdict::Miss},
        {"empty file", "", CacheVerdict::Miss},
    };
    // The cases show several rules. A wrong link is a Miss, not Expired. The link must match
    // exactly, so one trailing CR misses. Text whose last line lacks its newline counts as six
    // lines and misses. The address must start with http.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseCacheEntry(c.text, kLink, kNow).verdict, c.verdict);
    }
}

TEST(CacheLookup, HitFillsTheTrackWithHeadersRejoined) {
    CacheLookup lookup = parseCacheEntry(entry(kLink, kNow + 1000), kLink, kNow);
    ASSERT_EQ(lookup.verdict, CacheVerdict::Hit);
    EXPECT_FALSE(lookup.track.isLive);
    EXPECT_FALSE(lookup.track.plainSeek);
    EXPECT_DOUBLE_EQ(lookup.track.duration, 212.5);
    EXPECT_EQ(lookup.track.formatId, "140");
    EXPECT_EQ(lookup.track.userAgent, "UA/1");
    // The tab stored between headers is turned back into CR LF on the way in.
    EXPECT_EQ(lookup.track.headers, "Referer: r\r\nOrigin: o");
    EXPECT_EQ(lookup.track.url, "https://media.test/a?expire=1");
}

// The expiry is read from the address itself, from an expire= query value or an /expire/ path
// segment. Letters, zero or a negative value after the marker, or a live track, mean no entry is
// written.
TEST(CacheStore, WritesOnlyAddressesThatCarryAnExpiry) {
    struct {
        const char* name;
        std::string url;
        bool live;
        bool stored;
        int64_t expiry;
    } cases[] = {
        {"expire= query", "https://m.test/v?id=1&expire=1700001234&x=y", false, true, 1700001234},
        {"/expire/ path", "https://m.test/v/expire/1700005678/sig", false, true, 1700005678},
        {"no marker", "https://m.test/v?id=1", false, false, 0},
        {"letters after marker", "https://m.test/v?expire=soon", false, false, 0},
        {"zero expiry", "https://m.test/v?expire=0", false, false, 0},
        {"negative expiry", "https://m.test/v?expire=-5", false, false, 0},
        {"live track", "https://m.test/v?expire=1700001234", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackInfo track;
        track.isLive = c.live;
        track.url = c.url;
        std::optional<std::string> text = formatCacheEntry(kLink, track);
        EXPECT_EQ(text.has_value(), c.stored);
        if (text) {
            // The expiry is the second line, so it starts just after the link and its newline.
            size_t begin = kLink.size() + 1;
            EXPECT_EQ(text->substr(begin, text->find('\n', begin) - begin), std::to_string(c.expiry));
        }
    }
}

// Quotes in the user agent are written as they are, because the format is line-based and never
// quoted. A duration of 201.25 is written as 201.250 and still reads back equal.
TEST(CacheStore, RoundTripsThroughTheFileFormat) {
    TrackInfo track;
    track.duration = 201.25;
    track.formatId = "251";
    track.userAgent = "Agent 'quoted'";
    track.headers = "Referer: https://r.test/\r\nOrigin: https://o.test";
    track.url = "https://m.test/v?expire=1700009999&sig=1";
    std::optional<std::string> text = formatCacheEntry(kLink, track);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kLink + "\n1700009999\n201.250\n251\nAgent 'quoted'\n"
                             "Referer: https://r.test/\tOrigin: https://o.test\n"
                             "https://m.test/v?expire=1700009999&sig=1\n");
    CacheLookup back = parseCacheEntry(*text, kLink, kNow);
    ASSERT_EQ(back.verdict, CacheVerdict::Hit);
    EXPECT_EQ(back.track.headers, track.headers);
    EXPECT_EQ(back.track.url, track.url);
    EXPECT_DOUBLE_EQ(back.track.duration, track.duration);
}

TEST(CacheStore, RefusesFieldsThatWouldBreakTheLineLayout) {
    struct {
        const char* name;
        const char* userAgent;
        const char* headers;
    } cases[] = {
        {"line feed in a field", "two\nlines", ""},
        // Tabs stand for the CR LF between headers: a tab inside a value would come back
        // as a line break that splits the header in two.
        {"tab inside a header value", "ua", "Cookie: a\tb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackInfo track;
        track.url = "https://m.test/v?expire=1700009999";
        track.userAgent = c.userAgent;
        track.headers = c.headers;
        // Rather than write text that would read back differently, formatCacheEntry returns
        // nothing.
        EXPECT_FALSE(formatCacheEntry(kLink, track));
    }
}

}  // namespace
}  // namespace relay
