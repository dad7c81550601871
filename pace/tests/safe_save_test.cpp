// The save over an existing recording against a scripted file system: every call of the
// save fails, then stalls, at its Nth use for N = 1, 2, ... until the save runs clean; a
// power cut after any call leaves the earlier file or the new one, whole.

#include "safe_save.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wav_output.h"

namespace pace {
namespace {

enum class Op { List, ProcessRunning, Remove, LastWriteTime, Create, Write, Flush, Close, CopyAttributes, Move, Count };
const char* opName(Op op) {
  static const char* names[] = {"list", "processRunning", "remove", "lastWriteTime", "create", "write",
                                "flush", "close", "copyAttributes", "move"};
  return names[static_cast<int>(op)];
}

constexpr std::uint32_t kSelf = 4242;
constexpr std::uint32_t kLiveOther = 88;
constexpr SystemError kDiskFull = 112;
constexpr SystemError kNotSameDevice = 17;
constexpr std::uint32_t kHidden = 2;

struct StoredFile {
  std::vector<std::uint8_t> cached;   // what a reader sees
  std::vector<std::uint8_t> durable;  // what survives a power cut
  std::uint32_t attributes = 0;
  std::uint64_t writtenAt = 0;  // 100 ns ticks of the folder's clock
};

constexpr std::uint64_t kTicksPerMinute = 60ull * 10000000;
constexpr std::uint64_t kFolderEpoch = 1000000 * kTicksPerMinute;

// A folder in memory. Data reaches `durable` only by flush; a rename is journaled, so it
// survives a power cut at once, with whatever data of the file is durable by then.
class ScriptedFiles : public SaveFiles {
public:
  std::map<std::wstring, StoredFile> files;
  // The fault: at the Nth use of `op`, fail with `error` (stallMs == 0) or take stallMs
  // and succeed. failuresInARow > 1 repeats a failure on the following uses.
  Op faultOp = Op::Count;
  int faultAt = 0;
  int failuresInARow = 1;
  SystemError faultError = 0;
  int stallMs = 0;
  bool faultHit = false;
  int uses[static_cast<int>(Op::Count)] = {};
  int sleptMs = 0;
  int clockMs = 0;
  // The target's content after each call, as a power cut at that moment would leave it.
  std::vector<std::vector<std::uint8_t>> targetAfterPowerCut;
  std::wstring watched;

