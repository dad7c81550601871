#pragma once
// The game's yt_request.txt: link on line 1, then optional key lines.

#include <string>
#include <string_view>

namespace relay {

struct Request {
    std::string link;        // line 1, trimmed
    double start = 0.0;      // seconds, never negative
    double speed = 1.0;      // 0.5 to 3, else 1
    std::string localName;   // empty unless it passed the name checks
    double duration = 0.0;
    std::string cookieName;  // empty unless it passed the name checks
    bool localRefused = false;  // a local name was given but failed the checks
    bool linkRefused = false;   // the link could be read by a tool as an option or holds control bytes
};

// Turns one part of the request (the link, a file name) into UTF-8; the game may write
// its own code page.
using TextPartConverter = std::string (*)(std::string_view bytes);

// The names are checked once converted: in a double-byte code page the second byte of a
// character may be 0x5C, which is no backslash once the name is read as it is meant.
Request parseRequest(std::string_view text, TextPartConverter toUtf8 = nullptr);

// A name the game may hand over: no path pieces, no quote, no control byte, the expected prefix.
bool isSafeFileName(std::string_view name, std::string_view requiredPrefix);

// A link that yt-dlp would take as an option, or that holds control bytes, is never run.
bool isPlayableLink(std::string_view link);

}  // namespace relay
