// The library's log: one line per message, appended to a file in the working directory.

#include <cstdarg>
#include <cstdio>

#include "engine.h"

namespace space {

namespace {

constexpr const char* kLogFile = "qv_space_log.txt";

}  // namespace

void logLine(const char* message) {
  FILE* file = std::fopen(kLogFile, "ab");
  if (!file) return;
  std::fputs(message, file);
  std::fputc('\n', file);
  std::fclose(file);
}

void logFormat(size_t bufferSize, const char* format, ...) {
  char buffer[512];
  if (bufferSize > sizeof buffer) bufferSize = sizeof buffer;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, bufferSize, format, args);
  va_end(args);
  logLine(buffer);
}

}  // namespace space