  std::uint32_t processId() override { return kSelf; }
  bool processRunning(std::uint32_t processId) override {
    if (fault(Op::ProcessRunning)) return true;  // a failed query counts as running
    return processId == kLiveOther;
  }
  std::vector<std::wstring> list(const std::wstring& folder, const std::wstring& pattern) override {
    if (fault(Op::List)) return {};
    const std::size_t star = pattern.find(L'*');
    const std::wstring head = folder + pattern.substr(0, star), tail = pattern.substr(star + 1);
    std::vector<std::wstring> names;
    for (const auto& [path, file] : files) {
      if (path.size() >= head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        names.push_back(path.substr(folder.size()));
      }
    }
    return names;
  }
  SystemError remove(const std::wstring& path) override {
    if (SystemError e = fault(Op::Remove)) return e;
    if (path == open_) return kSystemSharingViolation;
    files.erase(path);
    return after(kSystemOk);
  }
  bool lastWriteTime(const std::wstring& path, std::uint64_t* ticks) override {
    if (fault(Op::LastWriteTime) || !files.count(path)) return false;
    *ticks = files[path].writtenAt;
    return true;
  }
  std::uint64_t now() const { return kFolderEpoch + static_cast<std::uint64_t>(clockMs) * 10000; }
  SystemError create(const std::wstring& path) override {
    if (SystemError e = fault(Op::Create)) return e;
    if (files.count(path)) return after(kSystemFileExists);
    files[path] = StoredFile{};
    files[path].writtenAt = now();
    open_ = path;
    return after(kSystemOk);
  }
  SystemError write(const void* bytes, std::size_t count) override {
    if (SystemError e = fault(Op::Write)) return e;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    files[open_].cached.insert(files[open_].cached.end(), b, b + count);
    files[open_].writtenAt = now();
    return after(kSystemOk);
  }
  SystemError flush() override {
    if (SystemError e = fault(Op::Flush)) return e;
    files[open_].durable = files[open_].cached;
    return after(kSystemOk);
  }
  SystemError close() override {
    if (SystemError e = fault(Op::Close)) {
      open_.clear();  // a failed close still closes
      return e;
    }
    open_.clear();
    return after(kSystemOk);
  }
  SystemError copyAttributes(const std::wstring& from, const std::wstring& to) override {
    if (SystemError e = fault(Op::CopyAttributes)) return e;
    if (files.count(from)) files[to].attributes = files[from].attributes;
    return after(kSystemOk);
  }
  SystemError move(const std::wstring& from, const std::wstring& to) override {
    if (SystemError e = fault(Op::Move)) return e;
    files[to] = files[from];
    files.erase(from);
    return after(kSystemOk);
  }
  void sleepMs(int ms) override {
    sleptMs += ms;
    clockMs += ms;
  }

private:
  SystemError fault(Op op) {
    const int use = ++uses[static_cast<int>(op)];
    SystemError result = 0;
    if (op == faultOp && use >= faultAt && use < faultAt + failuresInARow) {
      faultHit = true;
      if (stallMs > 0) {
        clockMs += stallMs;
      } else {
        result = faultError;
      }
    }
    after(0);
    return result;
  }
  SystemError after(SystemError result) {
    auto found = files.find(watched);
    targetAfterPowerCut.push_back(found == files.end() ? std::vector<std::uint8_t>() : found->second.durable);
    return result;
  }
  std::wstring open_;
};

const std::wstring kFolder = L"\\\\?\\C:\\Games\\Hollow\\records\\";
const std::wstring kTarget = kFolder + L"mix.wav";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The folder before the save: the earlier recording (hidden), leftovers of crashed saves
// of dead processes (this form and the earlier "<name>.qv<id>-<n>.part"), one of a
// process still saving, and files of the player's that only look alike.
void layOut(ScriptedFiles& fs) {
  const std::vector<std::uint8_t> old = bytesOf("RIFF the earlier recording");
  fs.files[kTarget] = {old, old, kHidden};
  for (const wchar_t* name : {L"~qv77-0.part", L"mix.wav.qv99-3.part", L"~qv4242-1.part", L"~qv88-0.part",
                              L"~qvnotes.part", L"~qv12-.part", L"other.wav.qv99-1.part", L"mix.wav.qvx-1.part"}) {
    // An hour before the save, by the folder's clock.
    fs.files[kFolder + name] = {bytesOf("partial"), bytesOf("partial"), 0, fs.now() - 60 * kTicksPerMinute};
  }
  fs.watched = kTarget;
}

class SaveSink : public ByteSink {
public:
  explicit SaveSink(SafeSave& save) : save_(save) {}
  bool write(const void* bytes, std::size_t count) override { return save_.write(bytes, count) == kSystemOk; }

private:
  SafeSave& save_;
};

// A mix of three pieces and a header: four writes.
const std::vector<float>& mix() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(kSavePieceFloats * 5 / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    return s;
  }();
  return samples;
}

std::vector<std::uint8_t> expectedFile() {
  struct Memory : ByteSink {
    std::vector<std::uint8_t> bytes;
    bool write(const void* b, std::size_t n) override {
      bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(b), static_cast<const std::uint8_t*>(b) + n);
      return true;
    }
  } memory;
  writeWav(memory, infoEntriesFor(TagText{}), mix().data(), mix().size(), 1000);
  return memory.bytes;
}

SystemError runSave(ScriptedFiles& fs, const std::wstring& target = kTarget) {
  SafeSave save(fs);
  SystemError error = save.begin(target);
  if (error != kSystemOk) return error;
  SaveSink sink(save);
  WavPlan plan = planWav(infoEntriesFor(TagText{}), mix().size());
  if (!writeWav(sink, plan, mix().data(), mix().size(), 1000)) return save.error();
  return save.commit();
}

// The save's own temporary file (the folder already holds "~qv4242-1.part").
bool ourTemporaryLeft(const ScriptedFiles& fs) { return fs.files.count(kFolder + L"~qv4242-0.part") != 0; }

