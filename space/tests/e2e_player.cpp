// Plays through the real qv_space.dll on the real output device, for the end-to-end tests
// that record the PulseAudio sink's monitor on the Linux side.
//   e2e_player <qv_space.dll> tone <seconds> <x>   a 1 kHz tone at (x, 0, 0)
//   e2e_player <qv_space.dll> switch <seconds>     the same to the right, switching to every
//                                                  device in turn half-way, the null sink last
// Prints each device name and each result on its own line.

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wav_bytes.h"

namespace {

template <typename Fn>
Fn bind(HMODULE module, const char* name) {
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!fn) {
    std::printf("missing export %s\n", name);
    std::exit(3);
  }
  return fn;
}

std::string readFile(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return "";
  char buffer[512];
  const size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  return std::string(buffer, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    std::printf("cannot load %s\n", argv[1]);
    return 3;
  }
  const std::string mode = argv[2];
  const double seconds = std::atof(argv[3]);
  const float x = argc > 4 ? static_cast<float>(std::atof(argv[4])) : 1.0f;

  auto init = bind<int (*)()>(dll, "ha_init");
  auto shutdown = bind<void (*)()>(dll, "ha_shutdown");
  auto deviceCount = bind<int (*)()>(dll, "ha_get_device_count");
  auto deviceName = bind<int (*)(int)>(dll, "ha_get_device_name");
  auto setDevice = bind<int (*)(int)>(dll, "ha_set_device");
  auto create = bind<int (*)()>(dll, "ha_create_emitter");
  auto loadMemory = bind<int (*)(int, const unsigned char*, int)>(dll, "ha_load_memory");
  auto play = bind<void (*)(int, int)>(dll, "ha_play");
  auto setPos = bind<void (*)(int, float, float, float)>(dll, "ha_set_emitter_pos");
  auto isPlaying = bind<int (*)(int)>(dll, "ha_is_playing");

  std::printf("init %d\n", init());
  const int count = deviceCount();
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    deviceName(i);
    names.push_back(readFile("qv_space_devicename.tmp"));
    std::printf("device %d: %s\n", i, names.back().c_str());
  }

  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / 48000.0));
  const std::vector<unsigned char> wav = space::testing::floatWav(tone);
  const int id = create();
  std::printf("load %d\n", loadMemory(id, wav.data(), static_cast<int>(wav.size())));
  setPos(id, x, 0, 0);
  play(id, 1);
  std::fflush(stdout);

  const DWORD totalMs = static_cast<DWORD>(seconds * 1000);
  if (mode == "switch") {
    Sleep(totalMs / 2);
    int nullIndex = -1;
    for (int i = 0; i < count; ++i)
      if (names[i].find("Null") != std::string::npos) nullIndex = i;
    for (int i = 0; i < count; ++i) {
      if (i == nullIndex) continue;
      std::printf("set_device %d %d\n", i, setDevice(i));
      Sleep(200);
    }
    if (nullIndex >= 0) std::printf("set_device %d %d\n", nullIndex, setDevice(nullIndex));
    std::printf("still playing %d\n", isPlaying(id));
    std::fflush(stdout);
    Sleep(totalMs / 2);
  } else {
    Sleep(totalMs);
  }
  shutdown();
  std::printf("done\n");
  return 0;
}
