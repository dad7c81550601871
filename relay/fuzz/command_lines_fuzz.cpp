// Every command line the relay builds from outside input (the game's request, yt-dlp's
// printed lines) must reach yt-dlp and ffmpeg as exactly the intended arguments when the
// tool splits it by the Windows rules. The input: one byte of choices, two bytes giving
// the request file's length, the request file, then yt_info.txt.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "command_lines.h"
#include "request.h"
#include "resolve_output.h"
#include "tests/fuzzing/fuzz_support.h"
#include "tests/windows_arguments.h"
#include "text.h"

namespace {

using Args = std::vector<std::string>;

// Program folders the relay may sit in.
const std::string kFolders[] = {"C:\\games\\lib", "C:\\Program Files (x86)\\Game\\lib", "D:\\J\xC3\xA9u \xE2\x82\xAC\\lib"};

// The line built from fuzzed values splits like the line built from plain placeholders,
// except that where a placeholder stood its value arrives whole.
void checkSameShape(const std::string& built, const std::string& withPlaceholders,
                    const std::vector<std::pair<std::string, std::string>>& placeholders) {
    const Args args = relay::splitWindowsCommandLine(built);
    const Args shape = relay::splitWindowsCommandLine(withPlaceholders);
    QV_FUZZ_CHECK(args.size() == shape.size());
    for (size_t i = 0; i < args.size(); ++i) {
        std::string expected = shape[i];
        for (const auto& [placeholder, value] : placeholders) {
            if (shape[i] == placeholder) expected = value;
        }
        QV_FUZZ_CHECK(args[i] == expected);
    }
    // A number ffmpeg reads is a plain decimal.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-ss") QV_FUZZ_CHECK(args[i + 1].find_first_not_of("0123456789.") == std::string::npos);
    }
}

relay::TrackInfo placeholdersFor(const relay::TrackInfo& track) {
    relay::TrackInfo shape = track;
    if (!shape.userAgent.empty()) shape.userAgent = "@UA@";
    if (!shape.headers.empty()) shape.headers = "@HEADERS@";
    shape.url = "@URL@";
    return shape;
}

void checkDirectFetch(const std::string& ffmpeg, const relay::TrackInfo& track, double start, bool resume,
                      double speed) {
    checkSameShape(relay::directFetchCommand(ffmpeg, track, start, resume, speed),
                   relay::directFetchCommand(ffmpeg, placeholdersFor(track), start, resume, speed),
                   {{"@UA@", track.userAgent}, {"@HEADERS@", track.headers}, {"@URL@", track.url}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choices = data[0];
    const std::string_view rest = qvfuzz::bytesOf(data + 3, size - 3);
    const size_t requestLength = std::min<size_t>(data[1] | (data[2] << 8), rest.size());
    const std::string_view files[] = {rest.substr(0, requestLength), rest.substr(requestLength)};
    const std::string& folder = kFolders[choices % 3];
    const std::string client(relay::kPlayerClients[(choices / 3) % 5]);
    const bool resume = (choices & 0x80) != 0;
    const std::string ytdlp = folder + "\\yt-dlp.exe";
    const std::string ffmpeg = folder + "\\ffmpeg.exe";

    const relay::Request request = relay::parseRequest(files[0]);
    QV_FUZZ_CHECK(std::isfinite(request.start) && std::isfinite(request.speed));
    const std::string cookies =
        request.cookieName.empty() ? std::string() : relay::cookiesOptionFor(folder + "\\yt_cookies_relay.txt");

    checkSameShape(relay::pipelineCommand(ffmpeg, request.speed, folder + "\\yt_stream.mp3"),
                   relay::pipelineCommand(ffmpeg, request.speed, "@STREAM@"),
                   {{"@STREAM@", folder + "\\yt_stream.mp3"}});

    if (!request.localName.empty()) {
        relay::TrackInfo local;
        local.plainSeek = true;
        local.duration = request.duration;
        local.url = folder + "\\" + request.localName;
        checkDirectFetch(ffmpeg, local, request.start, resume, request.speed);
    } else if (!request.link.empty() && !request.linkRefused) {
        const std::string& link = request.link;
        checkSameShape(relay::resolveCommand(ytdlp, cookies, client, link),
                       relay::resolveCommand(ytdlp, cookies, client, "@LINK@"), {{"@LINK@", link}});
        checkSameShape(relay::downloaderCommand(ytdlp, cookies, client, link),
                       relay::downloaderCommand(ytdlp, cookies, client, "@LINK@"), {{"@LINK@", link}});
        // A plain web address goes to ffmpeg as it is.
        relay::TrackInfo address;
        address.formatId = "address";
        address.url = link;
        checkDirectFetch(ffmpeg, address, request.start, resume, request.speed);
    }

    const relay::ResolveOutput resolved = relay::parseResolveOutput(files[1]);
    if (resolved.status == relay::ResolveOutputStatus::Ok) {
        checkDirectFetch(ffmpeg, resolved.track, request.start, resume, request.speed);
    }
    return 0;
}
