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
// How long shutdown waits for the worker before leaving it to end by itself: the game
// gets its thread back within 100 ms whatever the worker is in (an encoder pass, a driver
// opening or closing the microphone, a slow disk), and a worker that ends at once is not
// left to be killed inside the audio system by a game that exits right after.
constexpr auto kShutdownWait = std::chrono::milliseconds(60);
constexpr auto kShutdownSlice = std::chrono::milliseconds(5);

}  // namespace

Engine::Engine(ScribeEnv& env) : env_(env) {}

Engine::~Engine() {
    shutdown();
    // Only a session of the tests gets here with a worker finishing an abandoned step; the
    // library's session is freed only once every worker has made its last touch
    // (module.cpp), so at unload this never waits.
    while (liveWorkers_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string Engine::describe() {
    std::lock_guard lock(mutex_);
    return "state " + std::to_string(state_.load()) + ", generation " + std::to_string(generation_.load()) +
           ", slot " + std::to_string(commandSlot_) + ", release requested " + std::to_string(releaseRequested_) +
           ", loaded " + std::to_string(loaded_.load()) + ", worker step " + std::to_string(step_.load()) +
           ", live workers " + std::to_string(liveWorkers_.load()) + ", current worker " +
           (worker_ ? "yes" : "no") + ", worker left by a shutdown " +
           (predecessor_ ? (predecessor_->done.load() ? "done" : "running") : "none");
}

void Engine::failExport() {
    try {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1);
        pending_.store(true);
        // A command still waiting in the slot was overtaken too: taken now, it would run
        // under this generation and report over the -1.
        commandSlot_ = kNone;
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
        failExport();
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
        std::lock_guard lock(mutex_);
        // Idle in the same hold that moves the generation on, so a worker posting the
        // result of an older command either ran before this (and is overwritten) or
        // finds its generation gone.
        state_.store(kIdle);
        if (command == kUnload) {
            releaseRequested_ = true;
            loaded_.store(false);
        }
        postLocked(command);
    } catch (...) {
        // No worker could start; one left by a shutdown releases the model as it ends.
        generation_.fetch_add(1);
        pending_.store(true);
        state_.store(kIdle);
    }
    return 0;
}

int32_t Engine::shutdown() {
    std::shared_ptr<Worker> ending;
    try {
        std::lock_guard lock(mutex_);
        // Nothing runs once this returns, whatever the worker was doing.
        state_.store(kIdle);
        loaded_.store(false);
        if (worker_) {
            generation_.fetch_add(1);
            pending_.store(true);
            ++workerEpoch_;
            // The leaving worker closes the microphone and releases the model itself.
            commandSlot_ = kNone;
            releaseRequested_ = false;
            predecessor_ = std::move(worker_);
            env_.wakeWorker();
        }
        ending = predecessor_;
    } catch (...) {
        return 0;
    }
    if (!ending) return 0;
    // The mark, not the thread's end: a thread's end waits for the loader, which a game
    // calling this from its own unload holds.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    while (!ending->done.load() && std::chrono::steady_clock::now() < deadline) ending->thread->waitFor(kShutdownSlice);
    if (ending->done.load()) {
        try {
            std::lock_guard lock(mutex_);
            if (predecessor_ == ending) predecessor_.reset();
        } catch (...) {
        }
    }
    return 0;
}

void Engine::postLocked(Command command) {
    if (!worker_) {
        auto worker = std::make_shared<Worker>();
        std::shared_ptr<Worker> before = predecessor_;
        const uint32_t epoch = workerEpoch_ + 1;
        liveWorkers_.fetch_add(1);
        try {
            worker->thread = env_.startThread([this, worker, epoch, before] { workerMain(worker, epoch, before); });
        } catch (...) {
            liveWorkers_.fetch_sub(1);
            throw;
        }
        workerEpoch_ = epoch;
        predecessor_.reset();
        worker_ = std::move(worker);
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

bool Engine::postResult(uint32_t v, State state, std::string_view text, bool nowLoaded) {
    std::string encoded = base64Encode(text);
    std::lock_guard lock(mutex_);
    if (generation_.load() != v) return false;
    resultText_ = std::move(encoded);
    if (nowLoaded) loaded_.store(true);
    state_.store(state);
    return true;
}

void Engine::workerMain(const std::shared_ptr<Worker>& self, uint32_t epoch, const std::shared_ptr<Worker>& before) {
    // The microphone and the model are the previous worker's until it has ended.
    if (before) before->thread->join();
    // Silenced and restored by the worker itself, around its every recogniser call: a
    // worker a shutdown left in an encoder pass stays silent until it ends, and the one
    // after it silences the log only once that one has restored it.
    env_.silenceRecognizerLog();
    runLoop(epoch);
    try {
        env_.closeMicrophone();
        releaseResident();
    } catch (...) {
    }
    env_.restoreRecognizerLog();
    step_.store(kNone);
    self->done.store(true);
    // The last touch of the session: once no worker is live it may be freed.
    liveWorkers_.fetch_sub(1);
}

void Engine::releaseResident() {
    env_.releaseModel();
    residentModelPath_.clear();
    loaded_.store(false);
}

void Engine::failStep(uint32_t v) noexcept {
    recordingActive_ = false;
    try {
        env_.closeMicrophone();
        releaseResident();
    } catch (...) {
        loaded_.store(false);
    }
    try {
        postResult(v, kFailed, messages::kOutOfMemory);
    } catch (...) {
        // No memory even for the message: the state alone tells the game.
        try {
            std::lock_guard lock(mutex_);
            if (generation_.load() == v) {
                resultText_.clear();
                state_.store(kFailed);
            }
        } catch (...) {
        }
    }
}

void Engine::runLoop(uint32_t epoch) {
    for (;;) {
        int32_t command = kNone;
        Settings copy;
        uint32_t v = 0;
        bool release = false;
        try {
            const auto idle = [&] {
                std::lock_guard lock(mutex_);
                return commandSlot_ == kNone && !releaseRequested_ && epoch == workerEpoch_;
            };
            // A post fills the slot before it wakes, so a wake between the look and the wait
            // is kept and ends the wait at once.
            step_.store(kNone);
            if (idle()) env_.waitForWake(kIdleWake);
            {
                std::lock_guard lock(mutex_);
                // Left behind by a shutdown: the mailbox belongs to the next worker.
                if (epoch != workerEpoch_) return;
                command = std::exchange(commandSlot_, kNone);
                release = std::exchange(releaseRequested_, false);
                copy = sharedSettings_;
                v = generation_.load();
                // Cleared in the same hold that takes the command, so a command posted while
                // this one starts always leaves the flag set and aborts the recogniser.
                if (command != kNone) pending_.store(false);
            }
            step_.store(command);

            if (release) {
                env_.closeMicrophone();
                recordingActive_ = false;
                releaseResident();
            }

            if (command == kNone) {
                if (!env_.streamOpen()) continue;
                v = recordingGeneration_;
                if (generation_.load() != v) {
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
                recordingActive_ = false;
                step_.store(command);
            }
            runCommand(command, copy, v);
        } catch (...) {
            failStep(v);
            if (command == kNone) {
                // Failed outside any command (the wait itself): not again at once.
                try {
                    std::this_thread::sleep_for(kIdleWake);
                } catch (...) {
                }
            }
        }
    }
}

void Engine::runCommand(int32_t command, const Settings& copy, uint32_t v) {
    if (command != kOpenMicrophone) env_.closeMicrophone();

    switch (command) {
        case kCancel:
        case kUnload:  // the model went with the release request taken beside it
            postResult(v, kIdle, {});
            break;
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
            // Loaded only while this prepare is still the newest command: one that a
            // cancel, an unload or a shutdown overtook leaves the flag clear.
            if (postResult(v, kIdle, {}, true)) activeSettings_ = copy;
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
            const std::string problem = env_.openMicrophone(activeSettings_.deviceName, store_, generation_, v);
            if (generation_.load() != v) {
                env_.closeMicrophone();
                break;
            }
            if (problem.empty()) {
                recordingActive_ = true;
                recordingGeneration_ = v;
                postResult(v, kRecording, {});
            } else {
                recordingActive_ = false;
                postResult(v, kFailed, problem);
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

std::string Engine::loadModel(const std::string& path) {
    // The same path may name another file by now (a model downloaded again): reuse only
    // the file that was loaded.
    const std::optional<FileStamp> stamp = env_.modelStamp(path);
    if (env_.modelResident() && residentModelPath_ == path && stamp && *stamp == residentStamp_) return {};
    env_.releaseModel();
    loaded_.store(false);
    residentModelPath_ = path;
    residentStamp_ = stamp.value_or(FileStamp{});
    const bool created = env_.createModel(path);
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
