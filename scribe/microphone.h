#pragma once
// Microphone capture through PortAudio, which is started afresh for every recording.

#include "capture.h"

#include <functional>
#include <string>

namespace scribe {

class Microphone {
public:
    Microphone() = default;
    ~Microphone() { close(); }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // Empty text once the stream runs and fills `store`, else the message for the game.
    // Each format tried may take the driver a long while: once `superseded` reads true
    // nobody waits for this opening, and no further format is tried.
    std::string open(const std::string& deviceName, CaptureStore& store, const std::function<bool()>& superseded);
    void closeStream();
    // closeStream, then terminate PortAudio when it was initialised.
    void close();
    bool streamOpen() const { return stream_ != nullptr; }

private:
    void* stream_ = nullptr;  // PaStream
    bool libraryReady_ = false;
};

}  // namespace scribe
