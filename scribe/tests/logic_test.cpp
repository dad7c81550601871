// Tables of cases for the platform-free parts of voice typing.

#include "capture.h"
#include "cpu_features.h"
#include "device_choice.h"
#include "digest_text.h"
#include "handoff.h"
#include "recording.h"
#include "result_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <map>
#include <vector>

namespace scribe {
namespace {

TEST(Handoff, LinesAndDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        int processors;
        Settings expected;
    };
    // The cases pin these rules: a line may end in LF or CR LF, but only one CR is stripped.
    // Language stays "en" only when it is exactly "en" or absent; "EN", "en " or an empty line
    // become "auto". Threads are capped at the processor count (99 on 8 gives 8). A zero,
    // negative, non-numeric or out-of-range thread count takes the default: 4 on 8 processors, 3
    // on 6, 2 on 2. Size skips leading blanks, stops at the first non-digit, and is 0 when
    // negative or past 2^64-1.
    const Case cases[] = {
        {"missing file", std::nullopt, 8, {"", 0, "", "en", "", 4}},
        {"LF", std::string("C:\\m.bin\n123\nabc\nen\nMic\n3\n"), 8, {"C:\\m.bin", 123, "abc", "en", "Mic", 3}},
        {"CR LF", std::string("C:\\m.bin\r\n123\r\nabc\r\nen\r\nMic\r\n3\r\n"), 8, {"C:\\m.bin", 123, "abc", "en", "Mic", 3}},
        {"only one CR removed", std::string("a\r\r\n"), 8, {"a\r", 0, "", "en", "", 4}},
        {"lines past the sixth ignored", std::string("a\n1\nc\nen\nd\n2\nextra\n7\n"), 8, {"a", 1, "c", "en", "d", 2}},
        {"other language", std::string("a\n1\nc\nde\n\n2"), 8, {"a", 1, "c", "auto", "", 2}},
        {"empty language line", std::string("a\n1\nc\n\n\n2"), 8, {"a", 1, "c", "auto", "", 2}},
        {"language with blank", std::string("a\n1\nc\nen \n\n2"), 8, {"a", 1, "c", "auto", "", 2}},
        {"upper-case EN", std::string("a\n1\nc\nEN\n\n2"), 8, {"a", 1, "c", "auto", "", 2}},
        {"threads 99", std::string("a\n1\nc\nen\n\n99"), 8, {"a", 1, "c", "en", "", 8}},
        {"threads 0, 8 processors", std::string("a\n1\nc\nen\n\n0"), 8, {"a", 1, "c", "en", "", 4}},
        {"threads negative, 2 processors", std::string("a\n1\nc\nen\n\n-3"), 2, {"a", 1, "c", "en", "", 2}},
        {"threads letters, 6 processors", std::string("a\n1\nc\nen\n\nmany"), 6, {"a", 1, "c", "en", "", 3}},
        {"threads 1", std::string("a\n1\nc\nen\n\n1"), 64, {"a", 1, "c", "en", "", 1}},
        {"threads past 32 bits", std::string("a\n1\nc\nen\n\n4294967297"), 8, {"a", 1, "c", "en", "", 4}},
        {"size with blanks and tail", std::string("a\n  42abc\n"), 8, {"a", 42, "", "en", "", 4}},
        {"size not a number", std::string("a\nx42\n"), 8, {"a", 0, "", "en", "", 4}},
        {"size at 64-bit limit", std::string("a\n18446744073709551615\n"), 8, {"a", 18446744073709551615ull, "", "en", "", 4}},
        {"size past 64 bits", std::string("a\n18446744073709551616\n"), 8, {"a", 0, "", "en", "", 4}},
        {"negative size", std::string("a\n-5\n"), 8, {"a", 0, "", "en", "", 4}},
        {"UTF-8 path kept as bytes", std::string("C:\\\xc3\xa9t\xc3\xa9.bin\n"), 8, {"C:\\\xc3\xa9t\xc3\xa9.bin", 0, "", "en", "", 4}},
        {"empty file", std::string(""), 8, {"", 0, "", "en", "", 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The std::string is viewed as a string_view, so the parser sees exactly the case's bytes;
        // the UTF-8 path must come back byte for byte.
        const Settings got = parseHandoff(c.file ? std::optional<std::string_view>(*c.file) : std::nullopt, c.processors);
        EXPECT_EQ(got.modelPath, c.expected.modelPath);
        EXPECT_EQ(got.modelSize, c.expected.modelSize);
        EXPECT_EQ(got.modelCheck, c.expected.modelCheck);
        EXPECT_EQ(got.language, c.expected.language);
        EXPECT_EQ(got.deviceName, c.expected.deviceName);
        EXPECT_EQ(got.threads, c.expected.threads);
    }
}

// parseSigned32 gives nullopt once the text leaves the int32 range (2147483648 or -2147483649) or
// holds no digit ("" or a lone "-"). A leading blank and '+' are accepted and trailing letters
// ignored, so " +7x" reads as 7.
TEST(Handoff, SignedThreadLimits) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    } cases[] = {
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1},
        {"-2147483649", std::nullopt}, {" +7x", 7}, {"-", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSigned32(c.text), c.expected);
    }
}

