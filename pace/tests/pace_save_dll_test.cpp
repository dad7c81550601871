// Saving over an earlier recording through the built qv_pace.dll on the real file system:
// names at the length limits, files held by other programs, leftovers of crashed saves,
// the earlier file's attributes; BASS failing or stalling at every call of a mix; and the
// library unloaded with and without ht_shutdown.

#include "pace_library.h"

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace pace_test {
namespace {

constexpr int kAccessDenied = 5;
constexpr int kSharingViolation = 32;
constexpr int kPathNotFound = 3;

std::vector<std::uint8_t> readWide(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  std::uint8_t piece[65536];
  DWORD got = 0;
  while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0) bytes.insert(bytes.end(), piece, piece + got);
  CloseHandle(file);
  return bytes;
}

std::vector<std::wstring> namesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L".." && name != L"qv_pace_path.tmp") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A process other than this one that runs for the whole test (one of Wine's services).
DWORD anotherRunningProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != GetCurrentProcessId() && entry.th32ProcessID != 0 &&
        _wcsicmp(entry.szExeFile, L"services.exe") == 0) {
      found = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return found;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class PaceSave : public PaceLibrary {
protected:
  void SetUp() override {
    PaceLibrary::SetUp();
    ASSERT_EQ(ht_init(), 1) << ht_last_error();
    sound = makeWav(44100, 2, 4410, SampleFormat::Float32, [](std::size_t, unsigned) { return 0.5f; });
  }
  void TearDown() override {
    // Folders made by a test, deepest first (the fixture removes only files).
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
      for (const std::wstring& name : namesIn(*it)) DeleteFileW((*it + L"\\" + name).c_str());
      RemoveDirectoryW(it->c_str());
    }
    PaceLibrary::TearDown();
  }
  // A mix of `ms` holding the sound, saved as UTF-8 `target`: 1 or 0.
  int saveMix(int ms, const std::string& target) {
    EXPECT_EQ(ht_mix_begin(ms), 1);
    EXPECT_EQ(ht_mix_add_memory(sound.data(), static_cast<int>(sound.size()), 0, 1000, 0), 1);
    writeText("qv_pace_path.tmp", target);
    return ht_mix_save(1000);
  }
  std::wstring makeFolder(const std::wstring& path) {
    EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) << GetLastError();
    madeFolders.push_back(L"\\\\?\\" + path);
    return path;
  }
  std::vector<std::uint8_t> sound;
  std::vector<std::wstring> madeFolders;
};

// The temporary name no longer grows with the target's: names of up to 255 characters and
// paths at and past MAX_PATH save (the earlier "<name>.qv<id>-<n>.part" failed from
// about 241 characters of name or 245 of path).
TEST_F(PaceSave, TargetsAtTheLengthLimits) {
  const std::wstring folder = workFolder;
  const struct {
    const char* name;
    std::size_t pathLength;  // 0: the name alone decides
    std::size_t nameLength;
  } cases[] = {
      {"a name of 255 characters", 0, 255},
      {"a name of 241 characters", 0, 241},
      {"a path of 259 characters", 259, 5},
      {"a path of 300 characters", 300, 5},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring dir = folder;
    if (c.pathLength) {
      // Subfolders of up to 100 characters until dir\name has the length asked for.
      std::size_t left = c.pathLength - folder.size() - 1 - c.nameLength;
      while (left > 0) {
        const std::size_t sub = left > 103 ? 100 : left - 1;  // each costs a separator more
        dir = makeFolder(dir + L"\\" + std::wstring(sub - 1, L'd') + std::to_wstring(index % 10));
        left -= sub + 1;
      }
    }
    std::wstring name = std::wstring(c.nameLength - 5, L'n') + std::to_wstring(index % 10) + L".wav";
    const std::wstring target = dir + L"\\" + name;
    if (c.pathLength) {
      EXPECT_EQ(target.size(), c.pathLength);
    }
    for (int round = 0; round < 2; ++round) {  // a new file, then over it
      ASSERT_EQ(saveMix(100 + 100 * round, std::string(target.begin(), target.end())), 1)
          << ht_last_error() << " " << ht_last_save_error();
      const std::vector<std::uint8_t> saved = readWide(L"\\\\?\\" + target);
      EXPECT_EQ(wavSamples(saved).size(), 2u * 4410 * (1 + round));
    }
    for (const std::wstring& left : namesIn(L"\\\\?\\" + dir)) {
      EXPECT_EQ(left.find(L".part"), std::wstring::npos) << "a temporary file stayed";
    }
    DeleteFileW((L"\\\\?\\" + target).c_str());
    ++index;
  }
}