TEST(SafeSave, EveryCallFailingOrStallingAtItsNthUse) {
  const std::vector<std::uint8_t> fresh = expectedFile();
  const std::vector<std::uint8_t> old = bytesOf("RIFF the earlier recording");
  const struct {
    Op op;
    SystemError error;
    bool saveFails;  // whether this failure must fail the save
  } faults[] = {
      {Op::List, 5, false},   {Op::ProcessRunning, 5, false}, {Op::Remove, 5, false},
      {Op::LastWriteTime, 5, false},
      {Op::Create, kDiskFull, true}, {Op::Write, kDiskFull, true}, {Op::Flush, kDiskFull, true},
      {Op::Close, kDiskFull, true},  {Op::CopyAttributes, 5, false},
      {Op::Flush, 50, false},  // a file system that cannot flush: saved as before
      {Op::Move, kSystemSharingViolation, false},  // retried
      {Op::Move, kNotSameDevice, true},
  };
  for (const auto& f : faults) {
    for (const int stallMs : {0, 3000}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(opName(f.op)) + (stallMs ? " stalls" : " fails") + " at use " + std::to_string(n));
        ScriptedFiles fs;
        layOut(fs);
        fs.faultOp = f.op;
        fs.faultAt = n;
        fs.faultError = f.error;
        fs.stallMs = stallMs;
        const SystemError result = runSave(fs);
        const bool mustFail = fs.faultHit && stallMs == 0 && f.saveFails;
        if (mustFail) {
          EXPECT_EQ(result, f.error) << "the game reads the error of the step that failed";
          EXPECT_EQ(fs.files[kTarget].cached, old) << "the earlier recording is lost";
          EXPECT_EQ(fs.files[kTarget].attributes, kHidden);
        } else {
          EXPECT_EQ(result, kSystemOk);
          EXPECT_EQ(fs.files[kTarget].cached, fresh);
          const bool flushRefused = fs.faultHit && f.op == Op::Flush;
          if (!flushRefused) {
            EXPECT_EQ(fs.files[kTarget].durable, fresh) << "saved but not on the disk";
          }
          if (!(fs.faultHit && f.op == Op::CopyAttributes)) {
            EXPECT_EQ(fs.files[kTarget].attributes, kHidden);
          }
        }
        EXPECT_FALSE(ourTemporaryLeft(fs));
        // No wait of the save's own beyond the rename retries; none at all for a stall.
        EXPECT_LE(fs.sleptMs, (kRenameTries - 1) * kRenameRetryMs);
        if (stallMs > 0) {
          EXPECT_EQ(fs.sleptMs, 0);
        }
        EXPECT_EQ(fs.clockMs, fs.sleptMs + (fs.faultHit ? stallMs : 0));
        for (const auto& seen : fs.targetAfterPowerCut) {
          if (fs.faultHit && f.op == Op::Flush && !f.saveFails) break;  // nothing to promise there
          ASSERT_TRUE(seen == old || seen == fresh) << "a power cut here leaves a broken file of "
                                                    << seen.size() << " bytes";
        }
        if (!fs.faultHit) break;
      }
    }
  }
}

