// Whole-file reads of the hand-off files and the book, as raw bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pager {

// A book larger than this is refused. 32 MiB is some fifty long novels, far more than
// the text control lays out in a usable time (Wine's takes about a second per MB), and
// converting it takes some ten times its size in memory on the game's side.
constexpr size_t kMaxTextFileBytes = size_t{32} << 20;

// The bytes of a hand-off file in the working directory; a missing or unreadable
// file reads as empty.
std::string readHandOffFile(const wchar_t* bareName);

// The bytes of the file at a narrow path in the process's ANSI code page; nothing when
// the path names no readable disk file (a device or pipe could block the game's thread
// forever) or the file is larger than maxBytes.
std::optional<std::string> readNarrowPathFile(std::string_view ansiPath, size_t maxBytes);

}  // namespace pager
