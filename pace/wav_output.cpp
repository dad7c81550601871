#include "wav_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "reverb.h"

namespace pace {
namespace {

// Byte by byte: GCC 12 misreads a range insert here as an overflow.
void putBytes(std::vector<std::uint8_t>& out, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(bytes[i]));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::vector<InfoEntry> infoEntriesFor(const TagText& tag) {
  const std::string title = tag.title.empty() ? kDefaultTagText : tag.title;
  const std::string artist = tag.artist && !tag.artist->empty() ? *tag.artist : kDefaultTagText;
  return {
      {{'I', 'N', 'A', 'M'}, title},          {{'I', 'A', 'R', 'T'}, artist},
      {{'I', 'P', 'R', 'D'}, kDefaultTagText}, {{'I', 'G', 'N', 'R'}, kDefaultTagText},
      {{'I', 'S', 'F', 'T'}, kDefaultTagText}, {{'I', 'C', 'M', 'T'}, kDefaultCommentText},
  };
}

std::vector<std::uint8_t> wavHeader(const std::vector<InfoEntry>& entries, std::size_t floatCount) {
  // Each entry's size counts its terminating zero; an odd size gets one pad byte that
  // no size counts except the LIST's.
  std::uint32_t listSize = 4;
  for (const InfoEntry& entry : entries) {
    const std::uint32_t withZero = static_cast<std::uint32_t>(entry.text.size()) + 1;
    listSize += 8 + withZero + (withZero & 1);
  }
  const std::uint32_t dataSize = static_cast<std::uint32_t>(2 * floatCount);

  std::vector<std::uint8_t> header;
  header.reserve(52 + listSize);
  putBytes(header, "RIFF", 4);
  put32(header, 44 + listSize + dataSize);
  putBytes(header, "WAVEfmt ", 8);
  put32(header, 16);
  put16(header, 1);
  put16(header, 2);
  put32(header, 44100);
  put32(header, 176400);
  put16(header, 4);
  put16(header, 16);
  putBytes(header, "LIST", 4);
  put32(header, listSize);
  putBytes(header, "INFO", 4);
  for (const InfoEntry& entry : entries) {
    const std::uint32_t withZero = static_cast<std::uint32_t>(entry.text.size()) + 1;
    putBytes(header, entry.id, 4);
    put32(header, withZero);
    putBytes(header, entry.text.data(), entry.text.size());
    header.push_back(0);
    if (withZero & 1) header.push_back(0);
  }
  putBytes(header, "data", 4);
  put32(header, dataSize);
  return header;
}

void convertToPcm16(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out) {
  // Asked per piece (a CPUID, nothing next to the piece's work) rather than kept in a
  // function-local static, whose guard costs a record of the threads runtime per unload.
  if (reverbLoopsRun(ReverbLoops::Wide)) {
    convertToPcm16Wide(mix, floatCount, gainPerMille, out);
    return;
  }
  convertToPcm16Plain(mix, floatCount, gainPerMille, out);
}

void convertToPcm16Plain(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out) {
  const double scale = gainPerMille / 1000.0;
  // Written as selects without branches so the compiler converts several samples at once.
  for (std::size_t i = 0; i < floatCount; ++i) {
    double value = mix[i] * scale * 32767.0;
    value = value != value ? 0.0 : value;  // NaN is written as silence
    value = value < -32768.0 ? -32768.0 : value;
    value = value > 32767.0 ? 32767.0 : value;
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(value));
  }
}

WavPlan planWav(const std::vector<InfoEntry>& entries, std::size_t floatCount) {
  WavPlan plan;
  plan.header = wavHeader(entries, floatCount);
  plan.pieceFloats = std::min(floatCount, kSavePieceFloats);
  if (plan.pieceFloats > 0) plan.piece = std::make_unique<std::int16_t[]>(plan.pieceFloats);
  return plan;
}

bool writeWav(ByteSink& sink, WavPlan& plan, const float* mix, std::size_t floatCount, int gainPerMille) {
  if (!sink.write(plan.header.data(), plan.header.size())) return false;
  for (std::size_t done = 0; done < floatCount; done += plan.pieceFloats) {
    const std::size_t count = std::min(plan.pieceFloats, floatCount - done);
    convertToPcm16(mix + done, count, gainPerMille, plan.piece.get());
    // RIFF samples are little-endian, as is every processor this runs on.
    if (!sink.write(plan.piece.get(), count * sizeof(std::int16_t))) return false;
  }
  return true;
}

bool writeWav(ByteSink& sink, const std::vector<InfoEntry>& entries, const float* mix, std::size_t floatCount,
              int gainPerMille) {
  WavPlan plan = planWav(entries, floatCount);
  return writeWav(sink, plan, mix, floatCount, gainPerMille);
}

}  // namespace pace
