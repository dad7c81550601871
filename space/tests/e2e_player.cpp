// Plays through the real qv_space.dll on the real output device, for the end-to-end tests
// that record the PulseAudio sink's monitor on the Linux side.
//   e2e_player <qv_space.dll> tone <seconds> <x>   a 1 kHz tone at (x, 0, 0)
//   e2e_player <qv_space.dll> switch <seconds>     the same on the left, switching to every
//                                                  device in turn half-way, the null sink last,
//                                                  then moved to the right
//   e2e_player <qv_space.dll> cycle <rounds>       loads the library, makes random calls
//                                                  (streamed sounds and device switches among
//                                                  them), shuts it down and unloads it, each
//                                                  round; fails if a thread started in the
//                                                  library outlives ha_shutdown
// Prints each device name and each result on its own line.

#include <windows.h>
#include <tlhelp32.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

// The threads of this process whose start address lies in [base, base + size).
int threadsStartedIn(const char* base, size_t size, int& all) {
  using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  constexpr int kThreadQuerySetWin32StartAddress = 9;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int ours = 0;
  all = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    ++all;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    void* start = nullptr;
    if (query && query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) == 0) {
      const char* at = static_cast<const char*>(start);
      if (at >= base && at < base + size) ++ours;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return ours;
}

std::vector<int16_t> toneSamples(size_t frames) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2.0 * 3.14159265358979 * 500.0 * static_cast<double>(i) / 48000.0));
  return samples;
}

LONG WINAPI reportCrash(EXCEPTION_POINTERS* info) {
  std::printf("crash: exception 0x%08lX at %p\n", info->ExceptionRecord->ExceptionCode,
              info->ExceptionRecord->ExceptionAddress);
  std::fflush(stdout);
  ExitProcess(5);
}

int cycle(const char* path, int rounds) {
  // A crash ends the run at once instead of waiting in Wine's debugger until the time-out.
  SetUnhandledExceptionFilter(reportCrash);
  const std::vector<unsigned char> shortWav = space::testing::pcm16Wav(toneSamples(12000), 48000);
  const std::vector<unsigned char> longWav = space::testing::pcm16Wav(toneSamples(9 * 48000), 48000);
  if (FILE* file = std::fopen("long.wav", "wb")) {
    std::fwrite(longWav.data(), 1, longWav.size(), file);
    std::fclose(file);
  }
  if (FILE* file = std::fopen("qv_space_filepath.tmp", "wb")) {
    std::fputs("long.wav", file);
    std::fclose(file);
  }
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
      std::printf("cannot load %s\n", path);
      return 3;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(dll);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(dll) + dos->e_lfanew);
    const char* base = reinterpret_cast<const char*>(dll);
    const size_t size = nt->OptionalHeader.SizeOfImage;
    auto init = bind<int (*)()>(dll, "ha_init");
    auto shutdown = bind<void (*)()>(dll, "ha_shutdown");
    auto deviceCount = bind<int (*)()>(dll, "ha_get_device_count");
    auto setDevice = bind<int (*)(int)>(dll, "ha_set_device");
    auto create = bind<int (*)()>(dll, "ha_create_emitter");
    auto destroy = bind<void (*)(int)>(dll, "ha_destroy_emitter");
    auto loadSound = bind<int (*)(int)>(dll, "ha_load_sound");
    auto loadMemory = bind<int (*)(int, const unsigned char*, int)>(dll, "ha_load_memory");
    auto play = bind<void (*)(int, int)>(dll, "ha_play");
    auto stop = bind<void (*)(int)>(dll, "ha_stop");
    auto setPitch = bind<void (*)(int, float)>(dll, "ha_set_emitter_pitch");
    std::vector<int> ids;
    for (int call = 0; call < 40; ++call) {
      const int choice = static_cast<int>(random() % 10);
      const int id = ids.empty() ? -1 : ids[random() % ids.size()];
      if (choice == 0) {
        init();
      } else if (choice == 1) {
        const int count = deviceCount();
        if (count > 0) setDevice(static_cast<int>(random() % static_cast<unsigned>(count)));
      } else if (choice == 2 || id < 0) {
        const int created = create();
        if (created >= 0) ids.push_back(created);
      } else if (choice == 3) {
        loadMemory(id, longWav.data(), static_cast<int>(longWav.size()));
        play(id, 1);
      } else if (choice == 4) {
        loadSound(id);
        play(id, static_cast<int>(random() % 2));
        setPitch(id, 0.5f + static_cast<float>(random() % 30) / 10.0f);
      } else if (choice == 5) {
        loadMemory(id, shortWav.data(), static_cast<int>(shortWav.size()));
        play(id, 1);
      } else if (choice == 6) {
        stop(id);
      } else if (choice == 7) {
        destroy(id);
      } else if (choice == 8 && random() % 4 == 0) {
        shutdown();
        ids.clear();
      } else {
        Sleep(random() % 60);
      }
    }
    int all = 0;
    init();  // the device's thread runs: the census must see it
    const int running = threadsStartedIn(base, size, all);
    shutdown();
    // ha_shutdown waits at most 500 ms for the device to stop; on a loaded machine Wine's
    // stop can take longer, and the thread that runs it then ends (and gives back its hold
    // on the library) once it has: a bounded wait for that, not for ever.
    int ours = threadsStartedIn(base, size, all);
    for (int waited = 0; ours != 0 && waited < 5000; waited += 20) {
      Sleep(20);
      ours = threadsStartedIn(base, size, all);
    }
    FreeLibrary(dll);
    const bool unloaded = GetModuleHandleA(path) == nullptr;
    int after = 0;
    threadsStartedIn(nullptr, 0, after);
    std::printf("round %d: %d threads of ours after ha_shutdown, %d threads after unloading, unloaded %d, "
                "%d threads of ours before ha_shutdown\n",
                round, ours, after, unloaded ? 1 : 0, running);
    std::fflush(stdout);
    if (ours != 0 || !unloaded || running == 0) return 4;
  }
  std::printf("cycles ok\n");
  return 0;
}

