/*
 * Turns stream facts and tool reason lines into control-file text, and decides whether the
 * heartbeat is lost; each function only computes from its arguments and touches no file.
 */
#include "control.h"

#include "text.h"

namespace relay {

std::string readyFileText(int port, const StreamStart& start, double requestSpeed) {
    return formatText("%d\nlive=%d\nstart=%.3f\nduration=%.3f\nspeed=%.3f\n", port, start.live ? 1 : 0, start.start,
                      start.duration, start.live ? 1.0 : requestSpeed);
}

std::string fetchErrorText(std::string_view ytdlpLine, std::string_view ffmpegLine, bool gone) {
    std::string text = cleanErrorText(ytdlpLine.empty() ? ffmpegLine : ytdlpLine);
    if (text.empty()) text = "No audio could be fetched";
    // A gone link gets the "final: " prefix, which the refused-file and refused-link messages also
    // carry.
    return gone ? "final: " + text : text;
}

bool heartbeatLost(bool aliveFileExists, int64_t ageSeconds) {
    return !aliveFileExists || ageSeconds > kHeartbeatMaxAgeSeconds;
}

}  // namespace relay
