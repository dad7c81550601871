#pragma once
// What the relay writes into its control files, and the heartbeat rule.

#include <cstdint>
#include <string>
#include <string_view>

#include "track.h"

namespace relay {

inline constexpr std::string_view kRefusedFileMessage = "final: That file can't be played.";
inline constexpr std::string_view kRefusedLinkMessage = "final: That link can't be played.";

// yt_ready.txt: port, live flag, start, duration and speed (1 for a live broadcast).
std::string readyFileText(int port, const StreamStart& start, double requestSpeed);

// yt_error.txt after a failed fetch, from the tools' reason lines (yt-dlp's first).
std::string fetchErrorText(std::string_view ytdlpLine, std::string_view ffmpegLine, bool gone);

// The game refreshes yt_alive.txt; once the watcher has run for a minute, a file that is
// missing or older than 30 s means the game has died.
constexpr double kHeartbeatGraceSeconds = 60.0;
constexpr int64_t kHeartbeatMaxAgeSeconds = 30;
bool heartbeatLost(bool aliveFileExists, int64_t ageSeconds);

}  // namespace relay