TEST(SafeSave, LeftoversOfDeadProcessesGoAndNothingElse) {
  ScriptedFiles fs;
  layOut(fs);
  ASSERT_EQ(runSave(fs), kSystemOk);
  const struct {
    const wchar_t* name;
    bool kept;
  } cases[] = {
      {L"~qv77-0.part", false},         // a dead process's
      {L"mix.wav.qv99-3.part", false},  // an earlier version's, for this target
      {L"~qv4242-1.part", false},       // this process's own, from an earlier save
      {L"~qv88-0.part", true},          // a process that still runs
      {L"~qvnotes.part", true},         {L"~qv12-.part", true},
      {L"other.wav.qv99-1.part", true}, {L"mix.wav.qvx-1.part", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    EXPECT_EQ(fs.files.count(kFolder + c.name), c.kept ? 1u : 0u);
  }
}

// On a network folder another machine's save may own a name whose process id runs nowhere
// here (or is this process's own id): a leftover goes only once it has been quiet for the
// quiet time by the folder's clock, which may run far from this machine's.
TEST(SafeSave, LeftoversGoOnlyOnceQuiet) {
  const std::uint64_t quietMinutes = kLeftoverQuietTicks / kTicksPerMinute;
  const struct {
    const wchar_t* name;
    std::int64_t minutesBeforeSave;  // by the folder's clock; negative: after it
    bool kept;
  } cases[] = {
      {L"~qv77-1.part", 0, true},                                                 // written just now
      {L"~qv77-2.part", 1, true},                                                 // a save stalled a minute
      {L"~qv4242-3.part", 1, true},                                               // another machine's, our id
      {L"~qv77-4.part", static_cast<std::int64_t>(quietMinutes) - 1, true},       // not yet quiet
      {L"mix.wav.qv77-5.part", 1, true},                                          // earlier version's form
      {L"~qv77-6.part", -60, true},                                               // stamped ahead of the folder
      {L"~qv77-7.part", static_cast<std::int64_t>(quietMinutes), false},          // quiet long enough
      {L"~qv4242-8.part", static_cast<std::int64_t>(quietMinutes) + 1, false},    // our own, from a crash
  };
  ScriptedFiles fs;
  layOut(fs);
  fs.clockMs = 1000;  // the folder's clock moves on a little before the save
  for (const auto& c : cases) {
    StoredFile partial{bytesOf("partial"), bytesOf("partial"), 0, 0};
    partial.writtenAt = fs.now() - static_cast<std::uint64_t>(c.minutesBeforeSave) * kTicksPerMinute;
    fs.files[kFolder + c.name] = partial;
  }
  ASSERT_EQ(runSave(fs), kSystemOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    EXPECT_EQ(fs.files.count(kFolder + c.name), c.kept ? 1u : 0u);
  }
  // Without the folder's time of the new file, nothing goes.
  ScriptedFiles blind;
  layOut(blind);
  blind.faultOp = Op::LastWriteTime;
  blind.faultAt = 1;
  blind.faultError = 1;
  ASSERT_EQ(runSave(blind), kSystemOk);
  EXPECT_EQ(blind.files.count(kFolder + L"~qv77-0.part"), 1u);
}

// A player's recording named like a leftover is the earlier file of a save over it: the
// sweep leaves it, so a save that then fails still leaves it whole.
TEST(SafeSave, ATargetNamedLikeALeftoverStaysUntilReplaced) {
  const std::vector<std::uint8_t> old = bytesOf("RIFF the earlier recording");
  for (const wchar_t* name : {L"~qv77-9.part", L"~qv4242-9.part"}) {
    for (const bool diskFills : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::string(name, name + std::wcslen(name)) << (diskFills ? ", disk full" : ""));
      ScriptedFiles fs;
      layOut(fs);
      const std::wstring target = kFolder + name;
      fs.files[target] = {old, old, 0, fs.now() - 60 * kTicksPerMinute};
      fs.watched = target;
      if (diskFills) {
        fs.faultOp = Op::Write;
        fs.faultAt = 1;
        fs.faultError = kDiskFull;
      }
      EXPECT_EQ(runSave(fs, target), diskFills ? kDiskFull : kSystemOk);
      ASSERT_EQ(fs.files.count(target), 1u);
      EXPECT_EQ(fs.files[target].durable, diskFills ? old : expectedFile());
      EXPECT_EQ(fs.files.count(kFolder + L"~qv77-0.part"), 0u) << "the true leftovers still go";
    }
  }
}

TEST(SafeSave, RenameRetriedWhileAFileIsHeld) {
  const std::vector<std::uint8_t> old = bytesOf("RIFF the earlier recording");
  for (int held = 0; held <= kRenameTries; ++held) {
    SCOPED_TRACE(held);
    ScriptedFiles fs;
    layOut(fs);
    fs.faultOp = Op::Move;
    fs.faultAt = 1;
    fs.failuresInARow = held;
    fs.faultError = kSystemSharingViolation;
    const SystemError result = runSave(fs);
    if (held < kRenameTries) {
      EXPECT_EQ(result, kSystemOk);
      EXPECT_EQ(fs.files[kTarget].cached, expectedFile());
      EXPECT_EQ(fs.sleptMs, held * kRenameRetryMs);
    } else {
      EXPECT_EQ(result, kSystemSharingViolation);
      EXPECT_EQ(fs.files[kTarget].cached, old);
      EXPECT_EQ(fs.sleptMs, (kRenameTries - 1) * kRenameRetryMs);
    }
    EXPECT_FALSE(ourTemporaryLeft(fs));
  }
}

TEST(SafeSave, TemporaryNameIsShortWhateverTheTarget) {
  const std::wstring longName(250, L'n');
  const std::wstring name = temporaryFileName(0xFFFFFFFFu, 99);
  EXPECT_LE(name.size(), 21u);
  std::uint32_t id = 0;
  ASSERT_TRUE(leftoverProcessId(name, longName + L".wav", &id));
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_FALSE(leftoverProcessId(L"~qv99999999999-1.part", L"", &id)) << "past 32 bits";
  EXPECT_TRUE(leftoverProcessId(L"MIX.WAV.QV7-2.PART", L"mix.wav", &id)) << "names compare without case";
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(folderOf(L"C:\\a\\b.wav"), L"C:\\a\\");
  EXPECT_EQ(nameOf(L"C:\\a\\b.wav"), L"b.wav");
}

}  // namespace
}  // namespace pace