// Line 3 against a digest: only its exact lowercase text, most significant digit first.
TEST(Digest, OnlyTheExactLowercaseTextMatches) {
    // Byte i holds i*37+5 modulo 256 through the unsigned char cast: byte 0 is 5 ("05"), byte 1 is
    // 42 ("2a"), and byte 7 is 264, which wraps to 8 ("08"), as the text below shows.
    unsigned char digest[kDigestBytes];
    for (size_t i = 0; i < kDigestBytes; ++i) digest[i] = static_cast<unsigned char>(i * 37 + 5);
    const std::string text = "052a4f7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80";
    // ASSERT rather than EXPECT, since a wrong formatter would make every match case below
    // meaningless.
    ASSERT_EQ(digestText(digest), text);
    std::string upper = text;
    // Only a-f change, so the copy differs from the exact text in case alone, never in value.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    struct Case {
        const char* name;
        std::string expected;
        bool matches;
    } cases[] = {
        {"exact", text, true},
        {"upper-case digits", upper, false},
        {"63 characters", text.substr(0, 63), false},
        {"65 characters", text + "0", false},
        {"trailing blank", text + " ", false},
        {"last digit off", text.substr(0, 63) + "1", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digestMatches(c.expected, digest), c.matches);
    }
}

// Decodes the way the game does: size, then words of four little-endian characters.
std::string textFromWords(std::string_view text) {
    // Rebuilds the text from resultWord alone, as a caller that only receives 32-bit words must.
    std::string out;
    // Words round up: 6 characters need (6+3)/4 = 2 words, the second carrying two characters and
    // two zero bytes.
    const int32_t words = static_cast<int32_t>((text.size() + 3) / 4);
    for (int32_t i = 0; i < words; ++i) {
        const uint32_t word = static_cast<uint32_t>(resultWord(text, i));
        // Byte b of a word is bits 8b to 8b+7, so the first character of each group sits in the
        // lowest byte.
        for (int b = 0; b < 4; ++b) out += static_cast<char>(word >> (8 * b) & 0xff);
    }
    // Drops the zero padding the last word carried past the text's length.
    out.resize(text.size());
    return out;
}

// base64Encode pads with '=' to a multiple of four characters ("f" gives "Zg==", "fo" gives
// "Zm8="). Each encoding must also come back unchanged through resultWord words.
TEST(ResultText, Base64OfPayloads) {
    struct Case {
        std::string payload;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"verified", "dmVyaWZpZWQ="},
        {"appended", "YXBwZW5kZWQ="},
        {"caf\xc3\xa9", "Y2Fmw6k="},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string encoded = base64Encode(c.payload);
        EXPECT_EQ(encoded, c.expected);
        EXPECT_EQ(textFromWords(encoded), encoded);
    }
}

