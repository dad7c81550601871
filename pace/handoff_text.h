#pragma once
// The byte rules of the hand-off files: how a path is trimmed and how the tag file
// splits into a title and an artist.

#include <optional>
#include <string>
#include <string_view>

namespace pace {

inline constexpr std::size_t kPathHandOffMaxBytes = 1023;
inline constexpr std::size_t kTagHandOffMaxBytes = 511;

// Cuts the text at its first zero byte (the file is read as a C string) and removes
// trailing line feeds, carriage returns and spaces. Empty means "no path".
std::string trimHandOffPath(std::string_view bytes);

struct TagText {
  std::string title;
  std::optional<std::string> artist;
};

// The title is the text before the first line feed, the artist everything after it.
// Trailing carriage returns and line feeds are removed from both.
TagText splitTagText(std::string_view bytes);

}  // namespace pace
