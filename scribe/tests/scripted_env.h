#pragma once
// A scripted system behind the voice-typing session: each long step does what the test
// set up and counts its calls; a step told to block holds the worker until a newer
// command is posted (or the test releases it), as a large file or a slow recognition does.
// `fault` makes the Nth use of one seam fail, throw, or stall until the test releases it.

#include "engine.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scribe::testing {

// A thread that reports its end. Patient by default: a wait the session bounds runs up to
// 30 s, so a busy test machine never makes the session leave a worker behind; a test of
// that path makes it impatient. A wait from the thread itself, or a join that lasts 30 s,
// fails the test and says where the session stood. Dropping the handle leaves the thread
// to the env, which joins it: the MinGW thread library can hand a thread detached on its
// way out to the next thread it starts, which then runs with a null argument and crashes.
class ScriptedThread : public WorkerThread {
public:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        std::thread::id id;
    };
    ScriptedThread(std::shared_ptr<Done> done, const std::atomic<bool>& patient, std::atomic<int>& timeouts,
                   const std::function<std::string()>& describe)
        : done_(std::move(done)), patient_(patient), timeouts_(timeouts), describe_(describe) {}
    bool waitFor(std::chrono::milliseconds limit) override {
        std::unique_lock lock(done_->mutex);
        if (waitedOnItself(lock)) return false;
        const auto wait = patient_ ? std::chrono::milliseconds(30000) : limit;
        if (done_->changed.wait_for(lock, wait, [&] { return done_->ended; })) return true;
        ++timeouts_;
        return false;
    }
    void join() override {
        std::unique_lock lock(done_->mutex);
        if (waitedOnItself(lock)) return;
        if (!done_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return done_->ended; })) {
            lock.unlock();
            ADD_FAILURE() << "a worker waited 30 s for the one before it; " << (describe_ ? describe_() : "");
        }
    }

private:
    bool waitedOnItself(std::unique_lock<std::mutex>& lock) {
        // An ended thread's id may already belong to a new thread.
        if (done_->ended || done_->id != std::this_thread::get_id()) return false;
        lock.unlock();
        ADD_FAILURE() << "a thread waited for its own end, which never comes";
        return true;
    }

    std::shared_ptr<Done> done_;
    const std::atomic<bool>& patient_;
    std::atomic<int>& timeouts_;
    const std::function<std::string()>& describe_;
};

enum class Seam { ModelCheck, Append, ModelLoad, Recognize, MicrophoneOpen, MicrophoneClose, ThreadStart, WakeEvent, Count };

inline const char* seamName(Seam seam) {
    static const char* const names[] = {"model check", "append", "model load", "recognition", "microphone open",
                                        "microphone close", "thread start", "wake event"};
    return names[static_cast<int>(seam)];
}

// The Nth use of `seam` first stalls (when asked) until the test releases it, whatever is
// posted meanwhile, and then proceeds, fails as the system would, or throws as an
// exhausted allocation does.
struct Fault {
    enum Then { Proceed, Fail, Throw };
    Seam seam = Seam::Count;  // none
    int nth = 0;
    bool stalls = false;
    Then then = Fail;
};

class ScriptedEnv : public ScribeEnv {
public:
    // What the host wrote; nullopt = no file.
    std::optional<std::string> handoff;
    bool handoffFails = false;

    std::string checkOutcome;       // message, or empty for a good model
    std::atomic<bool> checkBlocks{false};
    std::atomic<bool> checkThrows{false};
    std::string appendOutcome = messages::kAppended;
    bool createSucceeds = true;
    std::vector<float> microphoneSamples;  // what the microphone delivers at once when opened
    std::string microphoneOutcome;
    RecognitionOutcome recognition{true, {" Hello", " world."}};
    std::atomic<bool> recognitionBlocks{false};
    // Holds until the test releases it, whatever is posted: an encoder pass.
    std::atomic<bool> recognitionDeaf{false};
    std::atomic<bool> release{false};