// resultWord returns 0 for a word at or past the end, for a negative index and for the largest
// int32 index, so reading past the text yields zeros. Four 0xff bytes read back as -1 in the
// signed result.
TEST(ResultText, WordsPastTheEndAndNegative) {
    const std::string text = "ABCDEF";  // the last word holds two characters
    EXPECT_EQ(resultWord(text, 0), int32_t('A' | 'B' << 8 | 'C' << 16 | 'D' << 24));
    EXPECT_EQ(resultWord(text, 1), int32_t('E' | 'F' << 8));
    EXPECT_EQ(resultWord(text, 2), 0);
    EXPECT_EQ(resultWord(text, -1), 0);
    EXPECT_EQ(resultWord(text, 0x7fffffff), 0);
    EXPECT_EQ(resultWord("", 0), 0);
    EXPECT_EQ(resultWord(std::string("\xff\xff\xff\xff"), 0), -1);
}

// rejectionFor checks in a fixed order: under 4800 samples (0.3 s at 16 kHz) is TooShort even when
// silent. Next, a peak of exactly 0 is Silent, and a peak below 0.003 is TooQuiet. Only a long,
// loud enough recording can be refused with NoModel.
TEST(Recording, RejectionsInOrder) {
    struct Case {
        const char* name;
        size_t count;
        float largest;
        bool model;
        Rejection expected;
    } cases[] = {
        {"4799 loud samples", 4799, 0.5f, true, Rejection::TooShort},
        {"4800 loud samples", 4800, 0.5f, true, Rejection::None},
        {"short and silent", 10, 0.0f, true, Rejection::TooShort},
        {"silent", 16000, 0.0f, true, Rejection::Silent},
        {"0.002", 16000, 0.002f, true, Rejection::TooQuiet},
        {"0.003", 16000, 0.003f, true, Rejection::None},
        {"quiet before no model", 16000, 0.001f, false, Rejection::TooQuiet},
        {"no model", 16000, 0.5f, false, Rejection::NoModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rejectionFor(c.count, c.largest, c.model), c.expected);
    }
}

