// What reaches the library from MIDI devices: short messages in any order and amount (the
// driver's thread pushing, the game polling and flushing), and the product names the
// platform reports for the device list. The input is a stream of operations, each checked
// against a plain model of the queue.
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "event_queue.h"
#include "midi_input.h"
#include "midi_message.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
};

// What the game may rely on for every event it polls.
void checkPacked(uint32_t message, uint32_t packed) {
    const uint32_t status = message & 0xF0;
    const bool kept = status == 0x80 || status == 0x90 || status == 0xB0 || status == 0xE0;
    QV_FUZZ_CHECK((packed != 0) == kept);
    if (!kept) return;
    // Bits 28-31 stay clear, so a caller reading a signed 32-bit value sees it positive.
    QV_FUZZ_CHECK((packed >> 28) == 0);
    const uint32_t kind = packed >> 25;
    QV_FUZZ_CHECK(kind >= 1 && kind <= 4);
    QV_FUZZ_CHECK(((packed >> 21) & 0xF) == (message & 0xF));
    const uint32_t value = (packed >> 7) & 0x3FFF;
    const uint32_t number = packed & 0x7F;
    if (kind == static_cast<uint32_t>(keybed::EventKind::PitchBend)) {
        QV_FUZZ_CHECK(number == 0);
    } else {
        QV_FUZZ_CHECK(value < 128);
        QV_FUZZ_CHECK(number == ((message >> 8) & 0x7F));
    }
}

struct Model {
    std::deque<uint64_t> events;
    uint32_t written = 0;
    uint32_t dropped = 0;
};

void push(keybed::EventQueue& queue, Model& model, uint32_t message, uint32_t timeStamp) {
    const uint32_t packed = keybed::packShortMessage(message);
    checkPacked(message, packed);
    if (packed == 0) return;
    const bool stored = queue.push(packed, timeStamp);
    QV_FUZZ_CHECK(stored == (model.events.size() < keybed::EventQueue::kCapacity));
    if (stored) {
        model.events.push_back(packed | (static_cast<uint64_t>(timeStamp) << 32));
        ++model.written;
    } else {
        ++model.dropped;
    }
}

void checkDeviceListLine(Reader& in) {
    const int index = in.byte();
    const size_t length = in.byte() % 40;
    std::string name;
    for (size_t i = 0; i < length && !in.empty(); ++i) name.push_back(static_cast<char>(in.byte()));
    const std::optional<std::string> productName = (index % 4 == 3) ? std::nullopt : std::optional(name);
    const std::string line = keybed::deviceListLine(index, productName);
    // The game reads line N as device N: one line per device, whatever the name holds.
    QV_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    QV_FUZZ_CHECK(line.find('\n') == line.size() - 1);
    QV_FUZZ_CHECK(line.find('\r') == std::string::npos);
    if (!productName || name.empty()) QV_FUZZ_CHECK(line == "device " + std::to_string(index) + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    auto queue = std::make_unique<keybed::EventQueue>();
    Model model;
    while (!in.empty()) {
        switch (in.byte() % 6) {
            case 0: {  // one short message from the device
                const uint32_t message = in.word();
                push(*queue, model, message, in.word());
                break;
            }
            case 1: {  // a burst, enough to fill the queue
                const uint32_t message = in.word();
                const int count = in.byte() * 8;
                for (int i = 0; i < count; ++i) push(*queue, model, message, static_cast<uint32_t>(i));
                break;
            }
            case 2: {  // the game polls
                const uint64_t expected = model.events.empty() ? 0 : model.events.front();
                if (!model.events.empty()) model.events.pop_front();
                QV_FUZZ_CHECK(queue->pop() == expected);
                break;
            }
            case 3:  // the game flushes
                model.events.clear();
                QV_FUZZ_CHECK(queue->flush() == model.written);
                break;
            case 4: {  // a new open, with the counters anywhere (the wrap at 2^32 included)
                const uint32_t start = in.word();
                queue->reset(start);
                model = Model{};
                model.written = start;
                break;
            }
            case 5:
                checkDeviceListLine(in);
                break;
        }
        QV_FUZZ_CHECK(queue->queued() == model.events.size());
        QV_FUZZ_CHECK(queue->dropped() == model.dropped);
    }
    return 0;
}
