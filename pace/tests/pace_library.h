#pragma once
// qv_pace.dll loaded from a folder beside the bass.dll and bass_fx.dll stand-ins, with the
// game's exports and the stand-in's test hooks bound by name. Each test runs in a fresh
// temporary working directory, where the hand-off files go.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "standin_bass.h"
#include "wav_fixture.h"

namespace pace_test {

// Looks up one export by name; a missing one fails the current test with its name.
template <typename Signature>
Signature bind(HMODULE module, const char* name) {
  auto address = GetProcAddress(module, name);
  EXPECT_NE(address, nullptr) << name;
  // Going through void(*)() is the usual way to convert GetProcAddress's result to another
  // function pointer type without a cast warning.
  return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(address));
}

class PaceLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t folder[MAX_PATH];
    // With 0 as the number, GetTempFileNameW creates a uniquely named empty file; deleting it and
    // making a folder with that name gives each test its own folder.
    GetTempFileNameW(temp, L"pce", 0, folder);
    DeleteFileW(folder);
    CreateDirectoryW(folder, nullptr);
    workFolder = folder;
    // Relative names such as the hand-off file and the sounds are resolved in the test's folder.
    SetCurrentDirectoryW(folder);

    pace = LoadLibraryA(QV_PACE_RIG "/current/qv_pace.dll");
    ASSERT_NE(pace, nullptr) << "cannot load qv_pace.dll, error " << GetLastError();
    bindExports();
  }

  void bindExports() {
// decltype(name) gives the member's pointer type and #name the export name, so each member and its
// export share one spelling.
#define PACE_BIND(name) name = bind<decltype(name)>(pace, #name)
    PACE_BIND(ht_init);
    PACE_BIND(ht_shutdown);
    PACE_BIND(ht_available);
    PACE_BIND(ht_last_error);
    PACE_BIND(ht_last_save_error);
    PACE_BIND(ht_load);
    PACE_BIND(ht_load_3d);
    PACE_BIND(ht_load_memory);
    PACE_BIND(ht_load_memory_3d);
    PACE_BIND(ht_free);
    PACE_BIND(ht_play);
    PACE_BIND(ht_pause);
    PACE_BIND(ht_stop);
    PACE_BIND(ht_restart);
    PACE_BIND(ht_seek);
    PACE_BIND(ht_position);
    PACE_BIND(ht_length);
    PACE_BIND(ht_is_playing);
    PACE_BIND(ht_set_tempo);
    PACE_BIND(ht_get_tempo);
    PACE_BIND(ht_set_pitch);
    PACE_BIND(ht_get_pitch);
    PACE_BIND(ht_set_volume);
    PACE_BIND(ht_get_volume);
    PACE_BIND(ht_set_pan);
    PACE_BIND(ht_set_stretch);
    PACE_BIND(ht_set_pos);
    PACE_BIND(ht_set_range);
    PACE_BIND(ht_set_listener);
    PACE_BIND(ht_apply);
    PACE_BIND(ht_global_volume);
    PACE_BIND(ht_mix_begin);
    PACE_BIND(ht_mix_add);
    PACE_BIND(ht_mix_add_memory);
    PACE_BIND(ht_mix_add_memory_pan);
    PACE_BIND(ht_mix_add_memory2);
    PACE_BIND(ht_mix_peak);
    PACE_BIND(ht_mix_save);
    PACE_BIND(ht_mix_free);
    PACE_BIND(ht_mix_reverb);
#undef PACE_BIND
  }

  void TearDown() override {
    if (pace) {
      // The mix is freed before shutdown; both run only when the DLL was loaded.
      ht_mix_free();
      ht_shutdown();
    }
    // Leaving the folder first lets RemoveDirectoryW delete it below.
    SetCurrentDirectoryW(L"C:\\");
    // Best effort: the folder holds only the small files this test wrote.
    std::wstring pattern = workFolder + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((workFolder + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(workFolder.c_str());
  }

  // The stand-in bass.dll that qv_pace bound (loaded by the first ht_init).
  HMODULE bassLibrary() const { return GetModuleHandleW(L"bass.dll"); }
  template <typename Signature>
  Signature hook(const char* name) {
    // Looked up on every call; before the first ht_init there is no bass.dll module to find.
    return bind<Signature>(bassLibrary(), name);
  }
  int channelCount() { return hook<int (*)()>("standin_channel_count")(); }
  pace_standin::Dword channelAt(int index) { return hook<pace_standin::Dword (*)(int)>("standin_channel_at")(index); }
  pace_standin::ChannelRecord channel(pace_standin::Dword handle) {
    pace_standin::ChannelRecord record{};
    EXPECT_EQ(hook<int (*)(pace_standin::Dword, pace_standin::ChannelRecord*)>("standin_channel_record")(handle, &record), 1)
        << "no channel " << handle;
    return record;
  }
  void failNext(pace_standin::FailWhat what, int code) { hook<void (*)(int, int)>("standin_fail_next")(what, code); }
  float attribute(pace_standin::Dword handle, pace_standin::Dword id) {
    float value = -12345.0f;
    hook<int (*)(pace_standin::Dword, pace_standin::Dword, float*)>("BASS_ChannelGetAttribute")(handle, id, &value);
    return value;
  }

  // Writes a WAV fixture into the working folder and names it in the path hand-off file.
  std::string handOffSound(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    writeBytes(name, bytes);
    writeText("qv_pace_path.tmp", name + "\r\n");
    return name;
  }

  HMODULE pace = nullptr;
  std::wstring workFolder;

  // Null until bindExports fills them in SetUp.
  int (*ht_init)() = nullptr;
  void (*ht_shutdown)() = nullptr;
  int (*ht_available)() = nullptr;
  int (*ht_last_error)() = nullptr;
  int (*ht_last_save_error)() = nullptr;
  int (*ht_load)() = nullptr;
  int (*ht_load_3d)() = nullptr;
  int (*ht_load_memory)(const void*, int) = nullptr;
  int (*ht_load_memory_3d)(const void*, int) = nullptr;
  void (*ht_free)(int) = nullptr;
  void (*ht_play)(int, int) = nullptr;
  void (*ht_pause)(int) = nullptr;
  void (*ht_stop)(int) = nullptr;
  void (*ht_restart)(int) = nullptr;
  void (*ht_seek)(int, int) = nullptr;
  int (*ht_position)(int) = nullptr;
  int (*ht_length)(int) = nullptr;
  int (*ht_is_playing)(int) = nullptr;
  void (*ht_set_tempo)(int, float) = nullptr;
  int (*ht_get_tempo)(int) = nullptr;
  void (*ht_set_pitch)(int, float) = nullptr;
  int (*ht_get_pitch)(int) = nullptr;
  void (*ht_set_volume)(int, float) = nullptr;
  int (*ht_get_volume)(int) = nullptr;
  void (*ht_set_pan)(int, float) = nullptr;
  void (*ht_set_stretch)(int, int, int, int, int) = nullptr;
  void (*ht_set_pos)(int, float, float, float) = nullptr;
  void (*ht_set_range)(int, float, float) = nullptr;
  void (*ht_set_listener)(float, float, float, float) = nullptr;
  void (*ht_apply)() = nullptr;
  int (*ht_global_volume)() = nullptr;
  int (*ht_mix_begin)(int) = nullptr;
  int (*ht_mix_add)(int, int, int) = nullptr;
  int (*ht_mix_add_memory)(const void*, int, int, int, int) = nullptr;
  int (*ht_mix_add_memory_pan)(const void*, int, int, int, int, int) = nullptr;
  int (*ht_mix_add_memory2)(const void*, int, int, int, int, int, int) = nullptr;
  int (*ht_mix_peak)() = nullptr;
  int (*ht_mix_save)(int) = nullptr;
  void (*ht_mix_free)() = nullptr;
  int (*ht_mix_reverb)(float, float, float, float, float) = nullptr;
};

}  // namespace pace_test