TEST(Recording, PeakPercent) {
    struct Case {
        float largest;
        int32_t expected;
    } cases[] = {{0.0f, 0}, {0.002f, 0}, {0.005f, 1}, {0.3f, 30}, {0.125f, 13}, {1.0f, 100}, {7.5f, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        EXPECT_EQ(peakPercent(c.largest), c.expected);
    }
}

TEST(Recording, NormalisationGainAndMean) {
    struct Case {
        float loudest;
        float offset;
        float expectedGain;
    } cases[] = {{0.3f, 0.0f, 2.0f}, {0.01f, 0.0f, 25.0f}, {0.8f, 0.1f, 1.0f}, {0.6f, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loudest);
        // A square wave at +-loudest around `offset`, so the mean is exactly `offset`
        // and the largest absolute value is loudest + |offset|... keep it simple: the
        // peak sample is `loudest`, the rest sit at `offset`.
        std::vector<float> samples(8000, c.offset);
        // One sample carries the peak, so the mean of 8000 samples is offset + (loudest -
        // offset)/8000, close to but not exactly the offset. The checks therefore use the mean
        // taken from stats.sum.
        samples[100] = c.loudest;
        const RecordingStats stats = measureRecording(samples.data(), samples.size());
        // largest is the greatest absolute sample; with a 0.8 peak and a 0.1 offset it is 0.8.
        EXPECT_FLOAT_EQ(stats.largest, std::max(c.loudest, std::fabs(c.offset)));
        const double mean = stats.sum / samples.size();
        const float gain = normalizeRecording(samples.data(), samples.size(), stats);
        EXPECT_FLOAT_EQ(gain, c.expectedGain);
        // Each sample becomes (sample - mean) * gain, clamped to [-1, 1]. Only the peak can reach
        // the clamp here, so background samples are checked unclamped.
        EXPECT_NEAR(samples[100], std::clamp(float((c.loudest - mean) * c.expectedGain), -1.f, 1.f), 1e-6);
        EXPECT_NEAR(samples[0], float((c.offset - mean) * c.expectedGain), 1e-6);
    }
}

// Sample 0 lies about 0.099 below the mean of roughly 0.049, so any gain above about 10 drives it
// past -1. The test demands it lands exactly on -1 and that no sample ends outside full scale.
TEST(Recording, NormalisationClampsToFullScale) {
    // A large offset with a quiet peak: the removed mean and gain 25 push past 1.
    std::vector<float> samples(4800, 0.0f);
    samples[0] = -0.05f;
    samples[1] = 0.05f;
    for (size_t i = 2; i < samples.size(); ++i) samples[i] = 0.049f;
    const RecordingStats stats = measureRecording(samples.data(), samples.size());
    normalizeRecording(samples.data(), samples.size(), stats);
    EXPECT_EQ(samples[0], -1.0f);
    for (float s : samples) ASSERT_LE(std::fabs(s), 1.0f);
}

// The cases fit samples / 320 + 128, held between 512 and 1500. For example, 10 s is 160000 / 320
// + 128 = 628; 319 more samples change nothing and the 320th adds one. 5 s (378) rises to 512, and
// 60 s (3128) falls to 1500.
TEST(Recording, EncoderContext) {
    struct Case {
        size_t samples;
        int32_t expected;
    } cases[] = {
        {0, 512}, {5 * 16000, 512}, {10 * 16000, 628}, {10 * 16000 + 319, 628}, {10 * 16000 + 320, 629},
        {27 * 16000, 1478}, {60 * 16000, 1500}, {1920000, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(encoderContextFor(c.samples), c.expected);
    }
}

// Bracketed spans go wherever they sit: nested ones go whole ("a [[b] c] d" becomes "a  d"), and
// an unclosed '[' takes the rest. A text that is only a parenthesised or starred span becomes
// empty, yet "(a) b", a lone "*" and a stray ']' stay. The ends lose blanks, tabs, CR and LF,
// while inner blanks are kept, even the double blank a removed span leaves.
TEST(Recording, TranscriptCleanUp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" Hello world. ", "Hello world."},
        {"[BLANK_AUDIO]", ""},
        {" [Music] ", ""},
        {"(wind blowing)", ""},
        {"*coughs*", ""},
        {"*", "*"},
        {"()", ""},
        {"(a) b", "(a) b"},
        {"Hello [noise] there", "Hello  there"},
        {"a ] b", "a ] b"},
        {"a [[b] c] d", "a  d"},
        {"keep [unclosed", "keep"},
        {"\t\r\nline\n", "line"},
        {"two  blanks\tinside", "two  blanks\tinside"},
        {"[x] (music) [y]", ""},
        {"caf\xc3\xa9 ", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanTranscript(c.in), c.out);
    }
}

// isLoopbackName ignores case ("STEREO MIX") but needs the words as written: "StereoMix" without
// the blank, and an empty name, are not loopback.
TEST(Capture, LoopbackNames) {
    struct Case {
        const char* name;
        bool loopback;
    } cases[] = {
        {"Stereo Mix (Realtek Audio)", true}, {"STEREO MIX", true}, {"What U Hear (Sound Blaster)", true},
        {"Wave Out Mix", true}, {"Loopback", true}, {"Monitor of Null Output", false}, {"Microphone", false},
        {"StereoMix", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLoopbackName(c.name), c.loopback);
    }
}

// Evaluates each biquad's transfer function at e^(jw), w = 2*pi*f/rate. nr/ni and dr/di are the
// real and imaginary parts of numerator and denominator, with a0 taken as 1. The sections'
// magnitudes multiply into one total.
double gainAt(double frequency, double rate) {
    // The magnitude of both sections at `frequency`, from their coefficients.
    double total = 1.0;
    for (double divisor : kSectionDivisors) {
        const BiquadSection s = lowPassSection(rate, divisor);
        const double w = 2 * std::numbers::pi * frequency / rate;
        const double nr = s.b0 + s.b1 * std::cos(w) + s.b2 * std::cos(2 * w);
        const double ni = -s.b1 * std::sin(w) - s.b2 * std::sin(2 * w);
        const double dr = 1 + s.a1 * std::cos(w) + s.a2 * std::cos(2 * w);
        const double di = -s.a1 * std::sin(w) - s.a2 * std::sin(2 * w);
        total *= std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
    }
    return total;
}

