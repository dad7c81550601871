#pragma once
// The arguments a Windows program receives from a command line, split by the system's
// rules (those of CommandLineToArgvW) without calling the system, so that the native
// tests and fuzz targets can check the command lines the relay builds. A test under Wine
// compares it with the system's own parser.

#include <string>
#include <string_view>
#include <vector>

namespace relay {

template <class Char>
std::vector<std::basic_string<Char>> splitWindowsCommandLine(std::basic_string_view<Char> line) {
    using String = std::basic_string<Char>;
    // The process receives the line as a C string: it ends at the first NUL.
    line = line.substr(0, line.find(Char(0)));
    auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
    const Char quote = Char('"');
    const Char backslash = Char('\\');

    std::vector<String> args;
    size_t i = 0;
    // The program name: up to the next quote when it starts with one, else up to a blank.
    // Backslashes have no special meaning in it.
    String program;
    if (i < line.size() && line[i] == quote) {
        for (++i; i < line.size() && line[i] != quote; ++i) program.push_back(line[i]);
        if (i < line.size()) ++i;
    } else {
        for (; i < line.size() && !blank(line[i]); ++i) program.push_back(line[i]);
    }
    args.push_back(program);
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return args;

    String arg;
    size_t quotes = 0;       // 1 while inside quotes
    size_t backslashes = 0;  // directly before the current character
    while (i < line.size()) {
        const Char c = line[i];
        if (blank(c) && quotes == 0) {
            args.push_back(arg);
            arg.clear();
            backslashes = 0;
            while (i < line.size() && blank(line[i])) ++i;
            if (i == line.size()) return args;
        } else if (c == backslash) {
            arg.push_back(c);
            ++backslashes;
            ++i;
        } else if (c == quote) {
            // 2n backslashes and a quote: n backslashes, and the quote opens or closes.
            // 2n+1 backslashes and a quote: n backslashes and a literal quote.
            if (backslashes % 2 == 0) {
                arg.resize(arg.size() - backslashes / 2);
                ++quotes;
            } else {
                arg.resize(arg.size() - backslashes / 2 - 1);
                arg.push_back(quote);
            }
            ++i;
            backslashes = 0;
            // In a run of quotes every third gives a literal quote.
            for (; i < line.size() && line[i] == quote; ++i) {
                if (++quotes == 3) {
                    arg.push_back(quote);
                    quotes = 0;
                }
            }
            if (quotes == 2) quotes = 0;
        } else {
            arg.push_back(c);
            backslashes = 0;
            ++i;
        }
    }
    args.push_back(arg);
    return args;
}

inline std::vector<std::string> splitWindowsCommandLine(std::string_view line) { return splitWindowsCommandLine<char>(line); }
inline std::vector<std::wstring> splitWindowsCommandLine(std::wstring_view line) { return splitWindowsCommandLine<wchar_t>(line); }

}  // namespace relay
