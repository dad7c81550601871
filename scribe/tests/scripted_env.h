#pragma once
// A scripted system behind the voice-typing session: each long step does what the test
// set up and counts its calls; a step told to block holds the worker until a newer
// command is posted (or the test releases it), as a large file or a slow recognition does.

#include "engine.h"
#include "messages.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace scribe::testing {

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
    std::atomic<bool> release{false};

    std::atomic<int> checks{0}, appends{0}, creates{0}, releases{0}, recognitions{0}, opens{0}, logSilenced{0};
    std::atomic<bool> sawAbort{false};
    RecognitionRequest lastRequest;
    std::vector<float> lastSamples;
    std::atomic<bool> stream{false};
    std::atomic<bool> model{false};

    HandoffRead readHandoff() override {
        HandoffRead read;
        if (handoffFails) read.status = HandoffRead::Failed;
        else if (handoff) read = {HandoffRead::Read, *handoff};
        return read;
    }
    int logicalProcessors() override { return 4; }
    void silenceRecognizerLog() override { ++logSilenced; }

    std::string checkModel(const Settings&, const std::atomic<uint32_t>& generation, uint32_t v) override {
        ++checks;
        if (checkThrows) throw std::bad_alloc();
        if (checkBlocks && !holdUntil([&] { return generation.load() != v; })) return messages::kModelFailedCheck;
        return checkOutcome;
    }
    std::string appendPiece(const Settings&, const std::atomic<uint32_t>&, uint32_t) override {
        ++appends;
        return appendOutcome;
    }
    bool createModel(const std::string&) override {
        ++creates;
        model = createSucceeds;
        return createSucceeds;
    }
    void releaseModel() override {
        if (model.exchange(false)) ++releases;
    }
    bool modelResident() override { return model; }
    RecognitionOutcome recognize(const float* samples, size_t count, const RecognitionRequest& request,
                                 const std::atomic<bool>& abort) override {
        ++recognitions;
        lastRequest = request;
        lastSamples.assign(samples, samples + count);
        if (recognitionBlocks && !holdUntil([&] { return abort.load(); })) {
            sawAbort = true;
            return {};
        }
        return recognition;
    }
    std::string openMicrophone(const std::string&, CaptureStore& store) override {
        ++opens;
        store.usedDefault = true;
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
    void closeMicrophone() override { stream = false; }
    bool streamOpen() override { return stream; }

private:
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