// At both capture rates the cascade must pass DC and 1 kHz at unit gain and sit at 1/sqrt(2) at
// 6900 Hz. It must also be below 0.1 at 12 kHz, above the 8 kHz that 16000 stored samples per
// second can hold.
TEST(Capture, LowPassIsAButterworthAt6900Hz) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        EXPECT_NEAR(gainAt(0.0, rate), 1.0, 1e-9);
        EXPECT_NEAR(gainAt(6900.0, rate), std::sqrt(0.5), 1e-3);  // -3 dB at the corner
        EXPECT_LT(gainAt(12000.0, rate), 0.1);
        EXPECT_NEAR(gainAt(1000.0, rate), 1.0, 1e-3);
    }
}

// Interleaved frames with the same sine on every channel, so averaging the channels keeps the
// amplitude.
std::vector<float> tone(double frequency, double rate, int channels, size_t frames, float amplitude) {
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) out[i * channels + c] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
    return out;
}

// Every rate must end with about 16000 stored samples per second of input. The 440 Hz tone keeps
// its 0.5 amplitude through filter and decimation, while the 12 kHz tone drops below 0.05.
TEST(Capture, DecimationAndFilterByRate) {
    struct Case {
        double rate;
        int channels;
        double frequency;
        size_t frames;
        uint64_t stored;
        float storedPeakAbove, storedPeakBelow;
    } cases[] = {
        {16000, 1, 440, 16000, 16000, 0.49f, 0.51f},    // every frame, no filter
        {48000, 2, 440, 48000, 16000, 0.49f, 0.51f},    // one frame in three, passband kept
        {48000, 1, 12000, 48000, 16000, 0.0f, 0.05f},   // above 8 kHz: removed before decimation
        {44100, 1, 440, 44100, 16000, 0.49f, 0.51f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.frequency << " Hz tone");
        CaptureStore store;
        store.reset();
        store.configure(c.rate, c.channels);
        const auto input = tone(c.frequency, c.rate, c.channels, c.frames, 0.5f);
        // In buffers of 441 frames, as a device would deliver them.
        for (size_t at = 0; at < c.frames; at += 441) {
            // The last buffer is shorter when frames is not a multiple of 441 (48000 leaves 372).
            // process must return false throughout, as one second does not fill the store.
            const size_t n = std::min<size_t>(441, c.frames - at);
            EXPECT_FALSE(store.process(input.data() + at * c.channels, static_cast<unsigned long>(n)));
        }
        // 16000/44100 is inexact in binary, so the phase may fall one sample short.
        EXPECT_NEAR(double(store.count()), double(c.stored), 1.0);
        float peak = 0;
        // The peak search starts at stored sample 2000, leaving the first eighth of a second out.
        for (uint64_t i = 2000; i < store.count(); ++i) peak = std::max(peak, std::fabs(store.samples()[i]));
        EXPECT_GE(peak, c.storedPeakAbove);
        EXPECT_LE(peak, c.storedPeakBelow);
        // takeLevel gives thousandths of full scale (0.5 gives 500) and clears the level, so the
        // next take reads 0.
        EXPECT_NEAR(store.takeLevel(), 500, 1) << "the level follows the unfiltered mix";
        EXPECT_EQ(store.takeLevel(), 0);
    }
}

TEST(Capture, StereoIsAveragedAtSixteenKilohertz) {
    CaptureStore store;
    store.reset();
    store.configure(16000, 2);
    const float frames[] = {0.2f, 0.4f, -1.0f, 0.0f, 0.5f, 0.5f};
    store.process(frames, 3);
    ASSERT_EQ(store.count(), 3u);
    EXPECT_FLOAT_EQ(store.samples()[0], 0.3f);
    EXPECT_FLOAT_EQ(store.samples()[1], -0.5f);
    EXPECT_FLOAT_EQ(store.samples()[2], 0.5f);
}

