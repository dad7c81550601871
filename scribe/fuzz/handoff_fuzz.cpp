// qv_scribe_config.tmp as the game, another program or a damaged disk may leave it: the
// six settings, the size line and the digest text, and the device name of line 5 matched
// against the device names the audio library reports. The input: one byte of logical
// processors, 32 digest bytes, one byte naming the default input device, the device list
// (one device a line: a byte of flags, then its name), a NUL, then the hand-off file.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "device_choice.h"
#include "digest_text.h"
#include "handoff.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

constexpr size_t kFixedBytes = 1 + scribe::kDigestBytes + 1;

bool sameSettings(const scribe::Settings& a, const scribe::Settings& b) {
    return a.modelPath == b.modelPath && a.modelSize == b.modelSize && a.modelCheck == b.modelCheck &&
           a.language == b.language && a.deviceName == b.deviceName && a.threads == b.threads;
}

std::string replaceAll(std::string_view text, char from, std::string_view to) {
    std::string out;
    for (char c : text) {
        if (c == from) out += to;
        else out += c;
    }
    return out;
}

std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The C library's reading of the same text is the reference for the number lines.
void checkNumbers(std::string_view text) {
    const std::string terminated(text.substr(0, text.find('\0')));
    const char* begin = terminated.c_str();
    const size_t firstNonBlank = terminated.find_first_not_of(" \t\n\v\f\r");
    const bool minus = firstNonBlank != std::string::npos && terminated[firstNonBlank] == '-';

    char* end = nullptr;
    errno = 0;
    const unsigned long long unsignedValue = std::strtoull(begin, &end, 10);
    const bool unsignedFits = end != begin && errno != ERANGE && !minus;
    const std::optional<uint64_t> parsedUnsigned = scribe::parseUnsigned64(text);
    QV_FUZZ_CHECK(parsedUnsigned.has_value() == unsignedFits);
    if (parsedUnsigned) QV_FUZZ_CHECK(*parsedUnsigned == unsignedValue);

    errno = 0;
    const long long signedValue = std::strtoll(begin, &end, 10);
    const bool signedFits = end != begin && errno != ERANGE && signedValue >= std::numeric_limits<int32_t>::min() &&
                            signedValue <= std::numeric_limits<int32_t>::max();
    const std::optional<int32_t> parsedSigned = scribe::parseSigned32(text);
    QV_FUZZ_CHECK(parsedSigned.has_value() == signedFits);
    if (parsedSigned) QV_FUZZ_CHECK(*parsedSigned == signedValue);
}

void checkDigest(const unsigned char (&digest)[scribe::kDigestBytes], const std::string& expected) {
    const std::string text = scribe::digestText(digest);
    QV_FUZZ_CHECK(text.size() == scribe::kDigestTextBytes);
    QV_FUZZ_CHECK(text.find_first_not_of("0123456789abcdef") == std::string::npos);
    for (size_t i = 0; i < scribe::kDigestBytes; ++i) {
        QV_FUZZ_CHECK(std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16) == digest[i]);
    }
    QV_FUZZ_CHECK(scribe::digestMatches(text, digest));
    const std::string upper = upperAscii(text);
    QV_FUZZ_CHECK(scribe::digestMatches(upper, digest) == (upper == text));
    QV_FUZZ_CHECK(!scribe::digestMatches(text + " ", digest) && !scribe::digestMatches(text.substr(1), digest));
    // Whatever the game wrote on line 3, only the exact lowercase text passes.
    if (scribe::digestMatches(expected, digest)) QV_FUZZ_CHECK(expected == text);
}

class FuzzedCatalog : public scribe::DeviceCatalog {
public:
    std::vector<std::optional<scribe::DeviceEntry>> devices;
    int defaultIndex = -1;
    int count() override { return static_cast<int>(devices.size()); }
    std::optional<scribe::DeviceEntry> entry(int index) override {
        if (index < 0 || index >= count()) return std::nullopt;
        return devices[static_cast<size_t>(index)];
    }
    int defaultInput() override { return defaultIndex; }
};

bool usable(const std::optional<scribe::DeviceEntry>& entry) { return entry && entry->inputChannels >= 1; }

void checkLoopbackName(std::string_view name) {
    const bool loopback = scribe::isLoopbackName(name);
    QV_FUZZ_CHECK(scribe::isLoopbackName(upperAscii(name)) == loopback);
    if (loopback) QV_FUZZ_CHECK(scribe::isLoopbackName("USB " + std::string(name) + " (2)"));
}