    std::optional<FileStamp> stamp = FileStamp{1, 1};
    std::atomic<bool> patientJoins{true};
    // Set before the first command: where the session stands, for a stuck join.
    std::function<std::string()> describe;
    // The library's reference count as the loader keeps it: each thread takes one before
    // it starts and drops it as its very last act (FreeLibraryAndExitThread).
    std::function<void()> threadTakesReference, threadDropsReference;

    // Set while the worker may be running: the fault is read under its own lock.
    void setFault(Fault next) {
        std::lock_guard lock(faultMutex_);
        fault_ = next;
    }
    std::atomic<int> uses[static_cast<int>(Seam::Count)] = {};
    std::atomic<int> stalls{0}, stallsEnded{0}, idleWaits{0};

    std::atomic<int> checks{0}, appends{0}, creates{0}, releases{0}, recognitions{0}, opens{0}, logSilenced{0};
    std::atomic<int> logRestored{0}, threadsStarted{0}, joinTimeouts{0}, checksEnded{0};
    std::atomic<bool> sawAbort{false};
    RecognitionRequest lastRequest;
    std::vector<float> lastSamples;
    std::atomic<bool> stream{false};
    std::atomic<bool> model{false};

    ScriptedEnv() { ++uses[static_cast<int>(Seam::WakeEvent)]; }

    HandoffRead readHandoff() override {
        HandoffRead read;
        if (handoffFails) read.status = HandoffRead::Failed;
        else if (handoff) read = {HandoffRead::Read, *handoff};
        return read;
    }
    int logicalProcessors() override { return 4; }
    void silenceRecognizerLog() override { ++logSilenced; }
    void restoreRecognizerLog() override { ++logRestored; }
    std::unique_ptr<WorkerThread> startThread(std::function<void()> body) override {
        if (hit(Seam::ThreadStart) == Outcome::Fail) throw std::runtime_error("the thread did not start");
        ++threadsStarted;
        auto done = std::make_shared<ScriptedThread::Done>();
        std::lock_guard lock(threadsMutex_);
        reapEndedThreads();
        threads_.reserve(threads_.size() + 1);  // no throw once the thread runs
        if (threadTakesReference) threadTakesReference();
        std::unique_lock starting(done->mutex);
        std::thread thread([this, body = std::move(body), done] {
            { std::lock_guard started(done->mutex); }
            body();
            // The library's reference goes before the thread has ended, as in
            // FreeLibraryAndExitThread.
            if (threadDropsReference) threadDropsReference();
            std::lock_guard ended(done->mutex);
            done->ended = true;
            done->changed.notify_all();
        });
        done->id = thread.get_id();
        starting.unlock();
        threads_.push_back({std::move(thread), done});
        return std::make_unique<ScriptedThread>(std::move(done), patientJoins, joinTimeouts, describe);
    }
    ~ScriptedEnv() override {
        // Every session using this env has ended; its abandoned workers end once released.
        release = true;
        std::lock_guard lock(threadsMutex_);
        for (Started& started : threads_) started.thread.join();
    }
    void wakeWorker() override {
        if (wakeBroken()) return;
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
        wakeChanged_.notify_all();
    }
    void waitForWake(std::chrono::milliseconds limit) override {
        ++idleWaits;
        if (wakeBroken()) {
            std::this_thread::sleep_for(limit);
            return;
        }
        std::unique_lock lock(wakeMutex_);
        wakeChanged_.wait_for(lock, limit, [&] { return woken_; });
        woken_ = false;
    }
    std::optional<FileStamp> modelStamp(const std::string&) override { return stamp; }

