// The reader's outside input: the hand-off files with the title and the book's path, and
// the book's bytes, on their way to the EDIT control.
#include <string>

#include "tests/fuzzing/fuzz_support.h"
#include "text_bytes.h"

namespace {

bool isBreakOrSpace(char c) { return c == '\r' || c == '\n' || c == ' '; }

void checkHandOff(std::string_view bytes) {
    const std::string_view trimmed = pager::trimTrailingBreaks(bytes);
    QV_FUZZ_CHECK(bytes.substr(0, trimmed.size()) == trimmed);
    QV_FUZZ_CHECK(trimmed.empty() || !isBreakOrSpace(trimmed.back()));
    for (char c : bytes.substr(trimmed.size())) QV_FUZZ_CHECK(isBreakOrSpace(c));
    QV_FUZZ_CHECK(pager::trimTrailingBreaks(trimmed) == trimmed);
}

void checkBook(std::string_view book) {
    const std::string_view text = pager::dropByteOrderMark(book);
    const bool hadMark = book.substr(0, 3) == "\xEF\xBB\xBF";
    QV_FUZZ_CHECK(text == book.substr(hadMark ? 3 : 0));

    const std::string shown = pager::normaliseText(text);
    // The control ends its text at a NUL and breaks lines only at CR LF.
    QV_FUZZ_CHECK(shown.find('\0') == std::string::npos);
    size_t lineEnds = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\r') {
            QV_FUZZ_CHECK(i + 1 < shown.size() && shown[i + 1] == '\n');
            ++lineEnds;
        } else if (shown[i] == '\n') {
            QV_FUZZ_CHECK(i > 0 && shown[i - 1] == '\r');
        }
    }
    // One line end shown for each CR LF, lone CR and lone LF of the book.
    size_t bookLineEnds = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++bookLineEnds;
    }
    QV_FUZZ_CHECK(lineEnds == bookLineEnds);
    // Every other byte is kept, in order.
    std::string kept;
    std::string expected;
    for (char c : shown) {
        if (c != '\r' && c != '\n') kept += c;
    }
    for (char c : text) {
        if (c == '\0') {
            expected += "\xEF\xBF\xBD";
        } else if (c != '\r' && c != '\n') {
            expected += c;
        }
    }
    QV_FUZZ_CHECK(kept == expected);
    QV_FUZZ_CHECK(pager::normaliseText(shown) == shown);
    if (qvfuzz::isValidUtf8(text)) QV_FUZZ_CHECK(qvfuzz::isValidUtf8(shown));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = qvfuzz::bytesOf(data, size);
    checkHandOff(bytes);
    checkBook(bytes);
    return 0;
}
