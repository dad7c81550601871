// The session's state machine against a scripted system: the state table, refusals,
// the one-slot mailbox, cancellation of long steps, worker failure and shutdown.

#include "base64_decode.h"
#include "engine.h"
#include "messages.h"
#include "scripted_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace scribe {
namespace {

using testing::ScriptedEnv;
using scribe_test::base64Decode;

// Fixture giving each test a scripted system and an engine built over it. TearDown releases every
// scripted hold, shuts the engine down and insists its worker ends, so no test leaves a thread
// running into the next.
class Session : public ::testing::Test {
protected:
    ScriptedEnv env;
    // Declared after env, so env is constructed before the engine built over it and destroyed
    // after it.
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(env);

    void SetUp() override {
        // Lets the scripted system ask for the session's own description through this hook; the
        // lambda reads engine each time it is called.
        env.describe = [this] { return engine->describe(); };
    }
    void TearDown() override {
        // Holds are released before the shutdown so a step the script is keeping busy can return;
        // otherwise the worker could outlive the wait below.
        env.release = true;
        engine->shutdown();
        expectWorkersEnd(*engine);
    }

    // Every worker ends once its steps are released; one that does not fails the test with
    // where the session stood, rather than leaving the session's destructor to wait.
    static void expectWorkersEnd(Engine& session) {
        // Polls every millisecond for up to 30 s; a worker that ends sooner stops the wait early.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (session.hasWorkerThread() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (session.hasWorkerThread()) {
            ADD_FAILURE() << "a worker did not end within 30 s; " << session.describe();
            // Flushes the failure text first, because std::abort does not flush stdio buffers and
            // the message would be lost.
            std::fflush(nullptr);
            std::abort();  // the destructor would wait for it for ever
        }
    }

