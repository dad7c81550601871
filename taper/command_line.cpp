#include "command_line.h"

namespace taper {

std::optional<Arguments> parseArguments(const std::vector<std::wstring>& argv) {
  if (argv.size() < 4) return std::nullopt;
  Arguments arguments;
  // Both words are compared exactly: "Game" or "VOICE" are other values.
  arguments.gameMode = argv[1] == L"game";
  arguments.outputPath = argv[2];
  arguments.stopPath = argv[3];
  arguments.voice = argv.size() > 4 && argv[4] == L"voice";
  return arguments;
}

std::wstring voiceBlockName(unsigned long parentId) {
  return L"Local\\QV_RecorderVoice_" + std::to_wstring(static_cast<std::uint32_t>(parentId));
}

}  // namespace taper
