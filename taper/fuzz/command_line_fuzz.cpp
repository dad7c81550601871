// The recorder's command line as the game (or anyone) may start it: any number of
// arguments of any text, already split. The input is the arguments cut at NUL bytes,
// each byte one UTF-16 unit; argv[0] is the program path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "tests/fuzzing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> argv;
  std::wstring current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<wchar_t>(data[i]));
    }
  }
  argv.push_back(current);

  const std::optional<taper::Arguments> parsed = taper::parseArguments(argv);
  // Fewer than three arguments after the program path: the game reads exit code 1.
  QV_FUZZ_CHECK(parsed.has_value() == (argv.size() >= 4));
  static_assert(taper::kExitBadCommandLine == 1);
  if (!parsed) return 0;

  const taper::Arguments& a = *parsed;
  // Exactly the two modes, chosen only by the exact lower-case words.
  QV_FUZZ_CHECK(a.gameMode == (argv[1] == L"game"));
  QV_FUZZ_CHECK(a.voice == (argv.size() > 4 && argv[4] == L"voice"));
  QV_FUZZ_CHECK(a.outputPath == argv[2]);
  QV_FUZZ_CHECK(a.stopPath == argv[3]);
  // The answer files are the output path with their suffix, never anything else.
  QV_FUZZ_CHECK(taper::errorPath(a) == argv[2] + L".err");
  QV_FUZZ_CHECK(taper::markerPath(a) == argv[2] + L".ok");
  QV_FUZZ_CHECK(taper::markerTempPath(a) == argv[2] + L".ok.tmp");
  QV_FUZZ_CHECK(taper::markerText(a) == (a.voice ? std::string_view("voice-v1") : std::string_view("playback-v1")));

  // The voice block's name for any parent id: the prefix and the id in decimal, no more.
  uint32_t parent = 0;
  for (size_t i = 0; i < 4 && i < size; ++i) parent |= static_cast<uint32_t>(data[i]) << (8 * i);
  const std::wstring name = taper::voiceBlockName(parent);
  const std::wstring prefix = L"Local\\QV_RecorderVoice_";
  QV_FUZZ_CHECK(name.compare(0, prefix.size(), prefix) == 0);
  QV_FUZZ_CHECK(std::stoul(name.substr(prefix.size())) == parent);
  QV_FUZZ_CHECK(name.size() <= prefix.size() + 10);
  return 0;
}
