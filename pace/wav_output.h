#pragma once
// The saved mix: a 16-bit stereo 44100 Hz RIFF file with a LIST/INFO chunk of six
// entries before the data chunk. Built without OS calls; the bytes go to a sink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handoff_text.h"

namespace pace {

inline constexpr const char* kDefaultTagText = "Hollow Reach";
inline constexpr const char* kDefaultCommentText = "Made in Hollow Reach";

struct InfoEntry {
  char id[4];
  std::string text;
};

// INAM, IART, IPRD, IGNR, ISFT, ICMT with the defaults for a missing title or artist.
std::vector<InfoEntry> infoEntriesFor(const TagText& tag);

// Everything before the samples: RIFF, fmt, LIST/INFO and the data chunk's header.
std::vector<std::uint8_t> wavHeader(const std::vector<InfoEntry>& entries, std::size_t floatCount);

// x * gain / 1000 * 32767 in double, clamped to 16 bits and truncated toward zero: AVX2
// loops where the processor has them (the same results), the plain loop elsewhere.
void convertToPcm16(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out);
void convertToPcm16Plain(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out);
void convertToPcm16Wide(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out);

class ByteSink {
public:
  virtual ~ByteSink() = default;
  // False when the bytes could not all be written.
  virtual bool write(const void* bytes, std::size_t count) = 0;
};

// Floats converted per piece: the save never holds a second copy of a long mix.
inline constexpr std::size_t kSavePieceFloats = 1 << 17;

// Everything a save holds in memory, made before any file is created: a save that runs
// short of memory then fails without touching the disk.
struct WavPlan {
  std::vector<std::uint8_t> header;
  std::unique_ptr<std::int16_t[]> piece;
  std::size_t pieceFloats = 0;
};
WavPlan planWav(const std::vector<InfoEntry>& entries, std::size_t floatCount);

// Writes the whole file: header, then the samples converted piece by piece. False at the
// first write that fails.
bool writeWav(ByteSink& sink, WavPlan& plan, const float* mix, std::size_t floatCount, int gainPerMille);
bool writeWav(ByteSink& sink, const std::vector<InfoEntry>& entries, const float* mix, std::size_t floatCount,
              int gainPerMille);

}  // namespace pace
