#include "command_lines.h"

#include "text.h"

namespace relay {
namespace {

// Below this a requested start is not worth a seek.
constexpr double kLeastSeekSeconds = 0.5;

// What ffmpeg may open for each kind of input. A remote playlist names its own entries,
// so without a list a hostile server could hand ffmpeg local files or other protocols
// to play into the game's stream. Streaming needs HTTP(S) (over TLS and TCP), the
// tunnel through a proxy that http_proxy names for https, and, for encrypted HLS
// segments, crypto; a local file needs only file; the downloader pipeline reads only
// its pipe.
constexpr std::string_view kRemoteProtocols = " -protocol_whitelist http,https,httpproxy,tls,tcp,crypto";
constexpr std::string_view kLocalProtocols = " -protocol_whitelist file";
constexpr std::string_view kPipeProtocols = " -protocol_whitelist pipe";

std::string toolPiece(std::string_view exe) {
    // A folder name cannot hold a quote, and the program name is read up to the next quote.
    std::string out("\"");
    out.append(exe).push_back('"');
    return out;
}

std::string clientOption(std::string_view client) {
    if (client.empty()) return {};
    std::string out(" --extractor-args \"youtube:player_client=");
    out.append(client).push_back('"');
    return out;
}

std::string tempoOption(double speed) {
    return speedIsPlain(speed) ? std::string() : formatText(" -af atempo=%.3f", speed);
}

}  // namespace

bool speedIsPlain(double speed) { return speed > 0.999 && speed < 1.001; }

std::string quoteArgument(std::string_view text) {
    std::string out("\"");
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string cookiesOptionFor(std::string_view cookieCopyPath) {
    return " --cookies " + quoteArgument(cookieCopyPath);
}

std::string resolveCommand(std::string_view ytdlpExe, std::string_view cookiesOption, std::string_view client,
                           std::string_view link) {
    std::string cmd = toolPiece(ytdlpExe);
    cmd.append(" --simulate --no-warnings --no-playlist --no-check-certificates");
    cmd.append(cookiesOption);
    cmd.append(" -f \"bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]/93/94/92/91/best[protocol=https]/best\"");
    cmd.append(clientOption(client));
    cmd.append(" --print \"%(is_live)s\" --print \"%(duration)s\" --print \"%(format_id)s\"");
    cmd.append(" --print \"%(http_headers)j\" --print \"%(url)s\"");
    cmd.append(" ").append(quoteArgument(link));
    return cmd;
}

std::string downloaderCommand(std::string_view ytdlpExe, std::string_view cookiesOption, std::string_view client,
                              std::string_view link) {
    std::string cmd = toolPiece(ytdlpExe);
    cmd.append(" -f \"bestaudio[ext=m4a]/bestaudio/best\"");
    cmd.append(" --no-warnings --no-playlist --no-part --no-progress --no-check-certificates");
    cmd.append(cookiesOption);
    cmd.append(clientOption(client));
    cmd.append(" -o - ").append(quoteArgument(link));
    return cmd;
}

std::string updateCommand(std::string_view ytdlpExe) { return toolPiece(ytdlpExe) + " --update"; }

constexpr std::string_view kReadTimeoutOption = " -rw_timeout 10000000";

std::string directFetchCommand(std::string_view ffmpegExe, const TrackInfo& track, double start, bool resume,
                               double speed) {
    std::string cmd = toolPiece(ffmpegExe);
    cmd.append(" -hide_banner -loglevel error -nostdin");
    if (!track.userAgent.empty()) cmd.append(" -user_agent ").append(quoteArgument(track.userAgent));
    if (!track.headers.empty()) cmd.append(" -headers ").append(quoteArgument(track.headers));
    if (track.isLive) {
        // A restart rejoins closer to the live edge than a first start.
        cmd.append(resume ? " -live_start_index -1" : " -live_start_index -3");
        cmd.append(" -analyzeduration 1000000");
    } else if (track.plainSeek) {
        if (start > kLeastSeekSeconds) cmd.append(formatText(" -ss %.3f", start));
    } else {
        cmd.append(" -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5");
        if (start > kLeastSeekSeconds) cmd.append(formatText(" -seek2any 1 -ss %.3f", start));
    }
    // A server that accepts and then sends nothing would hold ffmpeg for ever; with a
    // read time-out it ends and says why, and the restart monitor picks the stream up.
    if (!track.plainSeek) cmd.append(kReadTimeoutOption);
    cmd.append(track.plainSeek ? kLocalProtocols : kRemoteProtocols);
    cmd.append(" -i ").append(quoteArgument(track.url)).append(" -vn");
    if (!track.isLive) cmd.append(tempoOption(speed));
    cmd.append(" -c:a libmp3lame -b:a 128k -flush_packets 1 -write_xing 0 -id3v2_version 0 -f mp3 pipe:1");
    return cmd;
}

std::string pipelineCommand(std::string_view ffmpegExe, double speed, std::string_view streamPath) {
    std::string cmd = toolPiece(ffmpegExe);
    cmd.append(" -probesize 32k -analyzeduration 0").append(kPipeProtocols).append(" -i pipe:0 -vn");
    cmd.append(tempoOption(speed));
    cmd.append(" -c:a libmp3lame -b:a 128k -flush_packets 1 -f mp3 -y ").append(quoteArgument(streamPath));
    return cmd;
}

}  // namespace relay
