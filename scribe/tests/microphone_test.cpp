// Dictation end to end under Wine: a Linux-side helper plays a known tone into the
// PulseAudio null sink, the library records the sink's monitor through PortAudio (MME),
// and the stand-in whisper.dll records what recognition received.

#include "audio_control.h"
#include "scribe_dll.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace scribe_test {
namespace {

// The test environment's null sink, as Wine's MME lists its monitor.
constexpr char kMonitor[] = "Monitor of Null_Output";

std::map<std::string, std::string> lastCall(const std::string& record) {
    std::map<std::string, std::string> fields;
    const size_t last = record.rfind("call=1\n");
    std::istringstream in(last == std::string::npos ? std::string() : record.substr(last));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

std::vector<float> recordedSamples() {
    const std::string raw = readFile("whisper_samples.f32");
    std::vector<float> samples(raw.size() / sizeof(float));
    memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

class Microphone : public ScribeDll {
protected:
    void SetUp() override {
        if (controlFolder().empty()) GTEST_SKIP() << "run through with_audio.sh, which plays into the null sink";
        ScribeDll::SetUp();
    }
    void TearDown() override {
        if (!controlFolder().empty()) audioRequest("stop");
        ScribeDll::TearDown();
    }

    void deviceHandoff(const std::string& device) { handoff("", 0, "", "en", device, "2"); }

    // Wine's MME capture delivers its first samples most of a second after the stream
    // starts; true once the level meter shows sound.
    bool waitForSound() {
        for (int i = 0; i < 500; ++i) {
            if (call<int32_t>("qv_scribe_level") > 0) return true;
            Sleep(20);
        }
        return false;
    }

    // Records `recordMs` of sound (of silence when `silent`); returns the state the
    // dictation settled in.
    int32_t dictate(const std::string& device, int recordMs, bool silent = false, int allowWithoutModel = 0) {
        deviceHandoff(device);
        if (call<int32_t>("qv_scribe_begin", allowWithoutModel) != 0) return -98;
        const int32_t atOnce = state();
        EXPECT_TRUE(atOnce == 5 || atOnce == 2 || atOnce == -1) << "starting at once, got " << atOnce;
        if (settle({2, -1}) != 2) return -97;
        if (silent) {
            Sleep(3000);  // past the capture's start-up, which can take two seconds here
        } else if (!waitForSound()) {
            return -96;
        }
        Sleep(static_cast<DWORD>(recordMs));
        EXPECT_EQ(call<int32_t>("qv_scribe_finish"), 0);
        return settle({4, -1});
    }
};

TEST_P(Microphone, DictationOfAToneFromTheNullSinkMonitor) {
    struct Case {
        const char* name;
        const char* language;
        const char* threads;
        const char* expectedLanguage;
        const char* expectedThreads;
    } cases[] = {
        {"English, two threads", "en", "2", "en", "2"},
        {"other language, 99 threads", "fr", "99", "auto", "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prepareModel(c.language, c.threads));
        writeFile("whisper_script.txt", "segment= Hello [noise]\nsegment= there.\n");
        ASSERT_TRUE(audioRequest("tone 440 0.25 20"));
        Sleep(300);
        deviceHandoff(kMonitor);
        ASSERT_EQ(call<int32_t>("qv_scribe_begin", 0), 0);
        ASSERT_EQ(settle({2, -1}), 2) << result();
        EXPECT_EQ(call<int32_t>("qv_scribe_used_default"), 0) << "the named device was found";
        ASSERT_TRUE(waitForSound());
        Sleep(300);
        const int32_t level = call<int32_t>("qv_scribe_level");
        EXPECT_GE(level, 20);
        EXPECT_LE(level, 30);
        Sleep(1200);
        EXPECT_EQ(call<int32_t>("qv_scribe_finish"), 0);
        ASSERT_EQ(settle({4, -1}), 4) << result();
        ASSERT_TRUE(audioRequest("stop"));

        EXPECT_EQ(result(), "Hello  there.");
        EXPECT_EQ(call<int32_t>("qv_scribe_reason"), 0);
        EXPECT_NEAR(call<int32_t>("qv_scribe_peak"), 25, 3);

        auto params = lastCall(readFile("whisper_calls.txt"));
        EXPECT_EQ(params["language"], c.expectedLanguage);
        EXPECT_EQ(params["n_threads"], c.expectedThreads);
        EXPECT_EQ(params["strategy"], "0");
        EXPECT_EQ(params["translate"], "0");
        EXPECT_EQ(params["no_context"], "1");
        EXPECT_EQ(params["no_timestamps"], "1");
        EXPECT_EQ(params["print_special"], "0");
        EXPECT_EQ(params["print_progress"], "0");
        EXPECT_EQ(params["print_realtime"], "0");
        EXPECT_EQ(params["print_timestamps"], "0");
        EXPECT_EQ(params["suppress_nst"], "1");
        EXPECT_EQ(params["suppress_blank"], "1") << "library defaults are kept";
        EXPECT_EQ(params["best_of"], "5");
        EXPECT_EQ(params["abort_callback"], "1");
        EXPECT_EQ(params["audio_ctx"], "512");
        EXPECT_EQ(params["aborted"], "0");

        // About 1.8 s of sound at 16 kHz. Wine's capture falls behind real time on a loaded
        // machine, so the floor is half a second; a wrong decimation ratio lands far
        // outside either bound.
        const std::vector<float> samples = recordedSamples();
        ASSERT_EQ(std::to_string(samples.size()), params["n_samples"]);
        EXPECT_GT(samples.size(), 16000u / 2);
        EXPECT_LT(samples.size(), 16000u * 10);
        // Normalised: the 0.25 tone raised to a 0.6 peak, centred.
        float peak = 0;
        double sum = 0;
        for (float s : samples) {
            peak = std::max(peak, std::fabs(s));
            sum += s;
        }
        EXPECT_NEAR(peak, 0.6f, 0.02f);
        EXPECT_NEAR(sum / samples.size(), 0.0, 1e-3);
        // 440 Hz in the stored samples proves they are 16,000 a second: a wrong rate or
        // decimation ratio stretches every cycle. Measured as the median cycle, between
        // rising zero crossings placed between their two samples. On a loaded machine the
        // tone reaches the sink with gaps (a few ms of silence, ringing at the edges) and
        // joins at another phase; a count of crossings over the whole recording read those
        // as 422 to 471 Hz, while the median cycle stays that of the tone.
        std::vector<double> crossings;
        for (size_t i = 1; i < samples.size(); ++i) {
            const double before = samples[i - 1], after = samples[i];
            if (before < 0 && after >= 0) crossings.push_back(double(i - 1) + before / (before - after));
        }
        ASSERT_GT(crossings.size(), 100u);
        std::vector<double> cycles;
        for (size_t i = 1; i < crossings.size(); ++i) cycles.push_back(crossings[i] - crossings[i - 1]);
        std::nth_element(cycles.begin(), cycles.begin() + cycles.size() / 2, cycles.end());
        const double frequency = 16000.0 / cycles[cycles.size() / 2];
        EXPECT_NEAR(frequency, 440.0, 5.0);
    }
}

TEST_P(Microphone, UnknownNameRecordsTheDefaultDevice) {
    ASSERT_TRUE(audioRequest("tone 440 0.5 20"));
    deviceHandoff("No such microphone");
    ASSERT_EQ(call<int32_t>("qv_scribe_begin", 1), 0);
    ASSERT_EQ(settle({2, -1}), 2) << result();
    EXPECT_EQ(call<int32_t>("qv_scribe_used_default"), 1);
    ASSERT_TRUE(waitForSound()) << "the default device is the null sink's monitor";
    Sleep(400);
    EXPECT_GE(call<int32_t>("qv_scribe_level"), 40);
    EXPECT_EQ(call<int32_t>("qv_scribe_finish"), 0);
    EXPECT_EQ(settle({4, -1}), 4);
    EXPECT_EQ(call<int32_t>("qv_scribe_reason"), 4) << "no model: recorded, measured, not recognised";
    EXPECT_NEAR(call<int32_t>("qv_scribe_peak"), 50, 4);
    EXPECT_EQ(result(), "");
}

TEST_P(Microphone, SilenceIsRejectedBeforeRecognition) {
    ASSERT_TRUE(prepareModel());
    EXPECT_EQ(dictate(kMonitor, 800, true), 4);
    EXPECT_EQ(call<int32_t>("qv_scribe_reason"), 2) << "a null sink with nothing playing gives exact zeros";
    EXPECT_EQ(call<int32_t>("qv_scribe_peak"), 0);
    EXPECT_EQ(readFile("whisper_calls.txt").find("call=1"), std::string::npos) << "the recogniser was not called";
}

// Kernel streaming is left out of the PortAudio the libraries link: a name longer than
// MME's 31 characters could otherwise match only a kernel-streaming device, which fails
// whenever Windows itself uses the microphone.
TEST_P(Microphone, NoKernelStreamingDevices) {
    ASSERT_EQ(Pa_Initialize(), paNoError);
    EXPECT_LT(Pa_HostApiTypeIdToHostApiIndex(paWDMKS), 0);
    EXPECT_GE(Pa_HostApiTypeIdToHostApiIndex(paMME), 0);
    Pa_Terminate();
}

TEST_P(Microphone, CancelWhileRecording) {
    ASSERT_TRUE(prepareModel());
    ASSERT_TRUE(audioRequest("tone 440 0.25 30"));
    deviceHandoff(kMonitor);
    ASSERT_EQ(call<int32_t>("qv_scribe_begin", 0), 0);
    ASSERT_EQ(settle({2, -1}), 2);
    ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
    EXPECT_EQ(state(), 0);
    // The microphone opens again afterwards.
    ASSERT_EQ(call<int32_t>("qv_scribe_begin", 0), 0);
    ASSERT_EQ(settle({2, -1}), 2);
    ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
    EXPECT_EQ(state(), 0);
}

// whisper.cpp cannot stop inside an encoder pass, and its language detection asks
// nothing at all: a cancel there leaves the game idle at once, ready for the next
// dictation, while the worker finishes the pass and drops what it found; a shutdown does
// not wait for the pass, and the library's code stays mapped until the worker has ended.
TEST_P(Microphone, CancelAndShutdownDuringAnEncoderPass) {
    struct Case {
        const char* language;
        const char* pass;  // the pass the cancel lands in
        const char* stopped;  // which record shows how the call ended
    } cases[] = {{"en", "encoder", "aborted"}, {"auto", "detect", "stopped_before_encoder"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        if (!module) module = LoadLibraryA(GetParam());
        ASSERT_NE(module, nullptr);
        DeleteFileA("whisper_calls.txt");
        DeleteFileA("whisper_progress.txt");
        ASSERT_TRUE(prepareModel(c.language));
        // A 1.5 s pass (a medium model on two cores), then 60 s of decoding.
        writeFile("whisper_script.txt", "encoder_ms=1500\ndecoder_steps=600\nstep_ms=100\nsegment=never\n");
        ASSERT_TRUE(audioRequest("tone 440 0.25 30"));
        deviceHandoff(kMonitor);
        ASSERT_EQ(call<int32_t>("qv_scribe_begin", 0), 0);
        ASSERT_EQ(settle({2, -1}), 2);
        ASSERT_TRUE(waitForSound());
        Sleep(300);
        ASSERT_EQ(call<int32_t>("qv_scribe_finish"), 0);
        ASSERT_EQ(settle({3, 4, -1}), 3);
        for (int i = 0; i < 3000 && readFile("whisper_progress.txt").find(c.pass) == std::string::npos; ++i) Sleep(2);
        ASSERT_NE(readFile("whisper_progress.txt").find(c.pass), std::string::npos) << "the pass has begun";

        ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
        EXPECT_EQ(state(), 0);
        EXPECT_EQ(call<int32_t>("qv_scribe_begin", 0), 0) << "the next dictation is accepted at once";
        EXPECT_EQ(state(), 5);
        ASSERT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
        EXPECT_EQ(state(), 0);
        EXPECT_EQ(readFile("whisper_calls.txt"), "") << "shutdown returned before the pass ended";

        // The game unloads the library at once; the pass ends on its own.
        const std::string name = GetParam();
        ASSERT_TRUE(FreeLibrary(module));
        module = nullptr;
        for (int i = 0; i < 6000 && readFile("whisper_calls.txt").empty(); ++i) Sleep(5);
        const auto record = lastCall(readFile("whisper_calls.txt"));
        EXPECT_EQ(record.at(c.stopped), "1");
        EXPECT_EQ(record.at("decoder_steps"), "0") << "no decoding after the cancel";
        HMODULE still = nullptr;
        for (int i = 0; i < 3000; ++i) {
            still = GetModuleHandleA(name.substr(name.find_last_of("/\\") + 1).c_str());
            if (!still) break;
            Sleep(5);
        }
        EXPECT_EQ(still, nullptr) << "the worker released the library when it ended";
    }
}

TEST_P(Microphone, RecognitionFailureIsReported) {
    ASSERT_TRUE(prepareModel());
    writeFile("whisper_script.txt", "fail=1\n");
    ASSERT_TRUE(audioRequest("tone 440 0.25 20"));
    EXPECT_EQ(dictate(kMonitor, 600), -1);
    EXPECT_EQ(result(), "Voice typing could not make sense of that recording. Try again.");
}

TEST_P(Microphone, LoopbackDeviceIsReplacedByTheDefault) {
    // Needs the "Stereo Mix" sink that with_audio.sh --stereo-mix loads.
    const char* kMix = "Monitor of Stereo Mix";
    bool listed = false;
    ASSERT_EQ(Pa_Initialize(), paNoError);
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        listed = listed || (info && info->name && std::string(info->name) == kMix && info->maxInputChannels > 0);
    }
    Pa_Terminate();
    ASSERT_TRUE(listed) << "the loopback device must really exist for this test";
    ASSERT_TRUE(audioRequest("tone 440 0.5 20"));  // into the null sink, not the mix
    deviceHandoff(kMix);
    ASSERT_EQ(call<int32_t>("qv_scribe_begin", 1), 0);
    ASSERT_EQ(settle({2, -1}), 2) << result();
    EXPECT_EQ(call<int32_t>("qv_scribe_used_default"), 1);
    ASSERT_TRUE(waitForSound()) << "the tone came through the default device, not the silent mix";
    Sleep(400);
    EXPECT_GE(call<int32_t>("qv_scribe_level"), 40);
    EXPECT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
}

TEST_P(Microphone, StormOfExportCallsFromTwoThreads) {
    writeFile(path("model.bin"), kModelBytes);
    handoff(path("model.bin"), sizeof kModelBytes - 1, kModelDigest, "en", kMonitor, "2");
    writeFile("whisper_script.txt", "encoder_ms=30\nsegment= storm\n");
    ASSERT_TRUE(audioRequest("tone 440 0.25 120"));

    std::atomic<int> badValues{0};
    std::atomic<int> recordings{0};
    // One export call chosen by `pick` (0..17): commands below 10, reads from 10 up.
    const auto callOne = [&](std::mt19937& random, unsigned pick) -> int {
        switch (pick) {
            case 0: return call<int32_t>("qv_scribe_prepare") == 0 ? 0 : 1;
            case 1: return call<int32_t>("qv_scribe_verify") == 0 ? 0 : 1;
            case 2: return call<int32_t>("qv_scribe_append") == 0 ? 0 : 1;
            case 3: case 4: { const int32_t r = call<int32_t>("qv_scribe_begin", int32_t(random() % 2)); return r == 0 || r == -1 ? 0 : 1; }
            case 5: case 6: { const int32_t r = call<int32_t>("qv_scribe_finish"); return r == 0 || r == -1 ? 0 : 1; }
            case 7: return call<int32_t>("qv_scribe_cancel") == 0 ? 0 : 1;
            case 8: return call<int32_t>("qv_scribe_unload") == 0 ? 0 : 1;
            case 9: return call<int32_t>("qv_scribe_shutdown") == 0 ? 0 : 1;
            case 10: { const int32_t s = state(); recordings += s == 2; return s >= -1 && s <= 6 ? 0 : 1; }
            case 11: { const int32_t r = call<int32_t>("qv_scribe_reason"); return r >= 0 && r <= 4 ? 0 : 1; }
            case 12: { const int32_t l = call<int32_t>("qv_scribe_loaded"); return l == 0 || l == 1 ? 0 : 1; }
            case 13: { const int32_t l = call<int32_t>("qv_scribe_level"); return l >= 0 && l <= 100 ? 0 : 1; }
            case 14: { const int32_t p = call<int32_t>("qv_scribe_peak"); return p >= 0 && p <= 100 ? 0 : 1; }
            case 15: { const int32_t n = call<int32_t>("qv_scribe_result_size"); return n >= 0 && n % 4 == 0 ? 0 : 1; }
            case 16: call<int32_t>("qv_scribe_result_word", int32_t(random() % 60) - 2); return 0;
            default: { const int32_t u = call<int32_t>("qv_scribe_used_default"); return u == 0 || u == 1 ? 0 : 1; }
        }
    };
    // The host-like thread: any export, and now and then a pause after a command so that
    // long steps (a microphone opening, a recognition) get to run and be interrupted.
    std::thread host([&] {
        std::mt19937 random(20261214u);
        for (int i = 0; i < 2000; ++i) {
            const unsigned pick = random() % 18;
            badValues += callOne(random, pick);
            if (pick < 10 && random() % 20 == 0) Sleep(random() % 700);
        }
    });
    // A second thread that mostly polls, with the commands that need no pause.
    std::thread poller([&] {
        std::mt19937 random(8u);
        for (int i = 0; i < 8000; ++i) {
            const unsigned roll = random() % 100;
            const unsigned pick = roll < 2 ? 3 + random() % 4 : roll < 3 ? 7 : 10 + random() % 8;
            badValues += callOne(random, pick);
            Sleep(random() % 3);
        }
    });
    host.join();
    poller.join();
    EXPECT_EQ(badValues, 0);
    EXPECT_GT(recordings, 0) << "the storm reached the microphone";

    // Still whole: a cancel settles at once, a prepare and a dictation work.
    ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
    EXPECT_EQ(state(), 0);
    writeFile("whisper_script.txt", "segment= after the storm\n");
    ASSERT_TRUE(prepareModel());
    EXPECT_EQ(dictate(kMonitor, 600), 4);
    EXPECT_EQ(result(), "after the storm");
    EXPECT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, Microphone, ::testing::Values(QV_SCRIBE_DLL, QV_SCRIBE_FAST_DLL),
                         [](const auto& info) { return std::string(info.index == 0 ? "baseline" : "fast"); });

}  // namespace
}  // namespace scribe_test
