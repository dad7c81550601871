#include "recognizer.h"

#include <whisper.h>

namespace scribe {
namespace {

void dropLogMessage(ggml_log_level, const char*, void*) {}

// whisper.cpp polls this from its compute loop; only one recognition runs at a time
// (on the worker), so one pointer to the pending-command flag serves.
std::atomic<const std::atomic<bool>*> abortFlag{nullptr};

bool abortRequested(void*) {
    const std::atomic<bool>* flag = abortFlag.load();
    return flag && flag->load();
}

// Called before every encoder pass: the only way to stop before one (language detection
// runs its own pass without asking the abort callback, and the abort callback is only
// asked after a whole pass).
bool encoderMayBegin(whisper_context*, whisper_state*, void*) { return !abortRequested(nullptr); }

}  // namespace

void silenceWhisperLog() { whisper_log_set(dropLogMessage, nullptr); }

// whisper_log_set passes the callback on to ggml; a null one puts both defaults back.
void restoreWhisperLog() { whisper_log_set(nullptr, nullptr); }

bool Recognizer::create(const std::string& modelPath) {
    release();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    context_ = whisper_init_from_file_with_params(modelPath.c_str(), params);
    return context_ != nullptr;
}

void Recognizer::release() {
    if (context_) whisper_free(context_);
    context_ = nullptr;
}

RecognitionOutcome Recognizer::run(const float* samples, size_t count, const RecognitionRequest& request,
                                   const std::atomic<bool>& abort) {
    RecognitionOutcome outcome;
    if (!context_) return outcome;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = request.threads;
    params.language = request.language.c_str();
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_nst = true;
    params.audio_ctx = request.audioContext;
    params.abort_callback = abortRequested;
    params.abort_callback_user_data = nullptr;
    params.encoder_begin_callback = encoderMayBegin;
    params.encoder_begin_callback_user_data = nullptr;

    abortFlag.store(&abort);
    const int status = whisper_full(context_, params, samples, static_cast<int>(count));
    abortFlag.store(nullptr);
    if (status != 0) return outcome;

    outcome.succeeded = true;
    const int segments = whisper_full_n_segments(context_);
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text(context_, i);
        if (text) outcome.segments.emplace_back(text);
    }
    return outcome;
}

}  // namespace scribe
