#pragma once
// What a yt-dlp resolution run printed (yt_info.txt) and what its error line means.

#include <string>
#include <string_view>

#include "track.h"

namespace relay {

enum class ResolveOutputStatus { Ok, TooShort, NotALink };

struct ResolveOutput {
    ResolveOutputStatus status = ResolveOutputStatus::TooShort;
    int lineCount = 0;
    TrackInfo track;
};

ResolveOutput parseResolveOutput(std::string_view printedText);

// True when yt-dlp's error line says the media is gone for every player client.
bool errorMeansGone(std::string_view errorLine);

// The player clients in the order they are tried; empty means yt-dlp's default.
inline constexpr std::string_view kPlayerClients[] = {"android", "tv", "web_safari", "ios", ""};

// The client name as the log shows it.
std::string shownClientName(std::string_view client);

}  // namespace relay
