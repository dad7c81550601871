/*
 * Checks the yt-dlp and ffmpeg command lines in two ways: character for character, and by
 * splitting them with the Windows parser CommandLineToArgvW. The split confirms that each path,
 * link, user agent and header block reaches the tool as exactly one argument. quoteArgument always
 * wraps text in quotes and escapes backslashes only where they come before a quote or the closing
 * quote. The direct fetch cases trace how seek start, resume, speed, liveness and local files
 * change ffmpeg's input options.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "command_lines.h"

namespace relay {
namespace {

// These paths have no spaces, yet the expected strings show they are still quoted.
const std::string kYtdlp = "C:\\games\\lib\\yt-dlp.exe";
const std::string kFfmpeg = "C:\\games\\lib\\ffmpeg.exe";

// Converts UTF-8 to UTF-16 in two passes, first to size the buffer and then to fill it, because
// CommandLineToArgvW takes wide text.
std::wstring widen(const std::string& text) {
    int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
    return wide;
}

// The arguments a tool sees, split by the system's own parser.
std::vector<std::wstring> argvOf(const std::string& commandLine) {
    int count = 0;
    // The returned array is one allocation that LocalFree releases once the strings are copied
    // out.
    LPWSTR* args = CommandLineToArgvW(widen(commandLine).c_str(), &count);
    std::vector<std::wstring> out;
    for (int i = 0; i < count; ++i) out.emplace_back(args[i]);
    LocalFree(args);
    return out;
}

TEST(QuoteArgument, FollowsTheWindowsArgumentRules) {
    struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"https://x.test/a?b=c&d=e", "\"https://x.test/a?b=c&d=e\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\dir\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\b", "\"a\\b\""},
    };
    // A trailing backslash is doubled so it cannot escape the closing quote. For a\"b, the
    // backslash before the quote becomes two and the quote becomes \", while a lone backslash
    // elsewhere is left alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quoteArgument(c.text), c.quoted);
    }
}

TEST(QuoteArgument, EveryLinkReachesTheToolAsOneArgument) {
    const char* links[] = {
        "https://www.youtube.com/watch?v=abc",
        "https://x.test/\" --exec calc \"",
        "https://x.test/trailing\\",
        "https://x.test/many\\\\\\",
        "https://x.test/\\\"mixed\\\\\"",
        "\"",
        "a b\tc",
        "https://x.test/%PATH%&|^<>",
        "https://x.test/\xC3\xA9\xE2\x82\xAC",
    };
    // The links mix embedded quotes, trailing and repeated backslashes, a tab, shell
    // metacharacters and non-ASCII bytes. Each must come back unchanged as the last argument,
    // which shows that nothing the link holds can add or split arguments.
    for (const char* link : links) {
        SCOPED_TRACE(link);
        std::vector<std::wstring> args = argvOf(resolveCommand(kYtdlp, "", "android", link));
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.front(), widen(kYtdlp));
        EXPECT_EQ(args.back(), widen(link));
        EXPECT_EQ(args.size(), 20u);  // tool, 4 flags, -f X, --extractor-args X, 5 x --print X, link
        args = argvOf(downloaderCommand(kYtdlp, cookiesOptionFor("C:\\g\\yt_cookies_relay.txt"), "", link));
        EXPECT_EQ(args.back(), widen(link));
        TrackInfo track;
        track.url = link;
        track.userAgent = link;
        track.headers = std::string("Referer: ") + link + "\r\nOrigin: o";
        // Positions 6 and 8 follow from the fixed head: tool, -hide_banner, -loglevel, error,
        // -nostdin, then -user_agent and its value, then -headers and its value. The header value
        // keeps a real CR LF inside one argument.
        args = argvOf(directFetchCommand(kFfmpeg, track, 0, false, 1.0));
        ASSERT_GE(args.size(), 9u);
        EXPECT_EQ(args[6], widen(link));  // after -user_agent
        EXPECT_EQ(args[8], widen(std::string("Referer: ") + link + "\r\nOrigin: o"));  // after -headers
    }
}

TEST(CommandLines, ResolutionRunCharacterForCharacter) {
    // Naming a client adds --extractor-args, and an empty client leaves it out. A cookies option
    // goes before -f. The five --print values come out in the order is_live, duration, format_id,
    // headers as JSON and url, which the resolver reads line by line.
    EXPECT_EQ(resolveCommand(kYtdlp, "", "android", "https://youtu.be/abc"),
              "\"C:\\games\\lib\\yt-dlp.exe\" --simulate --no-warnings --no-playlist --no-check-certificates"
              " -f \"bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]/93/94/92/91/best[protocol=https]/best\""
              " --extractor-args \"youtube:player_client=android\""
              " --print \"%(is_live)s\" --print \"%(duration)s\" --print \"%(format_id)s\""
              " --print \"%(http_headers)j\" --print \"%(url)s\" \"https://youtu.be/abc\"");
    EXPECT_EQ(resolveCommand(kYtdlp, cookiesOptionFor("C:\\games\\lib\\yt_cookies_relay.txt"), "", "L"),
              "\"C:\\games\\lib\\yt-dlp.exe\" --simulate --no-warnings --no-playlist --no-check-certificates"
              " --cookies \"C:\\games\\lib\\yt_cookies_relay.txt\""
              " -f \"bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]/93/94/92/91/best[protocol=https]/best\""
              " --print \"%(is_live)s\" --print \"%(duration)s\" --print \"%(format_id)s\""
              " --print \"%(http_headers)j\" --print \"%(url)s\" \"L\"");
}

TEST(CommandLines, DownloaderAndUpdateRuns) {
    // The downloader writes the audio to standard output through -o -. The cookies option and the
    // client both come before the output option and are left out when empty.
    EXPECT_EQ(downloaderCommand(kYtdlp, " --cookies \"C:\\c.txt\"", "tv", "L"),
              "\"C:\\games\\lib\\yt-dlp.exe\" -f \"bestaudio[ext=m4a]/bestaudio/best\""
              " --no-warnings --no-playlist --no-part --no-progress --no-check-certificates"
              " --cookies \"C:\\c.txt\" --extractor-args \"youtube:player_client=tv\" -o - \"L\"");
    EXPECT_EQ(downloaderCommand(kYtdlp, "", "", "L"),
              "\"C:\\games\\lib\\yt-dlp.exe\" -f \"bestaudio[ext=m4a]/bestaudio/best\""
              " --no-warnings --no-playlist --no-part --no-progress --no-check-certificates -o - \"L\"");
    EXPECT_EQ(updateCommand(kYtdlp), "\"C:\\games\\lib\\yt-dlp.exe\" --update");
}

TEST(CommandLines, DirectFetchInputOptions) {
    const std::string head = "\"C:\\games\\lib\\ffmpeg.exe\" -hide_banner -loglevel error -nostdin";
    const std::string tail = " -c:a libmp3lame -b:a 128k -flush_packets 1 -write_xing 0 -id3v2_version 0 -f mp3 pipe:1";
    TrackInfo onDemand;
    onDemand.url = "https://m.test/a";
    TrackInfo withHeaders = onDemand;
    withHeaders.userAgent = "UA 1";
    withHeaders.headers = "Referer: r\r\nOrigin: o";
    TrackInfo live;
    live.isLive = true;
    live.url = "https://m.test/l.m3u8";
    TrackInfo local;
    local.plainSeek = true;
    local.url = "C:\\games\\lib\\yt_local.a.mp3";
    struct {
        const char* name;
        const TrackInfo& track;
        double start;
        bool resume;
        double speed;
        std::string expected;
    } cases[] = {
        {"on demand from 0", onDemand, 0.0, false, 1.0,
         head + " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/a\" -vn" + tail},
        {"on demand seek and tempo", onDemand, 45.0, true, 1.5,
         head + " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5 -seek2any 1 -ss 45.000"
                " -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/a\" -vn -af atempo=1.500" + tail},
        {"start 0.5 is no seek", onDemand, 0.5, false, 1.0005,
         head + " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/a\" -vn" + tail},
        {"speed 0.999 changes tempo", onDemand, 0.0, false, 0.999,
         head + " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/a\" -vn"
                " -af atempo=0.999" + tail},
        {"headers", withHeaders, 0.0, false, 1.0,
         head + " -user_agent \"UA 1\" -headers \"Referer: r\r\nOrigin: o\""
                " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/a\" -vn" + tail},
        {"live first start", live, 30.0, false, 2.0,
         head + " -live_start_index -3 -analyzeduration 1000000 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/l.m3u8\" -vn" + tail},
        {"live restart", live, 0.0, true, 1.0,
         head + " -live_start_index -1 -analyzeduration 1000000 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i \"https://m.test/l.m3u8\" -vn" + tail},
        {"local file", local, 12.25, false, 0.75,
         head + " -ss 12.250 -protocol_whitelist file -i \"C:\\games\\lib\\yt_local.a.mp3\" -vn -af atempo=0.750" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases show these rules. A start of 0.5 gives no seek, while 45 adds -seek2any 1 -ss
        // 45.000 ahead of -i. Speed 1.0005 counts as normal, but 0.999 adds atempo. A live input
        // ignores start and speed, reading from index -3 on a first start and -1 on resume. A
        // local file seeks without seek2any or reconnect, allows only the file protocol and keeps
        // the tempo.
        EXPECT_EQ(directFetchCommand(kFfmpeg, c.track, c.start, c.resume, c.speed), c.expected);
    }
}

TEST(CommandLines, PipelineStage) {
    // The pipeline stage reads yt-dlp's output from standard input only, formats the tempo with
    // three decimals, and overwrites the stream file with -y. Unlike the direct fetch, it sets no
    // Xing or ID3 options.
    EXPECT_EQ(pipelineCommand(kFfmpeg, 1.0, "C:\\games\\lib\\yt_stream.mp3"),
              "\"C:\\games\\lib\\ffmpeg.exe\" -probesize 32k -analyzeduration 0 -protocol_whitelist pipe -i pipe:0 -vn"
              " -c:a libmp3lame -b:a 128k -flush_packets 1 -f mp3 -y \"C:\\games\\lib\\yt_stream.mp3\"");
    EXPECT_EQ(pipelineCommand(kFfmpeg, 2.0, "C:\\s.mp3"),
              "\"C:\\games\\lib\\ffmpeg.exe\" -probesize 32k -analyzeduration 0 -protocol_whitelist pipe -i pipe:0 -vn -af atempo=2.000"
              " -c:a libmp3lame -b:a 128k -flush_packets 1 -f mp3 -y \"C:\\s.mp3\"");
}

}  // namespace
}  // namespace relay
