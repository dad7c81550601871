#pragma once
// Every command line the relay gives yt-dlp and ffmpeg, built piece by piece.

#include <string>
#include <string_view>

#include "track.h"

namespace relay {

// `text` in double quotes so that the Windows argument rules hand it to the tool as
// exactly one argument: a quote inside becomes \", backslashes before a quote and
// before the closing quote are doubled. Other text stays as it is.
std::string quoteArgument(std::string_view text);

// " --cookies \"<path>\"" for the relay's copy of the game's cookie file.
std::string cookiesOptionFor(std::string_view cookieCopyPath);

// `ytdlpExe`/`ffmpegExe` are full paths of the tools; `cookiesOption` is empty or as above.
std::string resolveCommand(std::string_view ytdlpExe, std::string_view cookiesOption, std::string_view client,
                           std::string_view link);
std::string downloaderCommand(std::string_view ytdlpExe, std::string_view cookiesOption, std::string_view client,
                              std::string_view link);
std::string updateCommand(std::string_view ytdlpExe);
std::string directFetchCommand(std::string_view ffmpegExe, const TrackInfo& track, double start, bool resume,
                               double speed);
std::string pipelineCommand(std::string_view ffmpegExe, double speed, std::string_view streamPath);

// Tempo is left alone when the speed is this close to 1.
bool speedIsPlain(double speed);

}  // namespace relay