void checkDeviceChoice(std::string_view list, uint8_t defaultByte, const std::string& deviceName) {
    FuzzedCatalog catalog;
    while (!list.empty()) {
        const size_t lf = list.find('\n');
        std::string_view line = list.substr(0, lf);
        list.remove_prefix(lf == std::string_view::npos ? list.size() : lf + 1);
        const uint8_t flags = line.empty() ? 0 : static_cast<uint8_t>(line[0]);
        if (!line.empty()) line.remove_prefix(1);
        if (flags & 0x80) {
            catalog.devices.emplace_back();  // the audio library gives no record
            continue;
        }
        scribe::DeviceEntry entry;
        entry.mme = (flags & 1) != 0;
        entry.inputChannels = (flags >> 1) & 3;
        if (!(flags & 8)) entry.name = std::string(line);
        checkLoopbackName(line);
        catalog.devices.push_back(entry);
    }
    catalog.defaultIndex = static_cast<int>(defaultByte % (catalog.devices.size() + 1)) - 1;

    const scribe::DeviceChoice choice = scribe::chooseInputDevice(catalog, deviceName);
    const auto named = [&](int index) {
        const auto& entry = catalog.devices[static_cast<size_t>(index)];
        return usable(entry) && entry->name && *entry->name == deviceName;
    };
    int firstMatch = -1, firstMmeMatch = -1;
    for (int i = 0; i < catalog.count() && !deviceName.empty(); ++i) {
        if (!named(i)) continue;
        if (firstMatch < 0) firstMatch = i;
        if (firstMmeMatch < 0 && catalog.devices[static_cast<size_t>(i)]->mme) firstMmeMatch = i;
    }
    const bool defaultUsable = usable(catalog.entry(catalog.defaultIndex));
    const bool defaultLoopback =
        defaultUsable && scribe::isLoopbackName(catalog.entry(catalog.defaultIndex)->name.value_or(""));

    if (choice.outcome == scribe::DeviceOutcome::Chosen) {
        // Never a device that records the computer's own playback, never one without input.
        QV_FUZZ_CHECK(choice.index >= 0 && choice.index < catalog.count());
        const auto entry = catalog.entry(choice.index);
        QV_FUZZ_CHECK(usable(entry));
        QV_FUZZ_CHECK(!scribe::isLoopbackName(entry->name.value_or("")));
        if (choice.usedDefault) {
            QV_FUZZ_CHECK(choice.index == catalog.defaultIndex);
        } else {
            // The named device, an MME one whenever one carries the name.
            QV_FUZZ_CHECK(choice.index == (firstMmeMatch >= 0 ? firstMmeMatch : firstMatch));
        }
    } else {
        QV_FUZZ_CHECK(choice.index == -1);
        QV_FUZZ_CHECK(!defaultUsable || defaultLoopback);
    }
    // A usable device carrying the configured name, which is no loopback name, is used.
    if (firstMatch >= 0 && !scribe::isLoopbackName(deviceName)) {
        QV_FUZZ_CHECK(choice.outcome == scribe::DeviceOutcome::Chosen && !choice.usedDefault);
    }
    if (firstMatch < 0) QV_FUZZ_CHECK(choice.usedDefault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t fixed[kFixedBytes] = {};
    std::memcpy(fixed, data, size < kFixedBytes ? size : kFixedBytes);
    const std::string_view rest = size > kFixedBytes ? qvfuzz::bytesOf(data + kFixedBytes, size - kFixedBytes)
                                                     : std::string_view();
    const int logicalProcessors = fixed[0];
    unsigned char digest[scribe::kDigestBytes];
    std::memcpy(digest, fixed + 1, sizeof digest);
    const std::vector<std::string_view> fields = qvfuzz::fieldsOf(rest, 2);
    const std::string_view file = fields[1];

    const scribe::Settings settings = scribe::parseHandoff(file, logicalProcessors);
    QV_FUZZ_CHECK(settings.threads >= 1 && settings.threads <= 8);
    QV_FUZZ_CHECK(settings.language == "en" || settings.language == "auto");
    for (const std::string* text : {&settings.modelPath, &settings.modelCheck, &settings.deviceName}) {
        QV_FUZZ_CHECK(text->find('\n') == std::string::npos);
    }
    QV_FUZZ_CHECK(sameSettings(scribe::parseHandoff(std::nullopt, logicalProcessors),
                               scribe::parseHandoff(std::string_view(), logicalProcessors)));

    // Written again with CRLF line ends, the settings read back unchanged.
    const std::string written = settings.modelPath + "\r\n" + std::to_string(settings.modelSize) + "\r\n" +
                                settings.modelCheck + "\r\n" + settings.language + "\r\n" + settings.deviceName +
                                "\r\n" + std::to_string(settings.threads) + "\r\n";
    QV_FUZZ_CHECK(sameSettings(scribe::parseHandoff(written, logicalProcessors), settings));
    // A file with LF line ends reads the same with CRLF ones, and what follows line 6 is
    // ignored.
    if (file.find('\r') == std::string_view::npos) {
        QV_FUZZ_CHECK(sameSettings(scribe::parseHandoff(replaceAll(file, '\n', "\r\n"), logicalProcessors), settings));
    }
    QV_FUZZ_CHECK(sameSettings(scribe::parseHandoff(std::string(file) + "\n\n\n\n\n\n7\n", logicalProcessors),
                               scribe::parseHandoff(std::string(file) + "\n\n\n\n\n\n", logicalProcessors)));

    // The thread line: a count from 1 up is kept (at most 8), anything else is automatic.
    const int32_t automatic = scribe::threadCountFor(0, logicalProcessors);
    QV_FUZZ_CHECK(automatic >= 2 && automatic <= 4);
    for (int32_t requested : {std::numeric_limits<int32_t>::min(), -1, 0, 1, 8, 9, std::numeric_limits<int32_t>::max()}) {
        const int32_t count = scribe::threadCountFor(requested, logicalProcessors);
        QV_FUZZ_CHECK(requested < 1 ? count == automatic : count == (requested > 8 ? 8 : requested));
    }

    checkNumbers(file);
    checkNumbers(fields[0]);
    checkDigest(digest, settings.modelCheck);
    checkDeviceChoice(fields[0], fixed[kFixedBytes - 1], settings.deviceName);
    return 0;
}
