#pragma once
// The voice-typing session: the one-slot command mailbox, the worker thread that runs
// every long step, the state the game polls and the Base64 result it reads. Everything
// that touches the system (files, hashing, the microphone, the recogniser) sits behind
// ScribeEnv, so the state machine runs the same against scripted steps in tests.
//
// Contract between the game's thread and the worker. Every export stamps its command
// with a new `generation` under the lock; the worker remembers the generation of the
// command it runs and reports (result, failure or exception alike) only while it is
// still the newest, in the same hold of the lock that writes the state. So the game's
// thread never waits for a step to stop: it moves the generation on and returns, and the
// step, whenever it ends, drops what it found. `loaded` turns 1 only in such a report.
// An unload leaves a release request beside the slot that the next command cannot
// replace. Shutdown moves the worker's epoch on, waits at most kShutdownWait for it to
// make its last touch of the session, and otherwise leaves it to finish its step, close
// the microphone, release the model and end; the next worker waits for it first.

#include "capture.h"
#include "handoff.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scribe {

enum State : int32_t {
    kFailed = -1,
    kIdle = 0,
    kPreparing = 1,
    kRecording = 2,
    kTranscribing = 3,
    kDone = 4,
    kStarting = 5,
    kChecking = 6,
};

enum Command : int32_t {
    kNone = 0,
    kPrepare = 1,
    kOpenMicrophone = 2,
    kTranscribe = 3,
    kCancel = 4,
    kUnload = 5,
    kShutdown = 6,
    kVerify = 7,
    kAppend = 8,
};

struct RecognitionRequest {
    int32_t threads = 1;
    std::string language;
    int32_t audioContext = 512;
};

struct RecognitionOutcome {
    bool succeeded = false;
    std::vector<std::string> segments;
};

// Which file a path named when the model was loaded: a file downloaded again under the
// same name has another size or write time.
struct FileStamp {
    uint64_t size = 0;
    uint64_t writeTime = 0;
    bool operator==(const FileStamp&) const = default;
};

// A thread the session started. Dropping it never waits: a thread still running goes on
// to its end by itself, and the library's code stays mapped until it has ended. Neither
// wait ever waits for the calling thread itself: that would never end.
class WorkerThread {
public:
    virtual ~WorkerThread() = default;
    // True once the thread has ended; false when `limit` passed first, or at once when
    // called on the thread itself.
    virtual bool waitFor(std::chrono::milliseconds limit) = 0;
    // Worker threads only, for the worker before them; returns at once on the thread itself.
    virtual void join() = 0;
};

struct HandoffRead {
    enum Status { Missing, Read, Failed } status = Missing;
    std::string bytes;
};

class ScribeEnv {
public:
    virtual ~ScribeEnv() = default;

    // Host thread.
    virtual HandoffRead readHandoff() = 0;
    virtual int logicalProcessors() = 0;
    // Runs `body` on a new thread; throws when the thread cannot start.
    virtual std::unique_ptr<WorkerThread> startThread(std::function<void()> body) = 0;

    // Any thread: wakes a worker waiting in waitForWake; a wake with nobody waiting is
    // kept for the next wait. A wake of the platform's own rather than a condition
    // variable: the static threads runtime gives every thread that waits on one of its
    // condition variables a record that each unload of the library leaves in the heap.
    virtual void wakeWorker() = 0;
    // Worker thread: returns on a wake or once `limit` has passed, whichever is first.
    virtual void waitForWake(std::chrono::milliseconds limit) = 0;

    // Worker thread, before its first and after its last recogniser call.
    virtual void silenceRecognizerLog() = 0;
    // Gives the recogniser its own log back, so none of its callbacks points into us.
    virtual void restoreRecognizerLog() = 0;

    // Worker thread. Each long step compares `generation` with `v` after every block and
    // gives up when a newer command was posted. Empty text on success, else the message.
    virtual std::string checkModel(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) = 0;
    // "appended" on success, else the message.
    virtual std::string appendPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) = 0;

    virtual std::optional<FileStamp> modelStamp(const std::string& path) = 0;  // nullopt when unreadable
    virtual bool createModel(const std::string& path) = 0;  // false when no context was made
    virtual void releaseModel() = 0;
    virtual bool modelResident() = 0;
    // `abort` reads true once a newer command was posted.
    virtual RecognitionOutcome recognize(const float* samples, size_t count, const RecognitionRequest& request,
                                         const std::atomic<bool>& abort) = 0;

    // Empty text once the stream runs and fills `store`, else the message. Tries no
    // further format once `generation` has moved past `v`.
    virtual std::string openMicrophone(const std::string& deviceName, CaptureStore& store,
                                       const std::atomic<uint32_t>& generation, uint32_t v) = 0;
    virtual void closeStream() = 0;      // stop and close the stream, keep the audio library
    virtual void closeMicrophone() = 0;  // closeStream, then shut the audio library down
    virtual bool streamOpen() = 0;
};

