#pragma once
// streamgate.log in the program folder: one line per event, "[hh:mm:ss] message".

#include <string>
#include <string_view>

namespace relay {

// Truncates the log and writes the two heading lines, without time stamps.
void startLog(const std::wstring& logPath, std::string_view programFolder);

// Appends one time-stamped line; a line that cannot be written is dropped.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logMessage(std::string_view message);

}  // namespace relay