    // Waits (generously: the machine is shared) for the state; false on time-out.
    bool waitFor(int32_t state) {
        // Polls the engine's state once a millisecond; true as soon as it matches, so a quick
        // transition costs about 1 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (engine->state() == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    template <typename Condition>
    bool waitUntil(Condition condition) {
        // Same polling as waitFor, but for any condition.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Rebuilds the result text from the engine's 32-bit words, four bytes per word, then
    // base64-decodes it. A result of size 5 reads words 0 and 1 (0*4 and 1*4 are below 5, 2*4 is
    // not), gives 8 characters and is cut back to 5.
    std::string result() {
        std::string text;
        const int32_t size = engine->resultSize();
        for (int32_t i = 0; i * 4 < size; ++i) {
            const uint32_t word = static_cast<uint32_t>(engine->resultWord(i));
            // Byte b of the word is taken from bits 8b to 8b+7, so the lowest byte comes first in
            // the text.
            for (int b = 0; b < 4; ++b) text += static_cast<char>(word >> (8 * b) & 0xff);
        }
        // Drops the padding bytes of the last word, which are not part of the result.
        text.resize(static_cast<size_t>(size));
        return base64Decode(text);
    }
    void prepareModel() {
        // A handoff whose fourth line is the language and sixth the thread count;
        // DictationEndsWithTextReasonAndPeak expects exactly these, en and 2, in the recognition
        // request.
        env.handoff = "C:\\model.bin\n1\nabc\nen\n\n2\n";
        // prepare returns at once and the worker loads in the background, so success is judged
        // only after the state is back to idle and loaded reads 1.
        ASSERT_EQ(engine->prepare(), 0);
        ASSERT_TRUE(waitFor(kIdle));
        ASSERT_EQ(engine->loaded(), 1);
    }
    // A square wave of plus and minus half of loudest, with one sample at loudest in the middle.
    // For speech(16000, 0.5f) that is ±0.25 with sample 8000 at 0.5, which the tests expect to
    // report as peak 50.
    std::vector<float> speech(size_t count, float loudest) {
        std::vector<float> samples(count, 0.0f);
        for (size_t i = 0; i < count; ++i) samples[i] = (i % 2 ? 1.0f : -1.0f) * loudest * 0.5f;
        samples[count / 2] = loudest;
        return samples;
    }
};

// With no worker ever started, shutdown must not start one, must not touch the recogniser's log
// and leaves the state idle.
TEST_F(Session, ShutdownWithoutAWorkerStartsNothing) {
    EXPECT_EQ(engine->shutdown(), 0);
    EXPECT_FALSE(engine->hasWorkerThread());
    EXPECT_EQ(env.logSilenced, 0);
    EXPECT_EQ(engine->state(), kIdle);
}

// Walks prepare through three outcomes on one session: a repeated path, a failing check, and a new
// path whose load fails.
TEST_F(Session, PrepareLoadsOnceAndReportsFailures) {
    prepareModel();
    EXPECT_EQ(env.logSilenced, 1) << "the recogniser's log is silenced when the worker starts";
    // A successful prepare leaves no text behind.
    EXPECT_EQ(result(), "");
    ASSERT_EQ(engine->prepare(), 0);
    // The second prepare of the same path still runs a check, so checks reaching 2 with the state
    // idle shows it finished.
    ASSERT_TRUE(waitUntil([&] { return env.checks == 2 && engine->state() == kIdle; }));
    EXPECT_EQ(env.creates, 1) << "the same path is not loaded again";

    // A non-empty check outcome makes the scripted check fail with that sentence, which must reach
    // the game unchanged.
    env.checkOutcome = messages::kModelFailedCheck;
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(result(), messages::kModelFailedCheck);
    EXPECT_EQ(engine->loaded(), 0);
    EXPECT_EQ(env.releases, 0) << "a failed check leaves the model resident";

    env.checkOutcome.clear();
    // A different path with creation failing: the old model is released before the new one is
    // tried.
    env.handoff = "C:\\other.bin\n1\nabc\nen\n\n2\n";
    env.createSucceeds = false;
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(result(), messages::kModelNotLoaded);
    EXPECT_EQ(env.releases, 1) << "another path releases the old model first";
}

// A handoff that cannot be read fails the export itself: -1 at once, the failed state, and no
// worker started.
TEST_F(Session, HandoffReadFailureFailsTheExport) {
    env.handoffFails = true;
    EXPECT_EQ(engine->prepare(), -1);
    EXPECT_EQ(engine->state(), kFailed);
    EXPECT_FALSE(engine->hasWorkerThread());
}

TEST_F(Session, RefusalsChangeNothing) {
    // begin(0) is refused with nothing loaded; the table below uses begin(1), which it expects
    // from idle even without a prepare.
    EXPECT_EQ(engine->begin(0), -1) << "no model loaded";
    EXPECT_EQ(engine->state(), kIdle);
    EXPECT_EQ(engine->finish(), -1) << "finish while idle";

    struct Case {
        int32_t state;
        bool beginAllowed;
        bool finishAllowed;
    } cases[] = {{kFailed, false, false}, {kIdle, true, false}, {kPreparing, false, false},
                 {kRecording, false, true}, {kTranscribing, false, false}, {kDone, true, false},
                 {kChecking, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Each state is reached for real, in a session of its own.
        ScriptedEnv scripted;
        // Blocking checks and recognition keep the busy states from moving on while the refusals
        // are tried.
        scripted.checkBlocks = true;
        scripted.recognitionBlocks = true;
        scripted.model = true;
        scripted.microphoneSamples = speech(16000, 0.5f);
        // The failed state is reached by making the microphone fail during a begin.
        if (c.state == kFailed) scripted.microphoneOutcome = messages::kNoMicrophone;
        // A session per case, so each starts from a fresh state; it must be shut down before it
        // goes out of scope, since its destructor waits for its worker.
        Engine session(scripted);
        const auto reach = [&](int32_t state) {
            return waitUntil([&] { return session.state() == state; });
        };
        switch (c.state) {
            case kPreparing: ASSERT_EQ(session.prepare(), 0); break;
            case kChecking: ASSERT_EQ(session.verify(), 0); break;
            case kFailed: ASSERT_EQ(session.begin(1), 0); ASSERT_TRUE(reach(kFailed)); break;
            case kRecording: ASSERT_EQ(session.begin(1), 0); ASSERT_TRUE(reach(kRecording)); break;
            case kTranscribing:
            case kDone:
                // Recognition is held only for the transcribing case; for done it must run to its
                // end.
                scripted.recognitionBlocks = c.state == kTranscribing;
                ASSERT_EQ(session.begin(1), 0);
                ASSERT_TRUE(reach(kRecording));
                ASSERT_EQ(session.finish(), 0);
                ASSERT_TRUE(reach(c.state));
                break;
            default: break;
        }
        ASSERT_EQ(session.state(), c.state);
        // Refusals are tried first, while the state is still the one being tested; an accepted
        // begin comes last because it moves the state.
        if (!c.beginAllowed) {
            EXPECT_EQ(session.begin(1), -1);
            EXPECT_EQ(session.state(), c.state);
        }
        if (!c.finishAllowed) {
            EXPECT_EQ(session.finish(), -1);
            EXPECT_EQ(session.state(), c.state);
        } else {
            EXPECT_EQ(session.finish(), 0);
        }
        if (c.beginAllowed) {
            EXPECT_EQ(session.begin(1), 0);
        }
        // Releases any held step so the shutdown can end the worker before the session is
        // destroyed.
        scripted.release = true;
        session.shutdown();
    }
}

TEST_F(Session, BeginIsRefusedWhileStarting) {
    prepareModel();
    env.microphoneSamples = speech(16000, 0.5f);
    ASSERT_EQ(engine->begin(0), 0);
    // The second begin arrives while the first is still starting or already recording; either way
    // it is refused.
    EXPECT_EQ(engine->begin(0), -1);
}

TEST_F(Session, DictationEndsWithTextReasonAndPeak) {
    prepareModel();
    // Ten seconds at 16 kHz with a loudest sample of 0.3.
    env.microphoneSamples = speech(10 * 16000, 0.3f);
    // The begin's own handoff names another language and thread count; the request must still
    // carry the values from the prepare.
    env.handoff = "ignored\n5\nignored\nde\nMic\n7\n";
    ASSERT_EQ(engine->begin(0), 0);
    // Set before begin returns; the scripted microphone may already be recording.
    EXPECT_TRUE(engine->state() == kStarting || engine->state() == kRecording);
    ASSERT_TRUE(waitFor(kRecording));
    ASSERT_EQ(engine->finish(), 0);
    const auto finished = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(kDone));
    // finish does not stop at once: at least 300 ms pass between finish and done.
    EXPECT_GE(std::chrono::steady_clock::now() - finished, std::chrono::milliseconds(300)) << "the 300 ms tail";
    EXPECT_EQ(result(), "Hello world.");
    EXPECT_EQ(engine->reason(), 0);
    // A loudest sample of 0.3 is reported as peak 30.
    EXPECT_EQ(engine->peak(), 30);
    // 10 s of audio gives an audio context of 628, while a full store gives 1500 in
    // AFullStoreEndsTheRecordingWithoutFinish.
    EXPECT_EQ(env.lastRequest.audioContext, 628);
    EXPECT_EQ(env.lastRequest.language, "en") << "language and threads come from the prepare, not the begin";
    EXPECT_EQ(env.lastRequest.threads, 2);
    // The middle sample, recorded at 0.3, reaches the recogniser as 0.6.
    EXPECT_NEAR(env.lastSamples[10 * 16000 / 2], 0.6f, 1e-4) << "normalised before recognition";
}

// Each recording outcome as the state, reason, peak and text after finish. The cases run in order
// on one session, and the model is prepared once and kept.
TEST_F(Session, RecordingOutcomesAfterFinish) {
    struct Case {
        const char* name;
        bool model;
        std::vector<float> samples;
        RecognitionOutcome recognition;
        int32_t state, reason, peak;
        std::string text;
    } cases[] = {
        {"no model", false, speech(16000, 0.5f), {true, {"x"}}, kDone, 4, 50, ""},
        {"4799 samples", true, speech(4799, 0.5f), {true, {"x"}}, kDone, 1, 50, ""},
        {"all zero", true, std::vector<float>(16000, 0.0f), {true, {"x"}}, kDone, 2, 0, ""},
        {"too quiet", true, speech(16000, 0.002f), {true, {"x"}}, kDone, 3, 0, ""},
        {"only a tag", true, speech(16000, 0.5f), {true, {" [BLANK_AUDIO]"}}, kDone, 4, 50, ""},
        {"segments joined", true, speech(16000, 0.5f), {true, {" a", "b ", " c"}}, kDone, 0, 50, "ab  c"},
        {"recogniser fails", true, speech(16000, 0.5f), {false, {}}, kFailed, 0, 50, messages::kRecognitionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is prepared only when first needed and reused by the later cases.
        if (c.model && !engine->loaded()) prepareModel();
        // The no-model case clears the scripted model flag; begin(1) is still accepted and ends
        // done with reason 4.
        if (!c.model) env.model = false;
        env.microphoneSamples = c.samples;
        env.recognition = c.recognition;
        ASSERT_EQ(engine->begin(1), 0);
        ASSERT_TRUE(waitFor(kRecording));
        ASSERT_EQ(engine->finish(), 0);
        ASSERT_TRUE(waitUntil([&] { return engine->state() == c.state; }));
        EXPECT_EQ(engine->reason(), c.reason);
        EXPECT_EQ(engine->peak(), c.peak);
        EXPECT_EQ(result(), c.text);
        // After the no-model case the session is unloaded and the test waits until loaded reads 0,
        // so the next case prepares from nothing.
        if (!c.model) {
            ASSERT_EQ(engine->unload(), 0);
            ASSERT_TRUE(waitUntil([&] { return !engine->loaded(); }));
        }
    }
}

// finish sent while the microphone is still starting is kept and acted on once the stream opens,
// so the dictation still ends done with text.
TEST_F(Session, FinishWhileStartingTakesEffectOnceOpen) {
    prepareModel();
    env.microphoneSamples = speech(16000, 0.5f);
    ASSERT_EQ(engine->begin(0), 0);
    ASSERT_EQ(engine->finish(), 0) << "finish is accepted in state 5";
    ASSERT_TRUE(waitFor(kDone));
    EXPECT_EQ(result(), "Hello world.");
}

TEST_F(Session, AFullStoreEndsTheRecordingWithoutFinish) {
    prepareModel();
    // Exactly one store's worth of samples: the recording ends by itself, with no finish.
    env.microphoneSamples = speech(kStoreLength, 0.5f);
    ASSERT_EQ(engine->begin(0), 0);
    ASSERT_TRUE(waitFor(kDone));
    // A full store is sent with audio context 1500 and every sample it holds.
    EXPECT_EQ(env.lastRequest.audioContext, 1500);
    EXPECT_EQ(env.lastSamples.size(), kStoreLength);
}

// The microphone's failure sentence reaches the game, and the failed state refuses a new begin.
TEST_F(Session, MicrophoneFailureIsReported) {
    env.microphoneOutcome = messages::kLoopbackRefused;
    ASSERT_EQ(engine->begin(1), 0);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(result(), messages::kLoopbackRefused);
    EXPECT_EQ(engine->begin(1), -1) << "begin is refused in the failed state";
}

// One-slot mailbox: while the worker is held in a verify, a prepare and then a cancel are posted,
// and the cancel replaces the prepare.
TEST_F(Session, SupersededCommandsNeverRun) {
    env.checkBlocks = true;
    ASSERT_EQ(engine->verify(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.checks == 1; }));
    // Both posted while the worker is still busy: only the cancel runs.
    env.checkBlocks = false;
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_EQ(engine->cancel(), 0);
    // The cancel shows idle at once, before the worker has taken it.
    EXPECT_EQ(engine->state(), kIdle);
    ASSERT_TRUE(waitUntil([&] { return !engine->hasWorkerThread() || env.checks >= 1; }));
    // Leaves time for the worker to run a prepare, were one still in the slot; the check count
    // shows it never did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(env.checks, 1) << "the prepare never ran";
    EXPECT_EQ(engine->state(), kIdle);
    EXPECT_EQ(engine->loaded(), 0);
    EXPECT_EQ(result(), "");
}

// Each long step is interrupted by a cancel or unload, after which a new verify must run promptly
// with the microphone closed. The cases share one session, so each resets the scripted holds
// first.
TEST_F(Session, CancelAndUnloadDuringEachLongStep) {
    struct Case {
        const char* name;
        bool unload;
        int32_t busyState;
    } cases[] = {
        {"cancel during verify", false, kChecking},
        {"cancel during prepare", false, kPreparing},
        {"cancel during recognition", false, kTranscribing},
        {"unload during recognition", true, kTranscribing},
        {"cancel while recording", false, kRecording},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.release = false;
        env.sawAbort = false;
        // Recording and transcribing are reached by dictation; checking and preparing by a blocked
        // model check.
        if (c.busyState == kTranscribing || c.busyState == kRecording) {
            if (!engine->loaded()) prepareModel();
            env.microphoneSamples = speech(16000, 0.5f);
            env.recognitionBlocks = true;
            ASSERT_EQ(engine->begin(0), 0);
            ASSERT_TRUE(waitFor(kRecording));
            if (c.busyState == kTranscribing) {
                // Counted before the finish so the wait below knows the recognition has really
                // begun and the cancel lands inside it.
                const int recognitionsBefore = env.recognitions;
                ASSERT_EQ(engine->finish(), 0);
                ASSERT_TRUE(waitFor(kTranscribing));
                // The scripted recognition holds from here until the cancel reaches it.
                ASSERT_TRUE(waitUntil([&] { return env.recognitions > recognitionsBefore; }));
            }
        } else {
            env.checkBlocks = true;
            // A prepare reaches the preparing state through its check, so both cases block on the
            // check.
            ASSERT_EQ(c.busyState == kChecking ? engine->verify() : engine->prepare(), 0);
            ASSERT_TRUE(waitUntil([&] { return env.checks > 0 && engine->state() == c.busyState; }));
        }
        // Counted before the interruption, so the one new check from the verify below can be told
        // apart.
        const int checksBefore = env.checks;
        ASSERT_EQ(c.unload ? engine->unload() : engine->cancel(), 0);
        EXPECT_EQ(engine->state(), kIdle) << "idle at once";
        // A command posted before the worker takes the unload would replace it.
        if (c.unload) {
            // Waiting until the unload shows proves the worker has taken it; a verify posted
            // sooner would replace the unload in the slot.
            ASSERT_TRUE(waitUntil([&] { return engine->loaded() == 0; }));
        }
        // The worker gives the step up and becomes idle: a new verify runs promptly.
        env.checkBlocks = false;
        env.recognitionBlocks = false;
        // The verify can only end done if the worker has let go of the interrupted step.
        ASSERT_EQ(engine->verify(), 0);
        ASSERT_TRUE(waitFor(kDone));
        EXPECT_EQ(env.checks, checksBefore + 1);
        EXPECT_EQ(result(), "verified");
        EXPECT_FALSE(env.stream) << "the microphone is closed";
        if (c.busyState == kTranscribing) {
            // A cancelled recognition must have been asked to abort, not merely waited out.
            EXPECT_TRUE(env.sawAbort) << "the recogniser was aborted";
        }
        if (c.unload) {
            EXPECT_EQ(engine->loaded(), 0);
        }
    }
}

// Lands a cancel at many different moments around the worker posting a failed verify's result.
// Right after each cancel the state must read idle and a begin must be accepted, however the two
// met.
TEST_F(Session, CancelsAimedAtResultPostingAlwaysLeaveIdle) {
    // A failing verify is quick: once the scripted check has run, the worker is about to
    // post its -1; the spin before the cancel walks the cancel across that posting.
    env.checkOutcome = messages::kModelFailedCheck;
    // The begin's microphone fails at once, so its step is short and the next iteration starts
    // without delay.
    env.microphoneOutcome = messages::kNoMicrophone;  // the begin's own step stays short
    int notIdle = 0, beginRefused = 0;
    // 10000 rounds with spins of 0 to 60 give many different offsets between the worker's posting
    // and the cancel.
    for (int i = 0; i < 10000; ++i) {
        const int checksBefore = env.checks;
        ASSERT_EQ(engine->verify(), 0);
        // The scripted check has run once its count moves: the posting follows at once.
        while (env.checks == checksBefore) {
        }
        // An atomic counter, so the delay loop does real work and is not removed as empty.
        std::atomic<int> spin{0};
        while (spin.fetch_add(1) < i % 61) {
        }
        ASSERT_EQ(engine->cancel(), 0);
        if (engine->state() != kIdle) ++notIdle;
        // A begin right after the cancel must be accepted; the second cancel then clears it for
        // the next round.
        if (engine->begin(1) != 0) ++beginRefused;
        ASSERT_EQ(engine->cancel(), 0);
    }
    EXPECT_EQ(notIdle, 0) << "a state read just after the cancel showed another value";
    EXPECT_EQ(beginRefused, 0) << "a begin just after the cancel was refused";
}

// A step that throws leaves the failed state with the out-of-memory sentence and releases the
// model; the same worker then serves the next command.
TEST_F(Session, WorkerFailureReportsAndTheSessionGoesOn) {
    prepareModel();
    // The scripted check throws, standing in for an allocation failure in the worker.
    env.checkThrows = true;
    ASSERT_EQ(engine->verify(), 0);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(result(), messages::kOutOfMemory);
    EXPECT_EQ(engine->loaded(), 0);
    EXPECT_FALSE(env.model) << "the resident model is released";

    env.checkThrows = false;
    ASSERT_EQ(engine->append(), 0);
    ASSERT_TRUE(waitFor(kDone));
    EXPECT_EQ(result(), "appended");
    // One thread start in all: the worker that threw stays alive and runs the append.
    EXPECT_EQ(env.threadsStarted, 1) << "the worker that failed runs the next command";
    prepareModel();
    // The failure released the model, so the next prepare must create it again, making two
    // creates.
    EXPECT_EQ(env.creates, 2) << "the model is loaded again after a failure";
}

// Shutdown with the worker held in a verify: it returns, no worker remains, the model is released,
// and a later verify starts afresh.
TEST_F(Session, ShutdownEndsABusyWorkerAndTheSessionStaysUsable) {
    prepareModel();
    env.checkBlocks = true;
    ASSERT_EQ(engine->verify(), 0);
    // Two checks: the prepare's and the held verify's.
    ASSERT_TRUE(waitUntil([&] { return env.checks == 2; }));
    EXPECT_EQ(engine->shutdown(), 0);
    EXPECT_FALSE(engine->hasWorkerThread());
    EXPECT_EQ(engine->loaded(), 0);
    EXPECT_FALSE(env.model);

    env.checkBlocks = false;
    ASSERT_EQ(engine->verify(), 0);
    ASSERT_TRUE(waitFor(kDone));
    EXPECT_EQ(result(), "verified");
}

// A failing append reports its own sentence through the failed state.
TEST_F(Session, AppendOutcomes) {
    env.appendOutcome = messages::kPartialChanged;
    ASSERT_EQ(engine->append(), 0);
    // Set before append returns; the scripted append may already have failed.
    EXPECT_TRUE(engine->state() == kChecking || engine->state() == kFailed);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(result(), messages::kPartialChanged);
}

// One thread keeps posting cancel and verify while this one shuts down 200 times. Every shutdown
// must meet a live worker, reach it and end it, and never lose its place to a racing post.
TEST_F(Session, ShutdownRacingPostsFromTwoThreadsNeverHangs) {
    // A shutdown must not be replaced in the mailbox by a command from another thread.
    // Each shutdown waits until the other thread has started a worker since the last one,
    // so every shutdown meets a worker and a post racing it.
    std::atomic<bool> stop{false};
    // Counts the other thread's rounds so each shutdown can wait for fresh posts since the last
    // one.
    std::atomic<int> posts{0};
    std::thread other([&] {
        while (!stop) {
            engine->cancel();
            engine->verify();
            ++posts;
            // Room for the shutdowns: a lock need not be fair. (Under MinGW a pause below a
            // millisecond returns at once, so there the posts come back to back.)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Read before waiting, so the condition below needs rounds made after the previous
        // shutdown.
        const int postsBefore = posts;
        // The last shutdown ended its worker, so a live one now is a new one.
        ASSERT_TRUE(waitUntil([&] { return engine->hasWorkerThread() && posts > postsBefore + 1; })) << i;
        EXPECT_EQ(engine->shutdown(), 0);
    }
    stop = true;
    other.join();
    engine->shutdown();
    // Every shutdown ended a worker, so at least 200 were started.
    EXPECT_GE(env.threadsStarted, 200);
    EXPECT_EQ(env.joinTimeouts, 0) << "every shutdown reached its worker, which ended";
    EXPECT_FALSE(engine->hasWorkerThread());
    EXPECT_EQ(engine->state(), kIdle);
    // Each started worker silenced the recogniser's log and each shutdown gave it back, so the
    // counts match.
    EXPECT_EQ(env.logRestored, env.threadsStarted.load()) << "each shutdown of a worker gives the recogniser its log back";
}

// A recognition that keeps going despite the abort, and joins allowed to give up: the shutdown
// returns, leaves the worker behind, and the session serves the next command once the old worker
// lets go.
TEST_F(Session, ShutdownDoesNotWaitForAStepThatCannotStop) {
    prepareModel();
    env.microphoneSamples = speech(16000, 0.5f);
    env.recognitionDeaf = true;
    env.patientJoins = false;
    ASSERT_EQ(engine->begin(0), 0);
    ASSERT_TRUE(waitFor(kRecording));
    ASSERT_EQ(engine->finish(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.recognitions == 1; }));

    EXPECT_EQ(engine->shutdown(), 0);
    // At least one join gave up instead of waiting for the held recognition.
    EXPECT_GT(env.joinTimeouts, 0) << "shutdown stopped waiting";
    EXPECT_EQ(engine->state(), kIdle);
    EXPECT_EQ(engine->loaded(), 0);
    EXPECT_TRUE(engine->hasWorkerThread()) << "the worker still finishes its step";

    // The next command is accepted at once and runs once the old worker has let go.
    const int checksBefore = env.checks;
    ASSERT_EQ(engine->verify(), 0);
    // The verify is accepted at once and shows checking even though nothing can run yet.
    EXPECT_EQ(engine->state(), kChecking);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 50 ms later the check still has not run: the new worker waits while the old one holds the
    // scripted system.
    EXPECT_EQ(env.checks, checksBefore) << "not while the old worker holds the system";
    env.release = true;
    ASSERT_TRUE(waitFor(kDone));
    // Once released, the left recognition posts nothing, so the result is the verify's own.
    EXPECT_EQ(result(), "verified") << "the abandoned recognition posted nothing";
    EXPECT_TRUE(env.sawAbort);
    EXPECT_FALSE(env.model) << "the old worker released the model";
    EXPECT_FALSE(env.stream);
    // Joins wait again so this shutdown ends the worker for good.
    env.patientJoins = true;
    EXPECT_EQ(engine->shutdown(), 0);
    EXPECT_FALSE(engine->hasWorkerThread());
}

// From each busy state a shutdown leaves the session idle, with no worker and the microphone
// closed, and a later verify still works; one session runs every case.
TEST_F(Session, ShutdownLeavesIdleInEveryBusyState) {
    struct Case {
        const char* name;
        int32_t busy;
    } cases[] = {{"preparing", kPreparing}, {"checking", kChecking}, {"recording", kRecording},
                 {"transcribing", kTranscribing}, {"starting", kStarting}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.release = false;
        // Checks block only for the two cases reached through a model check.
        env.checkBlocks = c.busy == kPreparing || c.busy == kChecking;
        env.recognitionBlocks = true;
        env.microphoneSamples = speech(16000, 0.5f);
        switch (c.busy) {
            case kPreparing: ASSERT_EQ(engine->prepare(), 0); break;
            case kChecking: ASSERT_EQ(engine->verify(), 0); break;
            case kStarting:
                // Clears any scripted microphone failure, so the begin really starts and shutdown
                // meets it while starting.
                env.microphoneOutcome.clear();
                ASSERT_EQ(engine->begin(1), 0);
                break;
            default:
                // Transcribing needs a model; the recording case does without one.
                if (c.busy == kTranscribing) prepareModel();
                ASSERT_EQ(engine->begin(1), 0);
                ASSERT_TRUE(waitFor(kRecording));
                if (c.busy == kTranscribing) {
                    ASSERT_EQ(engine->finish(), 0);
                    ASSERT_TRUE(waitFor(kTranscribing));
                }
        }
        EXPECT_EQ(engine->shutdown(), 0);
        EXPECT_EQ(engine->state(), kIdle);
        EXPECT_FALSE(engine->hasWorkerThread());
        EXPECT_FALSE(env.stream);
        // A later command works.
        env.checkBlocks = false;
        ASSERT_EQ(engine->verify(), 0);
        ASSERT_TRUE(waitFor(kDone));
        EXPECT_EQ(result(), "verified");
        // Shuts down the verify's worker so the next case begins with none.
        EXPECT_EQ(engine->shutdown(), 0);
    }
}

// A second verify is held when a prepare's handoff read fails: the -1 and its sentence must win
// and stay, even after the held verify ends.
TEST_F(Session, FailedHandoffReadOutranksTheRunningCommand) {
    // An old "verified" must not come back with the -1, nor arrive over it later.
    ASSERT_EQ(engine->verify(), 0);
    ASSERT_TRUE(waitFor(kDone));
    env.checkBlocks = true;
    ASSERT_EQ(engine->verify(), 0);
    // checks reaching 2 shows the second verify is inside its blocked check.
    ASSERT_TRUE(waitUntil([&] { return env.checks == 2; }));
    env.handoffFails = true;
    EXPECT_EQ(engine->prepare(), -1);
    EXPECT_EQ(engine->state(), kFailed);
    EXPECT_EQ(result(), messages::kCommandNotStarted);
    env.release = true;
    // Both checks have ended; the 50 ms that follow leave room for any late posting from the old
    // verify.
    ASSERT_TRUE(waitUntil([&] { return env.checksEnded == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->state(), kFailed);
    EXPECT_EQ(result(), messages::kCommandNotStarted);
}

// A handoff read failing during a recording closes the microphone without transcribing what was
// recorded.
TEST_F(Session, FailedHandoffReadEndsARecordingNobodyWaitsFor) {
    prepareModel();
    env.microphoneSamples = speech(16000, 0.5f);
    ASSERT_EQ(engine->begin(0), 0);
    ASSERT_TRUE(waitFor(kRecording));
    env.handoffFails = true;
    EXPECT_EQ(engine->verify(), -1);
    ASSERT_TRUE(waitUntil([&] { return !env.stream; })) << "the microphone is closed";
    EXPECT_EQ(env.recognitions, 0);
    EXPECT_EQ(engine->state(), kFailed);
    EXPECT_EQ(result(), messages::kCommandNotStarted);
}

// setFault stalls the first model check. The begin is posted behind it and the failing prepare's
// -1 must outrank it, so the microphone is never opened.
TEST_F(Session, FailedExportAbandonsTheCommandStillInTheSlot) {
    // The worker is held in a verify the cancel cannot stop, so the begin waits in the slot
    // when the prepare after it fails: the -1 is the newest word, and the microphone the
    // begin asked for is not opened under it.
    env.setFault({testing::Seam::ModelCheck, 1, true, testing::Fault::Proceed});
    ASSERT_EQ(engine->verify(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.stalls == 1; }));
    ASSERT_EQ(engine->cancel(), 0);
    ASSERT_EQ(engine->begin(1), 0);
    env.handoffFails = true;
    EXPECT_EQ(engine->prepare(), -1);
    env.release = true;
    // The stalled check has ended; the 100 ms that follow would let the begin in the slot run,
    // were it still there.
    ASSERT_TRUE(waitUntil([&] { return env.checksEnded == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(env.opens, 0);
    EXPECT_FALSE(env.stream);
    EXPECT_EQ(engine->state(), kFailed);
    EXPECT_EQ(result(), messages::kCommandNotStarted);
}

// A recognition the shutdown had to leave keeps the log silenced until the worker ends; only then
// is the log restored once.
TEST_F(Session, ARecognitionAShutdownLeftStaysSilentUntilItEnds) {
    // The recogniser's own log prints; a pass the shutdown could not stop must not start
    // printing halfway through.
    prepareModel();
    env.microphoneSamples = speech(16000, 0.5f);
    env.recognitionDeaf = true;
    ASSERT_EQ(engine->begin(0), 0);
    ASSERT_TRUE(waitFor(kRecording));
    ASSERT_EQ(engine->finish(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.recognitions == 1; }));
    // Joins give up only from here, so prepare and begin above are unaffected.
    env.patientJoins = false;
    EXPECT_EQ(engine->shutdown(), 0);
    ASSERT_TRUE(engine->hasWorkerThread());
    EXPECT_EQ(env.logRestored, 0) << "restored while the left worker is still in the recogniser";
    env.release = true;
    expectWorkersEnd(*engine);
    EXPECT_EQ(env.logRestored, 1);
}

// The model's file stamp decides whether the same path is loaded again: same stamp, no reload;
// changed stamp, reload; unreadable stamp, reload every time.
TEST_F(Session, AModelFileReplacedUnderTheSameNameIsLoadedAgain) {
    prepareModel();
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.checks == 2 && engine->state() == kIdle; }));
    EXPECT_EQ(env.creates, 1);
    // A changed stamp for the same path: the old model is released and created again.
    env.stamp = FileStamp{1, 2};  // written again
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.checks == 3 && engine->state() == kIdle; }));
    EXPECT_EQ(env.creates, 2);
    EXPECT_EQ(env.releases, 1);
    // Without a stamp the next prepare cannot tell the file is unchanged and creates the model
    // again.
    env.stamp = std::nullopt;  // cannot be read: never trusted
    ASSERT_EQ(engine->prepare(), 0);
    ASSERT_TRUE(waitUntil([&] { return env.checks == 4 && engine->state() == kIdle; }));
    EXPECT_EQ(env.creates, 3);
}

}  // namespace
}  // namespace scribe