// Out-of-range samples are clamped to +-1, and NaN or infinity are stored as 0, not clamped. The
// level reads 1000 despite inputs of 3.0 and infinity.
TEST(Capture, OverloadNonFiniteAndTheFullStore) {
    CaptureStore store;
    store.reset();
    store.configure(16000, 1);
    const float frames[] = {3.0f, -2.0f, NAN, INFINITY, 0.25f};
    store.process(frames, 5);
    EXPECT_EQ(store.samples()[0], 1.0f);
    EXPECT_EQ(store.samples()[1], -1.0f);
    EXPECT_EQ(store.samples()[2], 0.0f);
    EXPECT_EQ(store.samples()[3], 0.0f);
    EXPECT_EQ(store.samples()[4], 0.25f);
    EXPECT_EQ(store.takeLevel(), 1000) << "the level is capped at full scale";

    std::vector<float> block(1 << 16, 0.1f);
    // Feeds 65536-sample blocks of 0.1 until process reports the store complete, leaving count at
    // exactly kStoreLength.
    bool complete = false;
    while (!complete) complete = store.process(block.data(), static_cast<unsigned long>(block.size()));
    EXPECT_EQ(store.count(), kStoreLength);
    block.assign(block.size(), 0.9f);
    EXPECT_TRUE(store.process(block.data(), 100)) << "still complete";
    EXPECT_EQ(store.count(), kStoreLength);
    // 100 is the level left by the 0.1 blocks, as no take happened since the one above.
    EXPECT_EQ(store.takeLevel(), 100) << "frames after the store is full are not looked at";

    store.reset();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(store.samples()[10], 0.0f) << "reopening zeroes the store";
}

// The level holds the largest value since the last take: 0.8 then 0.1 reads 800, and after that
// take a lone 0.1 reads 100.
TEST(Capture, LevelOnlyRises) {
    CaptureStore store;
    store.reset();
    store.configure(16000, 1);
    const float loud[] = {0.8f}, quiet[] = {0.1f};
    store.process(loud, 1);
    store.process(quiet, 1);
    EXPECT_EQ(store.takeLevel(), 800);
    store.process(quiet, 1);
    EXPECT_EQ(store.takeLevel(), 100);
}

// Test catalog: entry gives nullopt both for an index out of range and for a listed std::nullopt,
// the missing record that choice must skip.
class ListedDevices : public DeviceCatalog {
public:
    std::vector<std::optional<DeviceEntry>> devices;
    int defaultIndex = -1;
    int count() override { return static_cast<int>(devices.size()); }
    std::optional<DeviceEntry> entry(int index) override {
        if (index < 0 || index >= count()) return std::nullopt;
        return devices[static_cast<size_t>(index)];
    }
    int defaultInput() override { return defaultIndex; }
};