// The game's mistake: unloading while the device plays, without ha_shutdown. The library
// must stay mapped under its running threads; a later load, ha_shutdown and unload must
// then really unload it.
int forget(const char* path, int rounds) {
  SetUnhandledExceptionFilter(reportCrash);
  const std::vector<unsigned char> shortWav = space::testing::pcm16Wav(toneSamples(12000), 48000);
  const std::vector<unsigned char> longWav = space::testing::pcm16Wav(toneSamples(9 * 48000), 48000);
  for (int round = 0; round < rounds; ++round) {
    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
      std::printf("cannot load %s\n", path);
      return 3;
    }
    auto init = bind<int (*)()>(dll, "ha_init");
    auto create = bind<int (*)()>(dll, "ha_create_emitter");
    auto loadMemory = bind<int (*)(int, const unsigned char*, int)>(dll, "ha_load_memory");
    auto play = bind<void (*)(int, int)>(dll, "ha_play");
    init();
    const int streamed = create();
    const int decoded = create();
    loadMemory(streamed, longWav.data(), static_cast<int>(longWav.size()));
    play(streamed, 1);
    loadMemory(decoded, shortWav.data(), static_cast<int>(shortWav.size()));
    play(decoded, 1);
    Sleep(100);
    FreeLibrary(dll);
    Sleep(300);  // the device's callback and the streaming thread run on
    std::printf("round %d: still mapped %d\n", round, GetModuleHandleA(path) != nullptr ? 1 : 0);
    std::fflush(stdout);
  }
  HMODULE dll = LoadLibraryA(path);
  if (!dll) return 3;
  bind<void (*)()>(dll, "ha_shutdown")();
  FreeLibrary(dll);
  // A device stop slower than ha_shutdown's bound ends on its own thread, which then lets
  // the library go.
  bool unloaded = GetModuleHandleA(path) == nullptr;
  for (int waited = 0; !unloaded && waited < 5000; waited += 20) {
    Sleep(20);
    unloaded = GetModuleHandleA(path) == nullptr;
  }
  std::printf("unloaded after ha_shutdown %d\n", unloaded ? 1 : 0);
  if (!unloaded) return 4;
  std::printf("forget ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (std::strcmp(argv[2], "cycle") == 0) return cycle(argv[1], std::atoi(argv[3]));
  if (std::strcmp(argv[2], "forget") == 0) return forget(argv[1], std::atoi(argv[3]));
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
  setPos(id, mode == "switch" ? -1.0f : x, 0, 0);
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
    setPos(id, 1, 0, 0);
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
