#pragma once
// The speech model context and one greedy transcription through whisper.cpp.

#include "engine.h"

#include <atomic>
#include <string>

struct whisper_context;

namespace scribe {

// Installs a log callback that drops every message of whisper.cpp and ggml.
void silenceWhisperLog();
// Gives whisper.cpp and ggml their own log callbacks back.
void restoreWhisperLog();

class Recognizer {
public:
    Recognizer() = default;
    ~Recognizer() { release(); }
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    bool create(const std::string& modelPath);
    void release();
    bool resident() const { return context_ != nullptr; }
    RecognitionOutcome run(const float* samples, size_t count, const RecognitionRequest& request,
                           const std::atomic<bool>& abort);

private:
    whisper_context* context_ = nullptr;
};

}  // namespace scribe