// A file held open by another program fails the save after the rename's retries, with the
// Windows error readable; the earlier file stays; once the file is free the save works.
TEST_F(PaceSave, AHeldTargetFailsWithItsWindowsErrorAfterShortRetries) {
  ASSERT_EQ(saveMix(100, "take.wav"), 1);
  const std::vector<std::uint8_t> earlier = readBytes("take.wav");
  HANDLE held = CreateFileW(L"take.wav", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(saveMix(300, "take.wav"), 0);
  const double tookMs = msSince(start);
  CloseHandle(held);
  EXPECT_EQ(ht_last_error(), -6);
  // Windows reports a rename over a file open without delete sharing as access denied
  // (Wine too); a held temporary file shows as a sharing violation.
  EXPECT_TRUE(ht_last_save_error() == kAccessDenied || ht_last_save_error() == kSharingViolation)
      << ht_last_save_error();
  EXPECT_GE(tookMs, 200.0) << "the rename was not retried";
  EXPECT_LT(tookMs, 2000.0);
  EXPECT_EQ(readBytes("take.wav"), earlier);
  EXPECT_EQ(namesIn(workFolder), std::vector<std::wstring>{L"take.wav"});

  EXPECT_EQ(saveMix(300, "no such folder\\take.wav"), 0);
  EXPECT_EQ(ht_last_save_error(), kPathNotFound);
  EXPECT_EQ(saveMix(300, "take.wav"), 1);
  EXPECT_EQ(ht_last_save_error(), 0);
  EXPECT_EQ(readBytes("take.wav").size(), earlier.size() + 2 * 4 * 4410);
}

// What crashed saves left goes with the next save into that folder: this version's
// "~qv<id>-<n>.part" and an earlier version's "<name>.qv<id>-<n>.part", of processes that
// no longer run, once nothing has written to them for a while. A running process's file
// stays, as does a fresh one of an id that runs nowhere here (on a network folder,
// another machine's save), and the player's own files.
TEST_F(PaceSave, LeftoversOfCrashedSavesGoAndNothingElse) {
  const DWORD running = anotherRunningProcess();
  ASSERT_NE(running, 0u);
  const std::string dead = "4000000000";
  const std::string live = std::to_string(running);
  const struct {
    std::string name;
    bool quiet;  // last written an hour ago
    bool kept;
  } cases[] = {
      {"~qv" + dead + "-0.part", true, false},
      {"take.wav.qv" + dead + "-3.part", true, false},
      {"~qv" + dead + "-1.part", false, true},
      {"take.wav.qv" + dead + "-4.part", false, true},
      {"~qv" + live + "-0.part", true, true},
      {"~qv" + live + "-0x.part", true, true},
      {"other.wav.qv" + dead + "-1.part", true, true},
      {"~qvnotes.part", true, true},
  };
  for (const auto& c : cases) {
    writeText(c.name, "partial recording");
    if (!c.quiet) continue;
    const HANDLE file = CreateFileA(c.name.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER hourAgo{{now.dwLowDateTime, now.dwHighDateTime}};
    hourAgo.QuadPart -= 60ull * 60 * 10000000;
    const FILETIME stamp{hourAgo.LowPart, hourAgo.HighPart};
    const bool stamped = SetFileTime(file, nullptr, nullptr, &stamp);
    CloseHandle(file);
    ASSERT_TRUE(stamped);
  }
  ASSERT_EQ(saveMix(100, "take.wav"), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileAttributesA(c.name.c_str()) != INVALID_FILE_ATTRIBUTES, c.kept);
  }
}

// The replaced file keeps the earlier one's hidden, system and not-indexed attributes
// (read-only is not among them: such a file refuses to be replaced), with the archive
// mark for its new content.
TEST_F(PaceSave, TheEarlierFilesAttributesStay) {
  ASSERT_EQ(saveMix(100, "take.wav"), 1);
  const DWORD given = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  ASSERT_TRUE(SetFileAttributesW(L"take.wav", given));
  // Wine keeps hidden and system (in an extended attribute of the Linux file), not the
  // not-indexed mark.
  const DWORD stored = GetFileAttributesW(L"take.wav") & given;
  if (stored == 0) GTEST_SKIP() << "this file system keeps none of these attributes";
  ASSERT_EQ(saveMix(200, "take.wav"), 1);
  EXPECT_EQ(GetFileAttributesW(L"take.wav") & (given | FILE_ATTRIBUTE_ARCHIVE), stored | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(wavSamples(readBytes("take.wav")).size(), 2u * 8820);
}

// A mix placed (from memory and from a file), reverberated and saved over an earlier
// take, with BASS failing, then stalling, at its Nth call for N = 1, 2, ... until the mix
// runs clean. A failure reaches the game as BASS's code or as a placement that reports
// nothing; no call waits past the stall; the save writes a whole file every time.
TEST_F(PaceSave, EveryBassCallOfAMixFailingOrStallingAtItsNthUse) {
  auto faultAt = hook<int (*)(int, int, int)>("standin_fault_at");
  auto faultEntry = hook<const char* (*)()>("standin_fault_entry");
  handOffSound("other.wav", makeWav(48000, 1, 9600, SampleFormat::Float32, [](std::size_t, unsigned) { return 0.25f; }));
  constexpr int kInjected = 41;  // BASS_ERROR_FILEFORM
  constexpr int kStallMs = 150;
  constexpr int kMarker = -13;   // set before each call, so a code left unchanged shows
  struct Outcome {
    int failures = 0;
    int lastCode = 0;
    double longestMs = 0.0;
  };
  const auto runMix = [&](Outcome* out) {
    *out = Outcome{};
    const auto timed = [&](auto call) {
      ht_mix_add_memory(sound.data(), 3, 0, 1000, 0);
      ASSERT_EQ(ht_last_error(), kMarker);
      const auto start = std::chrono::steady_clock::now();
      const int result = call();
      out->longestMs = std::max(out->longestMs, msSince(start));
      if (result == 1) return;
      ++out->failures;
      out->lastCode = ht_last_error();
    };
    ht_mix_begin(1000);
    timed([&] { return ht_mix_add_memory(sound.data(), static_cast<int>(sound.size()), 0, 1000, 0); });
    writeText("qv_pace_path.tmp", "other.wav");
    timed([&] { return ht_mix_add(200, 800, 0); });
    timed([&] { return ht_mix_reverb(0.5f, 0.3f, 0.5f, 0.5f, 1.0f); });
    writeText("qv_pace_path.tmp", "take.wav");
    timed([&] { return ht_mix_save(1000); });
  };
  Outcome outcome;
  ASSERT_EQ(saveMix(500, "take.wav"), 1);
  runMix(&outcome);
  ASSERT_EQ(outcome.failures, 0);
  const std::vector<std::uint8_t> clean = readBytes("take.wav");
  ASSERT_EQ(wavSamples(clean).size(), 2u * 44100);

  for (const int stallMs : {0, kStallMs}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((stallMs ? "stall at call " : "failure at call ") + std::to_string(n));
      faultAt(n, kInjected, stallMs);
      runMix(&outcome);
      const int hit = faultAt(0, 0, 0);
      const std::string entry = hit ? faultEntry() : "";
      SCOPED_TRACE(entry);
      const std::vector<std::uint8_t> saved = readBytes("take.wav");
      EXPECT_EQ(wavSamples(saved).size(), 2u * 44100) << "the save is whole";
      EXPECT_LT(outcome.longestMs, (stallMs ? stallMs : 0) + 1000.0) << "a call waited past the stall";
      if (stallMs || !hit) {
        EXPECT_EQ(outcome.failures, 0);
        EXPECT_EQ(saved, clean) << "a stall changed the mix";
      } else if (entry == "BASS_StreamCreateFile") {
        EXPECT_EQ(outcome.failures, 1);
        EXPECT_EQ(outcome.lastCode, kInjected) << "the game reads BASS's code";
      } else if (entry == "BASS_ChannelGetData") {
        // Decoding ends at the failure; a sound left under two frames is refused without a code.
        EXPECT_LE(outcome.failures, 1);
        if (outcome.failures) {
          EXPECT_EQ(outcome.lastCode, kMarker);
        }
      } else {
        // The rate and channel query and the length hint have defaults; a failed free
        // changes nothing the game sees.
        EXPECT_EQ(outcome.failures, 0) << "a call with a fallback failed the mix";
      }
      if (hit == 0) break;
    }
  }
}

// Unloaded without ht_shutdown, the library leaves its streams to BASS: they play on and
// the reloaded library's handles start afresh without reaching them. With ht_shutdown
// first, nothing of the earlier life is left.
TEST_F(PaceSave, UnloadedWithAndWithoutShutdown) {
  const HMODULE bass = bassLibrary();
  auto channels = [&] { return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(bass, "standin_channel_count")))(); };
  auto unloadCompletely = [&] {
    while (GetModuleHandleW(L"qv_pace.dll")) FreeLibrary(GetModuleHandleW(L"qv_pace.dll"));
    pace = LoadLibraryA(QV_PACE_RIG "/current/qv_pace.dll");
    ASSERT_NE(pace, nullptr);
    bindExports();
  };
  const int before = channels();
  const int handle = ht_load_memory(sound.data(), static_cast<int>(sound.size()));
  ASSERT_EQ(handle, 1);
  ht_play(handle, 1);
  const pace_standin::Dword playing = channelAt(before + 1);  // the tempo stream, made after its source
  ASSERT_EQ(channel(playing).state, 1u);

  unloadCompletely();
  EXPECT_EQ(ht_init(), 1);
  EXPECT_EQ(channels(), before + 2) << "the stream went with the library";
  EXPECT_EQ(channel(playing).state, 1u) << "the orphaned stream stopped";
  EXPECT_EQ(ht_is_playing(handle), 0) << "the reloaded library reaches the old stream";
  ht_stop(handle);
  EXPECT_EQ(channel(playing).state, 1u);
  const int fresh = ht_load_memory(sound.data(), static_cast<int>(sound.size()));
  EXPECT_EQ(fresh, 1) << "handles start afresh";
  ht_shutdown();
  EXPECT_EQ(channels(), before + 2) << "ht_shutdown of the new life frees only its own";

  // The documented order: ht_shutdown, then unload; the next life starts with nothing.
  ASSERT_EQ(ht_init(), 1);
  const int next = ht_load_memory(sound.data(), static_cast<int>(sound.size()));
  ASSERT_EQ(next, 1);
  ht_play(next, 1);
  ht_shutdown();
  unloadCompletely();
  ASSERT_EQ(ht_init(), 1);
  EXPECT_EQ(channels(), before + 2) << "only the orphan of the unload without ht_shutdown remains";
  // Stop the orphan for the tests after this one (the game has no way to).
  hook<int (*)(pace_standin::Dword)>("BASS_StreamFree")(playing);
}

}  // namespace
}  // namespace pace_test
