#pragma once
// The restart monitor: notices when ffmpeg stopped, tells the end of a track from an
// early stop, and picks the stream back up where it broke off.

#include <cstdint>
#include <string_view>

#include "fetch_env.h"
#include "track.h"

namespace relay {

// ffmpeg writes constant 128 kbit/s MP3, so the file size places the source position.
constexpr double kStreamBytesPerSecond = 16'000.0;

// yt_error.txt when the relay gives up on a stream that was playing. Not final: the same
// request may well play once the network is back.
inline constexpr std::string_view kStreamLostMessage = "The stream broke off and could not be picked back up.";

// Seconds of source covered once the stream file holds `size` bytes.
double positionReached(int64_t size, const StreamState& state);

// Called once per watcher tick.
void restartMonitor(FetchEnv& env, StreamState& state);

}  // namespace relay
