#include "engine.h"

#include "messages.h"
#include "recording.h"
#include "result_text.h"

#include <exception>
#include <utility>

namespace scribe {
namespace {

constexpr auto kIdleWake = std::chrono::milliseconds(20);
constexpr auto kRecordingTail = std::chrono::milliseconds(300);

}  // namespace

Engine::Engine(ScribeEnv& env) : env_(env) {}

Engine::~Engine() { shutdown(); }

int32_t Engine::postWithSettings(Command command, State state) {
    try {
        const HandoffRead handoff = env_.readHandoff();
        if (handoff.status == HandoffRead::Failed) {
            state_.store(kFailed);
            return -1;
        }
        const Settings settings = parseHandoff(
            handoff.status == HandoffRead::Read ? std::optional<std::string_view>(handoff.bytes) : std::nullopt,
            env_.logicalProcessors());
        std::lock_guard lifecycle(lifecycleMutex_);
        std::lock_guard lock(mutex_);
        sharedSettings_ = settings;
        resultText_.clear();
        state_.store(state);
        postLocked(command);
        return 0;
    } catch (...) {
        state_.store(kFailed);
        return -1;
    }
}

int32_t Engine::begin(int32_t allowWithoutModel) {
    const auto refused = [&] {
        const int32_t current = state_.load();
        return (current != kIdle && current != kDone) || (allowWithoutModel == 0 && !loaded_.load());
    };
    if (refused()) return -1;
    try {
        const HandoffRead handoff = env_.readHandoff();
        if (handoff.status == HandoffRead::Failed) return -1;
        const Settings settings = parseHandoff(
            handoff.status == HandoffRead::Read ? std::optional<std::string_view>(handoff.bytes) : std::nullopt,
            env_.logicalProcessors());
        std::lock_guard lifecycle(lifecycleMutex_);
        std::lock_guard lock(mutex_);
        // Again under the lock: another thread's command may have moved the state on.
        if (refused()) return -1;
        sharedSettings_.deviceName = settings.deviceName;
        resultText_.clear();
        finish_.store(false);
        reason_.store(0);
        peak_.store(0);
        state_.store(kStarting);
        postLocked(kOpenMicrophone);
        return 0;
    } catch (...) {
        // The worker could not start: nothing will open the microphone.
        state_.store(kFailed);
        return -1;
    }
}

int32_t Engine::finish() {
    const int32_t current = state_.load();
    if (current != kRecording && current != kStarting) return -1;
    finish_.store(true);
    wake_.notify_all();
    return 0;
}

int32_t Engine::postStateless(Command command) {
    try {
        std::lock_guard lifecycle(lifecycleMutex_);
        std::lock_guard lock(mutex_);
        // Idle in the same hold that moves the generation on, so a worker posting the
        // result of an older command either ran before this (and is overwritten) or
        // finds its generation gone.
        state_.store(kIdle);
        postLocked(command);
    } catch (...) {
        // Without a worker nothing runs and no model is resident: idle is true.
        state_.store(kIdle);
    }
    return 0;
}

int32_t Engine::shutdown() {
    try {
        std::lock_guard lifecycle(lifecycleMutex_);
        std::thread ending;
        {
            std::lock_guard lock(mutex_);
            if (!worker_.joinable()) return 0;
            if (!workerEnded_.load()) {
                generation_.fetch_add(1);
                pending_.store(true);
                commandSlot_ = kShutdown;
                wake_.notify_all();
            }
            workerEnded_.store(false);
            ending = std::move(worker_);
        }
        ending.join();
    } catch (...) {
    }
    return 0;
}

void Engine::postLocked(Command command) {
    if (workerEnded_.load()) {
        workerEnded_.store(false);
        if (worker_.joinable()) worker_.join();
    }
    if (!worker_.joinable()) {
        env_.silenceRecognizerLog();
        worker_ = std::thread([this] { workerMain(); });
    }
    generation_.fetch_add(1);
    pending_.store(true);
    commandSlot_ = command;
    wake_.notify_all();
}

int32_t Engine::resultSize() {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(resultText_.size());
}

int32_t Engine::resultWord(int32_t index) {
    std::lock_guard lock(mutex_);
    return scribe::resultWord(resultText_, index);
}

bool Engine::hasWorkerThread() {
    std::lock_guard lock(mutex_);
    return worker_.joinable();
}

void Engine::postResult(uint32_t v, State state, std::string_view text) {
    std::string encoded = base64Encode(text);
    std::lock_guard lock(mutex_);
    if (generation_.load() != v) return;
    resultText_ = std::move(encoded);
    state_.store(state);
}

void Engine::workerMain() {
    try {
        runLoop();
    } catch (...) {
        try {
            env_.closeMicrophone();
            releaseResident();
        } catch (...) {
        }
        // One hold of the lock for the message and the ended mark, so a command posted
        // after this either sees the message replaced or joins this thread first.
        std::lock_guard lock(mutex_);
        try {
            resultText_ = base64Encode(messages::kOutOfMemory);
        } catch (...) {
            resultText_.clear();
        }
        state_.store(kFailed);
        workerEnded_.store(true);
    }
}

void Engine::releaseResident() {
    env_.releaseModel();
    residentModelPath_.clear();
    loaded_.store(false);
}

void Engine::runLoop() {
    for (;;) {
        int32_t command;
        Settings copy;
        uint32_t v;
        {
            std::unique_lock lock(mutex_);
            const auto until = std::chrono::steady_clock::now() + kIdleWake;
            wake_.wait_until(lock, until, [this] { return commandSlot_ != kNone; });
            command = std::exchange(commandSlot_, kNone);
            copy = sharedSettings_;
            v = generation_.load();
            // Cleared in the same hold that takes the command, so a command posted while
            // this one starts always leaves the flag set and aborts the recogniser.
            if (command != kNone) pending_.store(false);
        }

        if (command == kNone) {
            if (!env_.streamOpen()) continue;
            if (finish_.exchange(false)) {
                recordingActive_ = false;
                tailDeadline_ = std::chrono::steady_clock::now() + kRecordingTail;
            }
            if (store_.count() < kStoreLength &&
                (recordingActive_ || std::chrono::steady_clock::now() < tailDeadline_)) {
                continue;
            }
            command = kTranscribe;
            recordingActive_ = false;
        }

        if (command != kOpenMicrophone) env_.closeMicrophone();

        switch (command) {
            case kShutdown:
                releaseResident();
                return;
            case kCancel:
                postResult(v, kIdle, {});
                continue;
            case kUnload:
                releaseResident();
                postResult(v, kIdle, {});
                continue;
            default:
                break;
        }

        switch (command) {
            case kPrepare: {
                loaded_.store(false);
                const std::string problem = env_.checkModel(copy, generation_, v);
                if (generation_.load() != v) break;
                if (!problem.empty()) {
                    postResult(v, kFailed, problem);
                    break;
                }
                const std::string loadProblem = loadModel(copy.modelPath);
                if (!loadProblem.empty()) {
                    postResult(v, kFailed, loadProblem);
                    break;
                }
                activeSettings_ = copy;
                loaded_.store(true);
                postResult(v, kIdle, {});
                break;
            }
            case kVerify: {
                const std::string problem = env_.checkModel(copy, generation_, v);
                if (generation_.load() != v) break;
                if (!problem.empty()) {
                    postResult(v, kFailed, problem);
                } else {
                    postResult(v, kDone, messages::kVerified);
                }
                break;
            }
            case kAppend: {
                const std::string outcome = env_.appendPiece(copy, generation_, v);
                postResult(v, outcome == messages::kAppended ? kDone : kFailed, outcome);
                break;
            }
            case kOpenMicrophone: {
                activeSettings_.deviceName = copy.deviceName;
                env_.closeStream();
                const std::string problem = env_.openMicrophone(activeSettings_.deviceName, store_);
                if (generation_.load() != v) {
                    env_.closeMicrophone();
                    break;
                }
                if (problem.empty()) {
                    postResult(v, kRecording, {});
                    recordingActive_ = true;
                } else {
                    postResult(v, kFailed, problem);
                    recordingActive_ = false;
                }
                break;
            }
            case kTranscribe:
                transcribe(v);
                break;
            default:
                break;
        }
    }
}

std::string Engine::loadModel(const std::string& path) {
    if (env_.modelResident() && residentModelPath_ == path) return {};
    env_.releaseModel();
    loaded_.store(false);
    residentModelPath_ = path;
    if (!env_.createModel(path)) return messages::kModelNotLoaded;
    return {};
}

void Engine::transcribe(uint32_t v) {
    const size_t count = static_cast<size_t>(store_.count());
    float* samples = store_.samples();
    const RecordingStats stats = samples ? measureRecording(samples, count) : RecordingStats{};
    peak_.store(peakPercent(stats.largest));

    const Rejection rejection = rejectionFor(count, stats.largest, env_.modelResident());
    if (rejection != Rejection::None) {
        reason_.store(static_cast<int32_t>(rejection));
        postResult(v, kDone, {});
        return;
    }

    normalizeRecording(samples, count, stats);
    postResult(v, kTranscribing, {});

    RecognitionRequest request;
    request.threads = activeSettings_.threads;
    request.language = activeSettings_.language;
    request.audioContext = encoderContextFor(count);
    const RecognitionOutcome outcome = env_.recognize(samples, count, request, pending_);
    if (generation_.load() != v) return;
    if (!outcome.succeeded) {
        postResult(v, kFailed, messages::kRecognitionFailed);
        return;
    }
    std::string joined;
    for (const std::string& segment : outcome.segments) joined += segment;
    const std::string text = cleanTranscript(joined);
    reason_.store(text.empty() ? static_cast<int32_t>(Rejection::NoModel) : 0);
    postResult(v, kDone, text);
}

}  // namespace scribe