    std::string checkModel(const Settings&, const std::atomic<uint32_t>& generation, uint32_t v) override {
        const bool blocks = checkBlocks;
        ++checks;
        if (checkThrows) throw std::bad_alloc();
        if (hit(Seam::ModelCheck) == Outcome::Fail) {
            ++checksEnded;
            return messages::kModelUnreadable;
        }
        std::string outcome = checkOutcome;
        if (blocks && !holdUntil([&] { return generation.load() != v; })) outcome = messages::kModelFailedCheck;
        ++checksEnded;
        return outcome;
    }
    std::string appendPiece(const Settings&, const std::atomic<uint32_t>&, uint32_t) override {
        ++appends;
        if (hit(Seam::Append) == Outcome::Fail) return messages::kPieceNotSaved;
        return appendOutcome;
    }
    bool createModel(const std::string&) override {
        ++creates;
        const bool made = createSucceeds && hit(Seam::ModelLoad) != Outcome::Fail;
        model = made;
        return made;
    }
    void releaseModel() override {
        if (model.exchange(false)) ++releases;
    }
    bool modelResident() override { return model; }
    RecognitionOutcome recognize(const float* samples, size_t count, const RecognitionRequest& request,
                                 const std::atomic<bool>& abort) override {
        // Read before the count moves: a test that saw the count may change it at once.
        const bool blocks = recognitionBlocks;
        const bool deaf = recognitionDeaf;
        lastRequest = request;
        lastSamples.assign(samples, samples + count);
        ++recognitions;
        if (hit(Seam::Recognize) == Outcome::Fail) return {};
        if (deaf) {
            holdUntil([] { return false; });
            sawAbort = abort.load();
            return {};
        }
        if (blocks && !holdUntil([&] { return abort.load(); })) {
            sawAbort = true;
            return {};
        }
        return recognition;
    }
    std::string openMicrophone(const std::string&, CaptureStore& store, const std::atomic<uint32_t>&,
                               uint32_t) override {
        ++opens;
        store.usedDefault = true;
        if (hit(Seam::MicrophoneOpen) == Outcome::Fail) return messages::kMicrophoneWillNotOpen;
        if (!microphoneOutcome.empty()) return microphoneOutcome;
        store.reset();
        store.configure(16000, 1);
        if (!microphoneSamples.empty()) {
            store.process(microphoneSamples.data(), static_cast<unsigned long>(microphoneSamples.size()));
        }
        stream = true;
        return {};
    }
    void closeStream() override { stream = false; }
    void closeMicrophone() override {
        // Only a close with a stream to close reaches the driver.
        if (stream) hit(Seam::MicrophoneClose);
        stream = false;
    }
    bool streamOpen() override { return stream; }

    // Holds a stalled step until the test releases it.
    enum class Outcome { Proceed, Fail };
    Outcome hit(Seam seam) {
        const int use = ++uses[static_cast<int>(seam)];
        Fault fault;
        {
            std::lock_guard lock(faultMutex_);
            fault = fault_;
        }
        if (fault.seam != seam || fault.nth != use) return Outcome::Proceed;
        if (fault.stalls) {
            ++stalls;
            holdUntil([] { return false; });
            ++stallsEnded;
        }
        if (fault.then == Fault::Throw) throw std::bad_alloc();
        return fault.then == Fault::Fail ? Outcome::Fail : Outcome::Proceed;
    }

private:
    // The wake event is made once, with the env: failing its first use stands for an
    // event that could not be created, so every wake is lost and waits run to their limit.
    bool wakeBroken() {
        std::lock_guard lock(faultMutex_);
        return fault_.seam == Seam::WakeEvent && fault_.nth == 1;
    }

    std::mutex faultMutex_;
    Fault fault_;

    struct Started {
        std::thread thread;
        std::shared_ptr<ScriptedThread::Done> done;
    };
    // Joins the threads that have finished their body, so a long test keeps few handles.
    void reapEndedThreads() {
        std::erase_if(threads_, [](Started& started) {
            bool ended;
            {
                std::lock_guard lock(started.done->mutex);
                ended = started.done->ended;
            }
            if (ended) started.thread.join();
            return ended;
        });
    }

    std::mutex threadsMutex_;
    std::vector<Started> threads_;
    // An auto-reset wake, as the platform's event is.
    std::mutex wakeMutex_;
    std::condition_variable wakeChanged_;
    bool woken_ = false;

    // True when released by the test; false when `stop` turned true first.
    template <typename Stop>
    bool holdUntil(Stop stop) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (release) return true;
            if (stop()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

}  // namespace scribe::testing
