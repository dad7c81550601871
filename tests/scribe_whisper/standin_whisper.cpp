// Stand-in of whisper.dll, written from what the voice-typing libraries expect of it.
//
// A context is created only from a file that begins with kModelMagic, so any other file
// reaches the load-failure path. Each whisper_full reads "whisper_script.txt" from the
// working directory:
//   encoder_ms=N     length of one encoder pass (default 0)
//   decoder_steps=N  decoder steps after the pass (default 1)
//   step_ms=N        length of one decoder step (default 0)
//   fail=1           report failure
//   segment=TEXT     one transcript segment (repeatable; "\n" in TEXT is a line feed)
// and runs as coarsely as whisper.cpp 1.9.5 on the processor: with language "auto" first
// a detection pass (an encoder pass) that asks nothing; then encoder_begin_callback (false
// ends the call at once, reported as success with no segments); then the encoder pass,
// uninterrupted, and abort_callback after it; then each decoder step followed by
// abort_callback. An abort returns -6. As each pass begins it appends "detect" or
// "encoder" to "whisper_progress.txt", so tests can aim at a pass. It records what it
// received in "whisper_calls.txt" (key=value lines, appended per call, when the call
// ends) and the samples in "whisper_samples.f32" (raw floats, last call, read first, as
// the library turns them into a spectrogram before any pass).
// Context creation and release append "init path use_gpu flash_attn" and "free" lines to
// "whisper_contexts.txt".

#include <whisper.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct whisper_context {
    std::vector<std::string> segments;
};

namespace {

constexpr char kModelMagic[] = "QV-STANDIN-WHISPER-MODEL";

ggml_log_callback logCallback = nullptr;

void appendLine(const char* file, const std::string& line) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << line << "\n";
}

void log(const char* text) {
    if (logCallback) {
        logCallback(GGML_LOG_LEVEL_INFO, text, nullptr);
    } else {
        // Unsilenced: the real library would print; make it visible in the calls record.
        appendLine("whisper_calls.txt", "unsilenced_log=1");
    }
}

}  // namespace

extern "C" {

void whisper_log_set(ggml_log_callback callback, void*) { logCallback = callback; }

whisper_context_params whisper_context_default_params(void) {
    whisper_context_params params{};
    params.use_gpu = true;
    params.flash_attn = true;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_mem_size = 1024 * 1024 * 128;
    return params;
}

whisper_context* whisper_init_from_file_with_params(const char* path, whisper_context_params params) {
    log("loading model");
    std::ifstream in(path, std::ios::binary);
    std::string head(sizeof kModelMagic - 1, '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != kModelMagic) return nullptr;
    std::ostringstream line;
    line << "init " << path << " " << params.use_gpu << " " << params.flash_attn;
    appendLine("whisper_contexts.txt", line.str());
    return new whisper_context;
}

void whisper_free(whisper_context* ctx) {
    if (!ctx) return;
    appendLine("whisper_contexts.txt", "free");
    delete ctx;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    whisper_full_params params{};
    params.strategy = strategy;
    params.n_threads = 4;
    params.n_max_text_ctx = 16384;
    params.translate = true;  // the opposite of what the libraries need, so a missed field shows
    params.no_context = false;
    params.no_timestamps = false;
    params.print_special = true;
    params.print_progress = true;
    params.print_realtime = true;
    params.print_timestamps = true;
    params.thold_pt = 0.01f;
    params.thold_ptsum = 0.01f;
    params.language = "xx";
    params.suppress_blank = true;
    params.suppress_nst = false;
    params.temperature = 0.0f;
    params.max_initial_ts = 1.0f;
    params.length_penalty = -1.0f;
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;
    params.greedy.best_of = 5;
    params.beam_search.beam_size = -1;
    params.beam_search.patience = -1.0f;
    return params;
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples) {
    log("transcribing");
    int encoderMs = 0, decoderSteps = 1, stepMs = 0;
    bool fail = false;
    std::vector<std::string> segments;
    std::ifstream script("whisper_script.txt", std::ios::binary);
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("encoder_ms=", 0) == 0) encoderMs = std::stoi(line.substr(11));
        if (line.rfind("decoder_steps=", 0) == 0) decoderSteps = std::stoi(line.substr(14));
        if (line.rfind("step_ms=", 0) == 0) stepMs = std::stoi(line.substr(8));
        if (line == "fail=1") fail = true;
        if (line.rfind("segment=", 0) == 0) {
            std::string text;
            for (size_t at = 8; at < line.size(); ++at) {
                if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == 'n') {
                    text += '\n';
                    ++at;
                } else {
                    text += line[at];
                }
            }
            segments.push_back(text);
        }
    }

    {
        std::ofstream raw("whisper_samples.f32", std::ios::binary | std::ios::trunc);
        raw.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(n_samples) * sizeof(float));
    }

    const auto asked = [&] {
        return params.abort_callback && params.abort_callback(params.abort_callback_user_data);
    };
    const bool detect = !params.language || std::string(params.language) == "auto";
    bool aborted = false, stoppedBeforeEncoder = false;
    int passes = 0, steps = 0;
    if (detect) {
        appendLine("whisper_progress.txt", "detect");
        Sleep(static_cast<DWORD>(encoderMs));
    }
    if (params.encoder_begin_callback &&
        !params.encoder_begin_callback(ctx, nullptr, params.encoder_begin_callback_user_data)) {
        stoppedBeforeEncoder = true;
    } else {
        appendLine("whisper_progress.txt", "encoder");
        Sleep(static_cast<DWORD>(encoderMs));
        ++passes;
        aborted = asked();
        while (!aborted && steps < decoderSteps) {
            Sleep(static_cast<DWORD>(stepMs));
            ++steps;
            aborted = asked();
        }
    }

    std::ostringstream record;
    record << "call=1\nstrategy=" << params.strategy << "\nn_threads=" << params.n_threads
           << "\nlanguage=" << (params.language ? params.language : "(null)") << "\ntranslate=" << params.translate
           << "\nno_context=" << params.no_context << "\nno_timestamps=" << params.no_timestamps
           << "\nprint_special=" << params.print_special << "\nprint_progress=" << params.print_progress
           << "\nprint_realtime=" << params.print_realtime << "\nprint_timestamps=" << params.print_timestamps
           << "\nsuppress_nst=" << params.suppress_nst << "\nsuppress_blank=" << params.suppress_blank
           << "\naudio_ctx=" << params.audio_ctx << "\nbest_of=" << params.greedy.best_of
           << "\nabort_callback=" << (params.abort_callback != nullptr)
           << "\nabort_user_data=" << (params.abort_callback_user_data != nullptr)
           << "\nencoder_begin_callback=" << (params.encoder_begin_callback != nullptr) << "\nn_samples=" << n_samples
           << "\ndetected=" << detect << "\nencoder_passes=" << passes << "\ndecoder_steps=" << steps
           << "\nstopped_before_encoder=" << stoppedBeforeEncoder << "\naborted=" << aborted;
    appendLine("whisper_calls.txt", record.str());

    ctx->segments.clear();
    if (aborted) return -6;
    if (stoppedBeforeEncoder) return 0;
    if (fail) return -1;
    ctx->segments = segments;
    return 0;
}

int whisper_full_n_segments(whisper_context* ctx) { return static_cast<int>(ctx->segments.size()); }

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    if (i_segment < 0 || i_segment >= static_cast<int>(ctx->segments.size())) return nullptr;
    return ctx->segments[static_cast<size_t>(i_segment)].c_str();
}

}  // extern "C"
