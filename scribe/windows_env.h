/*
 * Implements the session's system interface on Windows. Model calls go to the owned Recognizer and
 * capture calls to the owned Microphone. Each forwards its arguments unchanged, except that the
 * open's generation counter becomes a staleness check. An auto-reset event pairs wakeWorker with
 * waitForWake.
 */
#pragma once
// The system behind the session: the hand-off file, BCrypt, PortAudio and whisper.cpp.

#include "engine.h"
#include "microphone.h"
#include "recognizer.h"

#include "common/unique_handle.h"

namespace scribe {

class WindowsEnv : public ScribeEnv {
public:
    HandoffRead readHandoff() override;
    int logicalProcessors() override;
    void silenceRecognizerLog() override;
    void restoreRecognizerLog() override;
    std::unique_ptr<WorkerThread> startThread(std::function<void()> body) override;
    void wakeWorker() override;
    void waitForWake(std::chrono::milliseconds limit) override;
    std::optional<FileStamp> modelStamp(const std::string& path) override;
    std::string checkModel(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) override;
    std::string appendPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) override;
    bool createModel(const std::string& path) override { return recognizer_.create(path); }
    void releaseModel() override { recognizer_.release(); }
    bool modelResident() override { return recognizer_.resident(); }
    RecognitionOutcome recognize(const float* samples, size_t count, const RecognitionRequest& request,
                                 const std::atomic<bool>& abort) override {
        // The abort flag is passed by reference, so a run can see it raised while it is under way.
        return recognizer_.run(samples, count, request, abort);
    }
    std::string openMicrophone(const std::string& deviceName, CaptureStore& store,
                               const std::atomic<uint32_t>& generation, uint32_t v) override {
        // The check reads the caller's counter by reference and reports the open as stale once it
        // no longer equals v. For example, v 3 with the counter now 4 is stale. It holds only
        // while that counter lives.
        return microphone_.open(deviceName, store, [&] { return generation.load() != v; });
    }
    void closeStream() override { microphone_.closeStream(); }
    void closeMicrophone() override { microphone_.close(); }
    bool streamOpen() override { return microphone_.streamOpen(); }

private:
    // Auto-reset. Should it fail to be made, the worker wakes on its idle timeout alone.
    qv::UniqueHandle wake_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Recognizer recognizer_;
    Microphone microphone_;
};

}  // namespace scribe