// In DeviceEntry the second field acts as the input channel count (0 marks the output-only
// speakers), and the third marks the MME entry. A name match must be exact in case. Among equal
// names the MME entry wins whatever its position; a non-MME match is used only when no MME entry
// matches.
TEST(DeviceChoice, Table) {
    const DeviceEntry mic{"Mic", 1, true};
    const DeviceEntry micOther{"Mic", 2, false};
    const DeviceEntry headset{"Headset", 1, true};
    const DeviceEntry speakers{"Speakers", 0, true};
    const DeviceEntry mix{"Stereo Mix (Realtek)", 2, true};
    const DeviceEntry nameless{std::nullopt, 1, true};
    struct Case {
        const char* name;
        std::vector<std::optional<DeviceEntry>> devices;
        int defaultIndex;
        std::string wanted;
        DeviceOutcome outcome;
        int index;
        bool usedDefault;
    } cases[] = {
        {"empty name takes the default", {mic, headset}, 1, "", DeviceOutcome::Chosen, 1, true},
        {"match", {headset, mic}, 0, "Mic", DeviceOutcome::Chosen, 1, false},
        {"MME match after another API", {micOther, headset, mic}, 1, "Mic", DeviceOutcome::Chosen, 2, false},
        {"MME match before another API", {mic, micOther}, 1, "Mic", DeviceOutcome::Chosen, 0, false},
        {"only a non-MME match", {headset, micOther}, 0, "Mic", DeviceOutcome::Chosen, 1, false},
        {"case differs: default", {headset, mic}, 0, "mic", DeviceOutcome::Chosen, 0, true},
        {"no match: default", {headset}, 0, "Nothing", DeviceOutcome::Chosen, 0, true},
        {"output-only device skipped", {speakers, headset}, 1, "Speakers", DeviceOutcome::Chosen, 1, true},
        {"missing record skipped", {std::nullopt, mic}, 1, "Mic", DeviceOutcome::Chosen, 1, false},
        {"nameless device", {nameless}, 0, "", DeviceOutcome::Chosen, 0, true},
        {"no default", {headset}, -1, "", DeviceOutcome::NoMicrophone, -1, true},
        {"default has no inputs", {speakers}, 0, "", DeviceOutcome::NoMicrophone, -1, true},
        {"no devices", {}, -1, "Mic", DeviceOutcome::NoMicrophone, -1, true},
        {"loopback by name falls back", {mix, mic}, 1, "Stereo Mix (Realtek)", DeviceOutcome::Chosen, 1, true},
        {"loopback default refused", {mix}, 0, "", DeviceOutcome::OnlyLoopback, -1, true},
        {"loopback and no default", {mix}, -1, "Stereo Mix (Realtek)", DeviceOutcome::OnlyLoopback, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListedDevices catalog;
        catalog.devices = c.devices;
        catalog.defaultIndex = c.defaultIndex;
        // An empty, unmatched or loopback-named wish takes the default with usedDefault set. No
        // default, a default without inputs, or no devices give NoMicrophone. A loopback default,
        // or only a loopback device with no default, gives OnlyLoopback.
        const DeviceChoice choice = chooseInputDevice(catalog, c.wanted);
        EXPECT_EQ(choice.outcome, c.outcome);
        // index and usedDefault are compared only for Chosen; the -1 and true the table gives
        // other outcomes go unchecked.
        if (c.outcome == DeviceOutcome::Chosen) {
            EXPECT_EQ(choice.index, c.index);
            EXPECT_EQ(choice.usedDefault, c.usedDefault);
        }
    }
}

// The leaf-1 bits are CPUID leaf 1 ECX's FMA (12), SSE4.2 (20), OSXSAVE (27), AVX (28) and F16C
// (29). XCR0 bits 1 and 2 show the OS saves SSE and AVX state, and leaf-7 bit 5 is EBX's AVX2.
// Clearing any one must fail the check.
TEST(ProcessorCheck, EveryFlagIsNeeded) {
    constexpr uint32_t kLeaf1 = 1u << 12 | 1u << 20 | 1u << 27 | 1u << 28 | 1u << 29;
    constexpr uint64_t kXcr0 = 0x7;
    constexpr uint32_t kLeaf7 = 1u << 5;
    EXPECT_TRUE(fastBuildRuns(kLeaf1, kXcr0, kLeaf7));
    for (int bit : {12, 20, 27, 28, 29}) {
        SCOPED_TRACE(bit);
        EXPECT_FALSE(fastBuildRuns(kLeaf1 & ~(1u << bit), kXcr0, kLeaf7));
    }
    EXPECT_FALSE(fastBuildRuns(kLeaf1, 0x5, kLeaf7)) << "SSE state not enabled";
    EXPECT_FALSE(fastBuildRuns(kLeaf1, 0x3, kLeaf7)) << "AVX state not enabled";
    EXPECT_FALSE(fastBuildRuns(kLeaf1, kXcr0, 0)) << "no AVX2";
    // With every other bit set and XCR0 at 0x6 the check still passes: extra feature bits are
    // ignored, and XCR0 bit 0 (x87 state) is not required.
    EXPECT_TRUE(fastBuildRuns(0xffffffffu, 0x6, 0xffffffffu));
}

}  // namespace
}  // namespace scribe
