/*
 * Cuts hand-off bytes at their first zero byte, then trims a path or splits tag text into a title
 * and an artist.
 */
#include "handoff_text.h"

namespace pace {
namespace {

std::string_view untilZero(std::string_view bytes) {
  const std::size_t zero = bytes.find('\0');
  return zero == std::string_view::npos ? bytes : bytes.substr(0, zero);
}

std::string trimTrailing(std::string_view text, std::string_view characters) {
  const std::size_t last = text.find_last_not_of(characters);
  // When the text is empty or every character is one to trim, the result is an empty string.
  return std::string(last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1));
}

}  // namespace

std::string trimHandOffPath(std::string_view bytes) {
  return trimTrailing(untilZero(bytes), "\n\r ");
}

TagText splitTagText(std::string_view bytes) {
  const std::string_view text = untilZero(bytes);
  TagText tag;
  const std::size_t lineFeed = text.find('\n');
  if (lineFeed == std::string_view::npos) {
    tag.title = trimTrailing(text, "\r\n");
    return tag;
  }
  tag.title = trimTrailing(text.substr(0, lineFeed), "\r\n");
  // The artist is set even when nothing follows the line feed; "Song\r\nBand" gives the title
  // "Song" and the artist "Band".
  tag.artist = trimTrailing(text.substr(lineFeed + 1), "\r\n");
  return tag;
}

}  // namespace pace
