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
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

struct whisper_context {
    std::vector<std::string> segments;
};

namespace {

constexpr char kModelMagic[] = "QV-STANDIN-WHISPER-MODEL";

ggml_log_callback logCallback = nullptr;

// C stdio rather than iostreams: the streams' locale is set up behind a once-guard of the
// static threads runtime, which leaves a record in the heap on every unload of this DLL,
// growth that the real library would not show in the soak's bound on qv_scribe.
using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

File openFile(const char* path, const char* mode) { return File(std::fopen(path, mode), &std::fclose); }

void appendLine(const char* file, const std::string& line) {
    if (File out = openFile(file, "ab")) std::fprintf(out.get(), "%s\n", line.c_str());
}

// The file's lines, without their line ends; none when it cannot be read.
std::vector<std::string> readLines(const char* path) {
    std::vector<std::string> lines;
    File in = openFile(path, "rb");
    if (!in) return lines;
    std::string line;
    for (int c; (c = std::fgetc(in.get())) != EOF;) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

template <typename Value>
void field(std::string& record, const char* key, Value value) {
    record += "\n";
    record += key;
    record += "=";
    if constexpr (std::is_convertible_v<Value, const char*>) record += value;
    else record += std::to_string(value);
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
    std::string head(sizeof kModelMagic - 1, '\0');
    File in = openFile(path, "rb");
    if (!in || std::fread(head.data(), 1, head.size(), in.get()) != head.size() || head != kModelMagic) return nullptr;
    appendLine("whisper_contexts.txt", std::string("init ") + path + " " + std::to_string(params.use_gpu) + " " +
                                           std::to_string(params.flash_attn));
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
    for (std::string line : readLines("whisper_script.txt")) {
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
        File raw = openFile("whisper_samples.f32", "wb");
        if (raw) std::fwrite(samples, sizeof(float), static_cast<size_t>(n_samples), raw.get());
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

    std::string record = "call=1";
    field(record, "strategy", static_cast<int>(params.strategy));
    field(record, "n_threads", params.n_threads);
    field(record, "language", params.language ? params.language : "(null)");
    field(record, "translate", int(params.translate));
    field(record, "no_context", int(params.no_context));
    field(record, "no_timestamps", int(params.no_timestamps));
    field(record, "print_special", int(params.print_special));
    field(record, "print_progress", int(params.print_progress));
    field(record, "print_realtime", int(params.print_realtime));
    field(record, "print_timestamps", int(params.print_timestamps));
    field(record, "suppress_nst", int(params.suppress_nst));
    field(record, "suppress_blank", int(params.suppress_blank));
    field(record, "audio_ctx", params.audio_ctx);
    field(record, "best_of", params.greedy.best_of);
    field(record, "abort_callback", int(params.abort_callback != nullptr));
    field(record, "abort_user_data", int(params.abort_callback_user_data != nullptr));
    field(record, "encoder_begin_callback", int(params.encoder_begin_callback != nullptr));
    field(record, "n_samples", n_samples);
    field(record, "detected", int(detect));
    field(record, "encoder_passes", passes);
    field(record, "decoder_steps", steps);
    field(record, "stopped_before_encoder", int(stoppedBeforeEncoder));
    field(record, "aborted", int(aborted));
    appendLine("whisper_calls.txt", record);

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
