// The splitter the native tests and fuzz targets use, against the system's own parser.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_arguments.h"

namespace relay {
namespace {

// Copies each argument into an owned string before the single LocalFree call releases the whole
// array the system allocated, so the result outlives it.
std::vector<std::wstring> systemSplit(const std::wstring& line) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out;
    for (int i = 0; i < count; ++i) out.emplace_back(args[i]);
    LocalFree(args);
    return out;
}

// Each line targets one rule: quoted and unquoted program names, tabs, runs of two, four and six
// quotes, backslashes before and away from quotes, an unclosed quote, trailing blanks and control
// characters.
TEST(WindowsArguments, SplitsAsTheSystemDoes) {
    const wchar_t* lines[] = {
        L"\"C:\\a b\\tool.exe\" -f x",
        L"C:\\tool.exe a\tb  c",
        L"\"C:\\tool.exe\"next arg",
        L"t \"\" \"\"",
        L"t \"a b\" c\\\\\"d e\"",
        L"t a\\\\\\\"b \\\\\\\\ \"c\\\\\"",
        L"t \"unclosed here",
        L"t a\\b\\\\c",
        L"t \"a\"\"b\" c",
        L"t \"a\"\"\"b c\"",
        L"t \"\"\"\" x",
        L"t \"\"\"\"\"\" x",
        L"t a\"b c\"d e",
        L"t \\\"a \"\\\"\"",
        L"t trailing blanks   ",
        L"t \"C:\\dir\\\\\"",
        L"t \"line\r\nbreak\" \"\x1b\"",
    };
    for (const wchar_t* line : lines) {
        // Names the line in any failure report.
        SCOPED_TRACE(::testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(splitWindowsCommandLine(std::wstring_view(line)), systemSplit(line));
    }
}

}  // namespace
}  // namespace relay