namespace scribe {
namespace {

using testing::Fault;
using testing::ScriptedEnv;
using testing::Seam;
using testing::seamName;
using scribe_test::base64Decode;
using Clock = std::chrono::steady_clock;

// How long any export may keep the game's thread here: the session's own limit is 60 ms
// (the latency bench prints the figures); the margin is for a shared, loaded machine, and
// a call that waits for a stalled step instead waits the stall's whole 60 s.
constexpr auto kGameThreadBound = std::chrono::milliseconds(250);
// The same handoff as the fixture's: language en and two threads.
constexpr char kModelHandoff[] = "C:\\model.bin\n1\nabc\nen\n\n2\n";

// Equals speech(16000, 0.5f): ±0.25 with the single loudest sample, 0.5, at index 8000.
std::vector<float> loudSpeech() {
    std::vector<float> samples(16000, 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.25f : -0.25f;
    samples[8000] = 0.5f;
    return samples;
}

// Polls the condition once a millisecond until it holds or the limit passes; false on time-out.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A session driven the way the game drives it: every export is timed against the bound.
struct Game {
    ScriptedEnv& env;
    Engine& engine;
    Clock::duration longest{};
    const char* longestCall = "";

    // Times one call and records it when it is the slowest so far; returns the call's own result.
    int32_t timed(const char* name, const std::function<int32_t()>& call) {
        const auto start = Clock::now();
        const int32_t result = call();
        const auto took = Clock::now() - start;
        if (took > longest) {
            longest = took;
            longestCall = name;
        }
        return result;
    }
    int32_t prepare() { return timed("prepare", [&] { return engine.prepare(); }); }
    int32_t verify() { return timed("verify", [&] { return engine.verify(); }); }
    int32_t append() { return timed("append", [&] { return engine.append(); }); }
    int32_t begin(int32_t allow) { return timed("begin", [&] { return engine.begin(allow); }); }
    int32_t finish() { return timed("finish", [&] { return engine.finish(); }); }
    int32_t cancel() { return timed("cancel", [&] { return engine.cancel(); }); }
    int32_t unload() { return timed("unload", [&] { return engine.unload(); }); }
    int32_t shutdown() { return timed("shutdown", [&] { return engine.shutdown(); }); }

    // One of `wanted`, or kStalled once a scripted step holds the worker.
    static constexpr int32_t kStalled = -100;
    // Returns the first wanted state seen, or kStalled once a scripted stall has begun and not
    // ended. A wanted state is checked first and wins in the same poll; -99 means nothing seen yet
    // and is returned, with a failure, after 30 s.
    int32_t settle(std::initializer_list<int32_t> wanted) {
        int32_t reached = -99;
        const bool settled = eventually([&] {
            const int32_t now = engine.state();
            for (int32_t w : wanted) {
                if (now == w) reached = now;
            }
            if (reached != -99) return true;
            if (env.stalls > env.stallsEnded) reached = kStalled;
            return reached != -99;
        });
        if (!settled) ADD_FAILURE() << "the session never settled; " << engine.describe();
        return reached;
    }
    // Same decoding as the fixture's result: four bytes per word, lowest first, cut to resultSize,
    // then base64-decoded.
    std::string result() {
        std::string text;
        const int32_t size = engine.resultSize();
        for (int32_t i = 0; i * 4 < size; ++i) {
            const uint32_t word = static_cast<uint32_t>(engine.resultWord(i));
            for (int b = 0; b < 4; ++b) text += static_cast<char>(word >> (8 * b) & 0xff);
        }
        text.resize(static_cast<size_t>(size));
        return base64Decode(text);
    }
    // The worker has finished what it was doing and looks at the mailbox again; false
    // when a scripted step holds it instead.
    bool quiet() {
        const int before = env.idleWaits;
        bool stalled = false;
        // idleWaits must grow by at least two; stalled is set only when that has not yet happened,
        // because of the short-circuit.
        if (!eventually([&] { return env.idleWaits > before + 1 || (stalled = env.stalls > env.stallsEnded); })) {
            ADD_FAILURE() << engine.describe();
        }
        return !stalled;
    }
};

// A session whose workers end before it goes; one that does not names where it stood.
struct Bench {
    ScriptedEnv env;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(env);
    // Declared after engine, so it binds to an engine that already exists.
    Game game{env, *engine};
    Bench() {
        env.describe = [this] { return engine->describe(); };
        // Joins give up, so any export waiting on a slow worker is caught by the bound.
        env.patientJoins = false;  // the bound is real: a slow worker is left, not waited for
        env.microphoneSamples = loudSpeech();
        env.handoff = kModelHandoff;
    }
    ~Bench() {
        env.release = true;
        engine->shutdown();
        const bool ended = eventually([&] { return !engine->hasWorkerThread(); });
        if (!ended) {
            ADD_FAILURE() << "a worker did not end within 30 s; " << engine->describe();
            std::fflush(nullptr);
            std::abort();
        }
    }
};

// Each long step, held while a newer command arrives and then ending with its result, a
// failure or an exception: what it found is dropped, and the state, the result, the
// loaded mark and the microphone are as the newer command left them.
TEST(Interleavings, AFinishedStepNeverOverwritesANewerState) {
    enum Reach { Prepare, PrepareOtherModel, Verify, Append, Begin, Transcribe, CloseForVerify };
    struct Step {
        const char* name;
        Seam seam;
        Reach reach;
    } steps[] = {
        {"prepare's model check", Seam::ModelCheck, Prepare},
        {"prepare's model load", Seam::ModelLoad, PrepareOtherModel},
        {"verify's model check", Seam::ModelCheck, Verify},
        {"append", Seam::Append, Append},
        {"microphone open", Seam::MicrophoneOpen, Begin},
        {"recognition", Seam::Recognize, Transcribe},
        {"microphone close", Seam::MicrophoneClose, CloseForVerify},
    };
    enum Newer { Cancel, Unload, Shutdown, NewerVerify, UnloadThenVerify };
    const char* const newerNames[] = {"cancel", "unload", "shutdown", "verify", "unload then verify"};
    const char* const outcomeNames[] = {"result", "failure", "exception"};

    for (const Step& step : steps) {
        for (Newer newer : {Cancel, Unload, Shutdown, NewerVerify, UnloadThenVerify}) {
            for (Fault::Then outcome : {Fault::Proceed, Fault::Fail, Fault::Throw}) {
                SCOPED_TRACE(std::string(step.name) + " superseded by " + newerNames[newer] + ", then its " +
                             outcomeNames[outcome]);
                Bench bench;
                ScriptedEnv& env = bench.env;
                Game& game = bench.game;
                ASSERT_EQ(game.prepare(), 0);
                ASSERT_EQ(game.settle({kIdle, kFailed}), kIdle);
                ASSERT_EQ(bench.engine->loaded(), 1);

                // Stalls the seam at its next use: the prepare above has already used some seams,
                // so uses plus one targets the step about to run.
                env.setFault({step.seam, env.uses[static_cast<int>(step.seam)] + 1, true, outcome});
                switch (step.reach) {
                    case Prepare: ASSERT_EQ(game.prepare(), 0); break;
                    case PrepareOtherModel:
                        // A changed stamp makes the same path load again, so the load seam is
                        // reached.
                        env.stamp = FileStamp{2, 2};  // written again: loaded again
                        ASSERT_EQ(game.prepare(), 0);
                        break;
                    case Verify: ASSERT_EQ(game.verify(), 0); break;
                    case Append: ASSERT_EQ(game.append(), 0); break;
                    case Begin: ASSERT_EQ(game.begin(0), 0); break;
                    case Transcribe:
                    case CloseForVerify:
                        ASSERT_EQ(game.begin(0), 0);
                        ASSERT_EQ(game.settle({kRecording}), kRecording);
                        // A verify during recording closes the microphone, which is how the close
                        // seam is reached.
                        ASSERT_EQ(step.reach == Transcribe ? game.finish() : game.verify(), 0);
                        break;
                }
                // Waits until the stall holds the worker before the newer command is sent.
                ASSERT_TRUE(eventually([&] { return env.stalls == 1; })) << bench.engine->describe();

                switch (newer) {
                    case Cancel: game.cancel(); break;
                    case Unload: game.unload(); break;
                    case Shutdown: game.shutdown(); break;
                    case NewerVerify: game.verify(); break;
                    case UnloadThenVerify:
                        game.unload();
                        EXPECT_EQ(bench.engine->loaded(), 0) << "unloaded at once";
                        // With the model gone a begin(0) is refused at once, even while the old
                        // step is still held.
                        EXPECT_EQ(bench.engine->begin(0), -1) << "no begin without the model";
                        game.verify();
                        break;
                }
                // No export may keep the caller's thread past the bound, even with a step stalled.
                EXPECT_LE(game.longest, kGameThreadBound) << game.longestCall << " took " << std::chrono::duration<double, std::milli>(game.longest).count() << " ms";
                const bool verifies = newer == NewerVerify || newer == UnloadThenVerify;
                // The newer command's state shows at once, before the stalled step ends.
                EXPECT_EQ(bench.engine->state(), verifies ? kChecking : kIdle) << "at once";

                env.release = true;
                // Release lets the stalled step end with its scripted outcome, which must then
                // change nothing.
                ASSERT_TRUE(eventually([&] { return env.stallsEnded == 1; }));
                if (newer == Shutdown) {
                    ASSERT_TRUE(eventually([&] { return !bench.engine->hasWorkerThread(); }))
                        << bench.engine->describe();
                } else {
                    if (verifies) {
                        ASSERT_EQ(game.settle({kDone, kFailed}), kDone);
                    }
                    // Waits until the worker is back at the mailbox, so a late posting from the
                    // old step would already show.
                    game.quiet();
                }
                EXPECT_EQ(bench.engine->state(), verifies ? kDone : kIdle);
                EXPECT_EQ(game.result(), verifies ? "verified" : "");
                // The model is gone after an unload or a shutdown, and also when the stalled step
                // was a prepare being abandoned. Otherwise it stays loaded, except after a throw,
                // which is left unchecked here.
                const bool modelGone = newer == Unload || newer == Shutdown || newer == UnloadThenVerify;
                const bool prepareAbandoned = step.reach == Prepare || step.reach == PrepareOtherModel;
                if (modelGone || prepareAbandoned) {
                    EXPECT_EQ(bench.engine->loaded(), 0);
                } else if (outcome != Fault::Throw) {
                    EXPECT_EQ(bench.engine->loaded(), 1);
                }
                if (modelGone) {
                    EXPECT_FALSE(env.model) << "the model was released";
                }
                EXPECT_FALSE(env.stream) << "the microphone is closed";
            }
        }
    }
}

// The game's mistake: the library unloaded without qv_scribe_shutdown. The last
// reference then drops on whichever thread lets go last, perhaps the worker itself, and
// the session is freed there: it must never wait for that thread's own end.
TEST(LastReference, TheSessionFreedOnItsOwnWorkerNeverWaitsOnItself) {
    struct Case {
        const char* name;
        bool throwsFirst;  // the worker's step throws (the out-of-memory path)
        bool shutdownLeavesIt;  // a shutdown let go of a worker held in a step
    } cases[] = {
        {"a worker that threw, then unload and a shutdown on reload", true, false},
        {"a worker left in a step by a shutdown, then unload", false, true},
        {"a worker that threw inside a step a shutdown left, then unload", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        env.patientJoins = false;
        std::atomic<Engine*> session{new Engine(env)};
        // The game's reference; each worker thread adds one through the hook and drops it when it
        // ends.
        std::atomic<int> references{1};  // the game's
        std::atomic<bool> freedOnAWorker{false};
        const auto drop = [&](bool worker) {
            // Only the last reference frees.
            if (--references != 0) return;
            Engine* const last = session.load();
            // As the library's unload does: freed only once no worker runs its code.
            if (last->hasWorkerThread()) return;
            session = nullptr;
            // Records whether a worker's own drop did the freeing.
            freedOnAWorker = worker;
            delete last;
        };
        env.threadTakesReference = [&] { ++references; };
        env.threadDropsReference = [&] { drop(true); };
        env.describe = [&] { Engine* s = session.load(); return s ? s->describe() : std::string("freed"); };
        Engine& engine = *session.load();

        // A stall at the first model check, thrown out of or proceeding after release: the
        // shutdown returns within the bound, the game drops its reference, and the released worker
        // ends up dropping the last one.
        if (c.shutdownLeavesIt) {
            env.setFault({Seam::ModelCheck, 1, true, c.throwsFirst ? Fault::Throw : Fault::Proceed});
            ASSERT_EQ(engine.verify(), 0);
            ASSERT_TRUE(eventually([&] { return env.stalls == 1; }));
            const auto start = Clock::now();
            EXPECT_EQ(engine.shutdown(), 0);
            EXPECT_LE(Clock::now() - start, kGameThreadBound);
            drop(false);  // FreeLibrary without waiting for the worker
            env.release = true;
        } else {
            // The worker throws at once and fails with out of memory. The game's drop does not
            // free, because the worker still holds its reference; a second load and shutdown then
            // free it.
            env.checkThrows = true;
            ASSERT_EQ(engine.verify(), 0);
            ASSERT_TRUE(eventually([&] { return engine.state() == kFailed; }));
            Game game{env, engine};
            EXPECT_EQ(game.result(), messages::kOutOfMemory);
            drop(false);  // FreeLibrary: the worker still holds the library
            EXPECT_NE(session.load(), nullptr);
            // The game loads it again (the same session: it never went) and shuts it down.
            ++references;
            env.checkThrows = false;
            EXPECT_EQ(engine.shutdown(), 0);
            drop(false);
        }
        // Freed on some thread within 30 s in every case.
        ASSERT_TRUE(eventually([&] { return session.load() == nullptr; })) << "the session was never freed";
        if (c.shutdownLeavesIt) {
            EXPECT_TRUE(freedOnAWorker) << "the worker let go last";
        }
        // Cleared so the hook cannot reach this iteration's locals after they are gone.
        env.threadDropsReference = nullptr;
    }
}

// The module's main scenarios with one seam failing, throwing or stalling at its Nth use,
// for N = 1, 2, ... until the scenario no longer reaches an Nth use. Every export returns
// within the bound, a failure reaches the game as the module's sentence, a stalled step is
// left behind by cancel and shutdown and posts nothing when it ends, and the session
// serves the next command.
TEST(FaultLoop, EverySeamFailingThrowingOrStallingAtEachUse) {
    // A scenario runs the game's part and returns the state it reached, compared with state and
    // text when no fault hit.
    struct Scenario {
        const char* name;
        // Runs the game's part; the state and text it expects when nothing went wrong.
        std::function<int32_t(Game&)> run;
        int32_t state;
        std::string text;
    };
    // Prepares first; a prepare that fails or stalls returns that state, so the rest never runs.
    const auto preparedThen = [](const std::function<int32_t(Game&)>& rest) {
        return [rest](Game& game) -> int32_t {
            if (game.prepare() != 0) return kFailed;
            const int32_t prepared = game.settle({kIdle, kFailed});
            if (prepared != kIdle) return prepared;
            return rest(game);
        };
    };
    // Prepares, begins and waits for recording before the rest; failing or stalling returns early
    // as above.
    const auto recordingThen = [&](const std::function<int32_t(Game&)>& rest) {
        return preparedThen([rest](Game& game) -> int32_t {
            if (game.begin(0) != 0) return kFailed;
            const int32_t started = game.settle({kRecording, kFailed});
            if (started != kRecording) return started;
            return rest(game);
        });
    };
    // Each scenario returns -98 for a check it makes itself; that value matches no expected state,
    // so the comparison below fails.
    const Scenario scenarios[] = {
        {"verify", [](Game& g) -> int32_t { return g.verify() == 0 ? g.settle({kDone, kFailed}) : kFailed; }, kDone, "verified"},
        {"append", [](Game& g) -> int32_t { return g.append() == 0 ? g.settle({kDone, kFailed}) : kFailed; }, kDone, "appended"},
        {"prepare", preparedThen([](Game& g) -> int32_t { return g.engine.loaded() == 1 ? kIdle : -98; }), kIdle, ""},
        {"dictation", recordingThen([](Game& g) -> int32_t {
             if (g.finish() != 0) return -98;
             return g.settle({kDone, kFailed});
         }), kDone, "Hello world."},
        {"cancel", recordingThen([](Game& g) -> int32_t {
             g.cancel();
             if (g.engine.state() != kIdle) return -98;
             return g.quiet() ? g.engine.state() : Game::kStalled;
         }), kIdle, ""},
        {"unload", preparedThen([](Game& g) -> int32_t {
             g.unload();
             if (g.engine.state() != kIdle || g.engine.loaded() != 0 || g.engine.begin(0) != -1) return -98;
             return g.quiet() ? g.engine.state() : Game::kStalled;
         }), kIdle, ""},
        {"shutdown", recordingThen([](Game& g) -> int32_t {
             g.shutdown();
             if (g.engine.state() != kIdle || g.engine.loaded() != 0) return -98;
             return kIdle;
         }), kIdle, ""},
    };
    // Each fault is either a failure, a throw, or a stall that proceeds normally once released.
    struct Mode {
        const char* name;
        bool stalls;
        Fault::Then then;
    } const modes[] = {{"failing", false, Fault::Fail}, {"throwing", false, Fault::Throw}, {"stalling", true, Fault::Proceed}};
    // The sentence the game must see for a fault at a seam. A throw reads as out of memory except
    // at a thread start; seams with no sentence of their own return a text no result matches.
    const auto wordsFor = [](Seam seam, Fault::Then then) -> std::string {
        if (then == Fault::Throw) return seam == Seam::ThreadStart ? messages::kCommandNotStarted : messages::kOutOfMemory;
        switch (seam) {
            case Seam::ModelCheck: return messages::kModelUnreadable;
            case Seam::Append: return messages::kPieceNotSaved;
            case Seam::ModelLoad: return messages::kModelNotLoaded;
            case Seam::Recognize: return messages::kRecognitionFailed;
            case Seam::MicrophoneOpen: return messages::kMicrophoneWillNotOpen;
            case Seam::ThreadStart: return messages::kCommandNotStarted;
            default: return "(no failure is reported)";
        }
    };

    for (const Scenario& scenario : scenarios) {
        for (int s = 0; s < static_cast<int>(Seam::Count); ++s) {
            const Seam seam = static_cast<Seam>(s);
            for (const Mode& mode : modes) {
                // A thread start runs on the game's thread and a wake event is made once:
                // each can only fail.
                if ((seam == Seam::ThreadStart || seam == Seam::WakeEvent) && mode.then != Fault::Fail) continue;
                // n counts up until the scenario no longer reaches an nth use of the seam.
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(std::string(scenario.name) + ", " + seamName(seam) + " " + mode.name + " at use " +
                                 std::to_string(n));
                    Bench bench;
                    ScriptedEnv& env = bench.env;
                    Game& game = bench.game;
                    env.setFault({seam, n, mode.stalls, mode.then});
                    const int32_t reached = scenario.run(game);
                    // The fault fired only if the seam was used at least n times.
                    const bool faulted = env.uses[s] >= n;

                    // Stalled: cancel and shutdown still return within the bound, and once
                    // released the old step leaves no trace.
                    if (reached == Game::kStalled) {
                        // Held in a step nobody can interrupt: the game still gets its
                        // thread back, and the step's end changes nothing.
                        EXPECT_EQ(game.cancel(), 0);
                        EXPECT_EQ(bench.engine->state(), kIdle);
                        EXPECT_EQ(game.shutdown(), 0);
                        EXPECT_EQ(bench.engine->state(), kIdle);
                        EXPECT_EQ(bench.engine->loaded(), 0);
                        env.release = true;
                        ASSERT_TRUE(eventually([&] { return !bench.engine->hasWorkerThread(); }))
                            << bench.engine->describe();
                        EXPECT_EQ(bench.engine->state(), kIdle) << "the stalled step posted nothing";
                        EXPECT_FALSE(env.stream);
                    } else if (reached == kFailed) {
                        EXPECT_TRUE(faulted);
                        EXPECT_EQ(game.result(), wordsFor(seam, mode.then));
                    } else {
                        EXPECT_EQ(reached, scenario.state) << bench.engine->describe();
                        EXPECT_EQ(game.result(), scenario.text);
                    }
                    EXPECT_LE(game.longest, kGameThreadBound) << game.longestCall << " took " << std::chrono::duration<double, std::milli>(game.longest).count() << " ms";

                    // Whatever happened, the next command is served.
                    env.release = true;
                    env.setFault({});
                    ASSERT_TRUE(eventually([&] { return env.stallsEnded == env.stalls; }));
                    ASSERT_EQ(game.verify(), 0) << bench.engine->describe();
                    EXPECT_EQ(game.settle({kDone, kFailed}), kDone) << bench.engine->describe();
                    EXPECT_EQ(game.result(), "verified");
                    // Stops when the seam was not reached n times, or after a fatal failure so one
                    // broken case does not loop.
                    if (!faulted || ::testing::Test::HasFatalFailure()) break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace scribe
