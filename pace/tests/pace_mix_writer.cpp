// Drives qv_pace.dll as the game does for the Linux-side WAV checks. Arguments: the DLL,
// then steps run in order in the current folder:
//   begin MS | add FILE OFFSET VOLUME CUT | tag TEXT (\r and \n escapes) | notag
//   save FILE GAIN | reverb DRY WET ROOM DAMPING WIDTH | peak
//   crowd MB: takes address space in 16 MB blocks until none is left, then gives MB back
//   (run under a Linux address-space limit, this leaves the process short of memory)
// Prints one line per step with its result and goes on; exits 1 when any step failed.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav_fixture.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      out += text[++i] == 'n' ? '\n' : '\r';
    } else {
      out += text[i];
    }
  }
  return out;
}

template <typename Signature>
Signature bind(HMODULE module, const char* name) {
  return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HMODULE pace = LoadLibraryW(argv[1]);
  if (!pace) return 3;
  auto init = bind<int (*)()>(pace, "ht_init");
  auto lastError = bind<int (*)()>(pace, "ht_last_error");
  auto begin = bind<int (*)(int)>(pace, "ht_mix_begin");
  auto add = bind<int (*)(int, int, int)>(pace, "ht_mix_add");
  auto save = bind<int (*)(int)>(pace, "ht_mix_save");
  auto reverb = bind<int (*)(float, float, float, float, float)>(pace, "ht_mix_reverb");
  auto peak = bind<int (*)()>(pace, "ht_mix_peak");
  if (init() != 1) {
    std::printf("init failed %d\n", lastError());
    return 1;
  }
  int i = 2;
  int exitCode = 0;
  auto next = [&]() { return i < argc ? utf8(argv[i++]) : std::string(); };
  while (i < argc) {
    const std::string step = next();
    int result = 1;
    if (step == "begin") {
      result = begin(std::atoi(next().c_str()));
    } else if (step == "add") {
      pace_test::writeText("qv_pace_path.tmp", next() + "\r\n");
      const int offset = std::atoi(next().c_str());
      const int volume = std::atoi(next().c_str());
      result = add(offset, volume, std::atoi(next().c_str()));
    } else if (step == "tag") {
      pace_test::writeText("qv_pace_tag.tmp", unescape(next()));
    } else if (step == "notag") {
      DeleteFileA("qv_pace_tag.tmp");
    } else if (step == "save") {
      pace_test::writeText("qv_pace_path.tmp", next() + "\n");
      result = save(std::atoi(next().c_str()));
    } else if (step == "reverb") {
      float v[5];
      for (float& value : v) value = static_cast<float>(std::atof(next().c_str()));
      result = reverb(v[0], v[1], v[2], v[3], v[4]);
    } else if (step == "crowd") {
      const SIZE_T block = 16u << 20;
      std::vector<void*> blocks;
      while (void* taken = VirtualAlloc(nullptr, block, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) {
        blocks.push_back(taken);
      }
      const std::size_t giveBack = static_cast<std::size_t>(std::atoi(next().c_str())) / 16;
      for (std::size_t k = 0; k < giveBack && !blocks.empty(); ++k) {
        VirtualFree(blocks.back(), 0, MEM_RELEASE);
        blocks.pop_back();
      }
      std::printf("crowd %zu MB taken\n", blocks.size() * 16);
      continue;
    } else if (step == "peak") {
      std::printf("peak %d\n", peak());
      continue;
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
    std::printf("%s %d error %d\n", step.c_str(), result, lastError());
    if (result != 1) exitCode = 1;
  }
  return exitCode;
}
