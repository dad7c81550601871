/*
 * Checks three helpers that turn relay state into what the game reads: the text of the ready file,
 * the text of the error file and the verdict on the game's heartbeat. Each row or expectation pins
 * down one rule by its exact output.
 */
#include <gtest/gtest.h>

#include "control.h"

namespace relay {
namespace {

TEST(ReadyFile, FieldsInOrderWithThreeDecimals) {
    // The second row shows a live stream writing speed 1.000 whatever speed is asked, and every
    // number printed with three decimals, so 90 becomes 90.000.
    struct {
        const char* name;
        StreamStart start;
        double speed;
        const char* text;
    } cases[] = {
        {"on demand", {90, false, 212.5}, 1.5, "41755\nlive=0\nstart=90.000\nduration=212.500\nspeed=1.500\n"},
        {"live ignores speed", {0, true, 0}, 2.0, "41755\nlive=1\nstart=0.000\nduration=0.000\nspeed=1.000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readyFileText(41755, c.start, c.speed), c.text);
    }
}

TEST(ErrorFile, ReasonFromTheToolsThenTheFallbackText) {
    // The rows fix the order of choice: a yt-dlp ERROR line beats ffmpeg's text, losing its
    // leading part and whatever follows the semicolon. ffmpeg's line is used only when yt-dlp gave
    // none. A bare "ERROR: " still counts as a yt-dlp line and yields the fallback text. gone adds
    // "final: ".
    struct {
        const char* ytdlp;
        const char* ffmpeg;
        bool gone;
        const char* text;
    } cases[] = {
        {"ERROR: [youtube] abc123: Video unavailable; please report this issue", "x", true,
         "final: Video unavailable"},
        {"", "Connection refused", false, "Connection refused"},
        {"", "", false, "No audio could be fetched"},
        {"", "", true, "final: No audio could be fetched"},
        {"ERROR: ", "ignored because yt-dlp had a line", false, "No audio could be fetched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ytdlp);
        EXPECT_EQ(fetchErrorText(c.ytdlp, c.ffmpeg, c.gone), c.text);
    }
}

TEST(Heartbeat, MissingOrStaleMeansTheGameIsGone) {
    // The cut-off lies between 30 and 31: an age of 30 still counts as present and 31 as gone,
    // while a missing heartbeat is gone at any age.
    EXPECT_FALSE(heartbeatLost(true, 0));
    EXPECT_FALSE(heartbeatLost(true, 30));
    EXPECT_TRUE(heartbeatLost(true, 31));
    EXPECT_TRUE(heartbeatLost(false, 0));
}

}  // namespace
}  // namespace relay