class Engine {
public:
    explicit Engine(ScribeEnv& env);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int32_t prepare() { return postWithSettings(kPrepare, kPreparing); }
    int32_t verify() { return postWithSettings(kVerify, kChecking); }
    int32_t append() { return postWithSettings(kAppend, kChecking); }
    int32_t begin(int32_t allowWithoutModel);
    int32_t finish();
    int32_t cancel() { return postStateless(kCancel); }
    int32_t unload() { return postStateless(kUnload); }
    int32_t shutdown();

    int32_t state() const { return state_.load(); }
    int32_t reason() const { return reason_.load(); }
    int32_t loaded() const { return loaded_.load() ? 1 : 0; }
    int32_t usedDefault() const { return store_.usedDefault.load() ? 1 : 0; }
    int32_t level() { return store_.takeLevel() / 10; }
    int32_t peak() const { return peak_.load(); }
    int32_t resultSize();
    int32_t resultWord(int32_t index);

    // True while a worker thread still runs the session's code, including one that a
    // shutdown left to finish a step. Lock-free, so the loader may ask it.
    bool hasWorkerThread() const { return liveWorkers_.load() != 0; }

    // One line on where the session stands, for a test that found it stuck.
    std::string describe();

private:
    // One worker thread and the mark it sets at its last touch of the session.
    struct Worker {
        std::unique_ptr<WorkerThread> thread;
        std::atomic<bool> done{false};
    };

    int32_t postWithSettings(Command command, State state);
    int32_t postStateless(Command command);
    // Under `mutex_`: starts a worker when there is none, then fills the slot. Throws
    // when the thread cannot start.
    void postLocked(Command command);
    // The export could not post its command: -1 with a message, and a new generation so
    // that nothing still running can report over it.
    void failExport();
    // Writes the text and the state (and `loaded` when asked) while `v` is still the
    // newest generation; false when the report was dropped.
    bool postResult(uint32_t v, State state, std::string_view text, bool nowLoaded = false);
    void workerMain(const std::shared_ptr<Worker>& self, uint32_t epoch, const std::shared_ptr<Worker>& before);
    void runLoop(uint32_t epoch);
    void runCommand(int32_t command, const Settings& copy, uint32_t v);
    void transcribe(uint32_t v);
    std::string loadModel(const std::string& path);
    void releaseResident();
    // The step of generation `v` threw (in practice an exhausted allocation).
    void failStep(uint32_t v) noexcept;

    ScribeEnv& env_;
    CaptureStore store_;

    std::atomic<int32_t> state_{kIdle};
    std::atomic<int32_t> reason_{0};
    std::atomic<int32_t> peak_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> pending_{false};
    std::atomic<bool> finish_{false};
    std::atomic<bool> loaded_{false};
    std::atomic<int> liveWorkers_{0};
    // The command the worker is running, 0 between commands; for describe() only.
    std::atomic<int32_t> step_{kNone};

    std::mutex mutex_;
    int32_t commandSlot_ = kNone;
    // An unload the worker has not carried out yet; a later command does not replace it.
    bool releaseRequested_ = false;
    Settings sharedSettings_;
    std::string resultText_;
    std::shared_ptr<Worker> worker_;
    // The last worker a shutdown let go; the next worker waits for it to end before it
    // touches the microphone or the model.
    std::shared_ptr<Worker> predecessor_;
    // A worker whose epoch is no longer this one leaves at its next look at the mailbox.
    uint32_t workerEpoch_ = 0;

    // Worker-owned.
    Settings activeSettings_;
    std::string residentModelPath_;
    FileStamp residentStamp_;
    bool recordingActive_ = false;
    uint32_t recordingGeneration_ = 0;
    std::chrono::steady_clock::time_point tailDeadline_{};
};

}  // namespace scribe
