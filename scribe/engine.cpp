#include "engine.h"

#include "messages.h"
#include "recording.h"
#include "result_text.h"

#include <exception>
#include <thread>
#include <utility>

namespace scribe {
namespace {

constexpr auto kIdleWake = std::chrono::milliseconds(20);
constexpr auto kRecordingTail = std::chrono::milliseconds(300);
// How long shutdown waits for the worker before leaving it to end by itself: a step the
// recogniser cannot interrupt (an encoder pass) must never hold the game's thread.
constexpr auto kShutdownWait = std::chrono::milliseconds(60);

}  // namespace

Engine::Engine(ScribeEnv& env) : env_(env) {}

Engine::~Engine() {
    shutdown();
    // Only a session of the tests gets here with a worker finishing an abandoned step; the
    // library's session outlives such a worker (module.cpp).
    while (liveWorkers_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Engine::failExport() {
    try {
        std::lock_guard lifecycle(lifecycleMutex_);
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1);
        resultText_ = base64Encode(messages::kCommandNotStarted);
        state_.store(kFailed);
    } catch (...) {
        state_.store(kFailed);
    }
}

int32_t Engine::postWithSettings(Command command, State state) {
    try {
        const HandoffRead handoff = env_.readHandoff();
        if (handoff.status == HandoffRead::Failed) {
            failExport();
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
        failExport();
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
    env_.wakeWorker();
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
        std::shared_ptr<WorkerThread> ending;
        {
            std::lock_guard lock(mutex_);
            // Nothing runs once this returns, whatever the worker was doing.
            state_.store(kIdle);
            if (!worker_) return 0;
            generation_.fetch_add(1);
            pending_.store(true);
            if (!workerEnded_.load()) commandSlot_ = kShutdown;
            workerEnded_.store(false);
            loaded_.store(false);
            ending = std::move(worker_);
            env_.wakeWorker();
        }
        // Wait for the worker, unless it has spent the whole allowance inside the
        // recogniser. Elsewhere (closing the microphone, a hashed block) it ends soon, and
        // leaving it then would let a game that exits at once kill it inside the audio
        // system.
        bool ended = false;
        auto waited = std::chrono::milliseconds(0);
        constexpr auto kSlice = std::chrono::milliseconds(10);
        while (!ended && (waited < kShutdownWait || !inRecognizer_.load())) {
            ended = ending->waitFor(kSlice);
            waited += kSlice;
        }
        if (!ended) {
            // Inside a step that cannot be interrupted: the worker finishes it, drops its
            // outcome, releases the model and ends; the next worker waits for that.
            std::lock_guard lock(mutex_);
            ++workerEpoch_;
            if (commandSlot_ == kShutdown) commandSlot_ = kNone;
            predecessor_ = std::move(ending);
            env_.wakeWorker();
        }
        env_.restoreRecognizerLog();
    } catch (...) {
    }
    return 0;
}

void Engine::postLocked(Command command) {
    if (workerEnded_.load()) {
        // The failed worker has done its last work; the next one waits for it to end.
        workerEnded_.store(false);
        predecessor_ = std::move(worker_);
    }
    if (!worker_) {
        env_.silenceRecognizerLog();
        std::shared_ptr<WorkerThread> before = std::move(predecessor_);
        const uint32_t epoch = ++workerEpoch_;
        liveWorkers_.fetch_add(1);
        try {
            worker_ = env_.startThread([this, epoch, before] { workerMain(epoch, before); });
        } catch (...) {
            liveWorkers_.fetch_sub(1);
            predecessor_ = std::move(before);
            throw;
        }
    }
    generation_.fetch_add(1);
    pending_.store(true);
    commandSlot_ = command;
    env_.wakeWorker();
}

int32_t Engine::resultSize() {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(resultText_.size());
}

int32_t Engine::resultWord(int32_t index) {
    std::lock_guard lock(mutex_);
    return scribe::resultWord(resultText_, index);
}

void Engine::postResult(uint32_t v, State state, std::string_view text) {
    std::string encoded = base64Encode(text);
    std::lock_guard lock(mutex_);
    if (generation_.load() != v) return;
    resultText_ = std::move(encoded);
    state_.store(state);
}

void Engine::workerMain(uint32_t epoch, const std::shared_ptr<WorkerThread>& before) {
    // The microphone and the model are the previous worker's until it has ended.
    if (before) before->join();
    try {
        runLoop(epoch);
    } catch (...) {
        inRecognizer_.store(false);
        try {
            env_.closeMicrophone();
            releaseResident();
        } catch (...) {
        }
        // One hold of the lock for the message and the ended mark, so a command posted
        // after this either sees the message replaced or hands this thread to the next.
        std::lock_guard lock(mutex_);
        if (epoch == workerEpoch_) {
            try {
                resultText_ = base64Encode(messages::kOutOfMemory);
            } catch (...) {
                resultText_.clear();
            }
            state_.store(kFailed);
            workerEnded_.store(true);
        }
    }
    // The last touch of the session.
    liveWorkers_.fetch_sub(1);
}

void Engine::releaseResident() {
    env_.releaseModel();
    residentModelPath_.clear();
    loaded_.store(false);
}

void Engine::runLoop(uint32_t epoch) {
    for (;;) {
        int32_t command;
        Settings copy;
        uint32_t v;
        const auto idle = [&] {
            std::lock_guard lock(mutex_);
            return commandSlot_ == kNone && epoch == workerEpoch_;
        };
        // A post fills the slot before it wakes, so a wake between the look and the wait
        // is kept and ends the wait at once.
        if (idle()) env_.waitForWake(kIdleWake);
        {
            std::lock_guard lock(mutex_);
            if (epoch != workerEpoch_) {
                // Left behind by a shutdown: the mailbox belongs to the next worker.
                command = kShutdown;
                v = generation_.load();
            } else {
                command = std::exchange(commandSlot_, kNone);
                copy = sharedSettings_;
                v = generation_.load();
                // Cleared in the same hold that takes the command, so a command posted while
                // this one starts always leaves the flag set and aborts the recogniser.
                if (command != kNone) pending_.store(false);
            }
        }

        if (command == kNone) {
            if (!env_.streamOpen()) continue;
            if (generation_.load() != recordingGeneration_) {
                // Superseded without a command (an export that failed): nobody waits for
                // this recording any more.
                env_.closeMicrophone();
                recordingActive_ = false;
                continue;
            }
            if (finish_.exchange(false)) {
                recordingActive_ = false;
                tailDeadline_ = std::chrono::steady_clock::now() + kRecordingTail;
            }
            if (store_.count() < kStoreLength &&
                (recordingActive_ || std::chrono::steady_clock::now() < tailDeadline_)) {
                continue;
            }
            command = kTranscribe;
            v = recordingGeneration_;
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
                    recordingGeneration_ = v;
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
    // The same path may name another file by now (a model downloaded again): reuse only
    // the file that was loaded.
    const std::optional<FileStamp> stamp = env_.modelStamp(path);
    if (env_.modelResident() && residentModelPath_ == path && stamp && *stamp == residentStamp_) return {};
    env_.releaseModel();
    loaded_.store(false);
    residentModelPath_ = path;
    residentStamp_ = stamp.value_or(FileStamp{});
    inRecognizer_.store(true);
    const bool created = env_.createModel(path);
    inRecognizer_.store(false);
    if (!created) return messages::kModelNotLoaded;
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
    inRecognizer_.store(true);
    const RecognitionOutcome outcome = env_.recognize(samples, count, request, pending_);
    inRecognizer_.store(false);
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
