// The whole recording, from the command line to the exit code, in a scripted world whose
// every call can fail or stall: each kind of call in turn misbehaves at its Nth use, for
// N = 1, 2, ... until a run goes by without reaching it.

#include "recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "recorder.h"

namespace taper {
namespace {

enum class Call {
  SoundSystem,
  FindGame,
  OpenVoice,
  OpenCapture,
  StartCapture,
  Reopen,
  Wait,
  PacketRead,
  CreateFile,
  Write,
  HeaderRewrite,
  WholeFile,
  Replace,
  Delete,
  CounterFrequency,
  CounterNow,
  TickMs,
  Sleep,
  StopFileCheck,
  GameCheck,
};
constexpr Call kAllCalls[] = {Call::SoundSystem, Call::FindGame,         Call::OpenVoice,  Call::OpenCapture,
                              Call::StartCapture, Call::Reopen, Call::Wait,            Call::PacketRead, Call::CreateFile,
                              Call::Write,        Call::HeaderRewrite,   Call::WholeFile,  Call::Replace,
                              Call::Delete,       Call::CounterFrequency, Call::CounterNow, Call::TickMs,
                              Call::Sleep,        Call::StopFileCheck,   Call::GameCheck};
const char* nameOf(Call call) {
  static const char* const names[] = {"SoundSystem", "FindGame",     "OpenVoice", "OpenCapture",      "StartCapture",
                                      "Reopen", "Wait",        "PacketRead",   "CreateFile", "Write",           "HeaderRewrite",
                                      "WholeFile",   "Replace",      "Delete",    "CounterFrequency", "CounterNow",
                                      "TickMs",      "Sleep",        "StopFileCheck", "GameCheck"};
  return names[static_cast<int>(call)];
}

enum class Misbehaviour { Fail, Stall, Throw };

struct Fault {
  Call call;
  int n;  // 1-based: the Nth call of its kind
  Misbehaviour how;
};

constexpr std::uint32_t kRate = 8000;
constexpr std::uint32_t kPacketFrames = kRate / 100;
constexpr std::int16_t kSound = 9;
constexpr std::uint32_t kGameId = 4242;
constexpr std::int64_t kTicksPerMs = 10000;  // the counter runs at 10 MHz: 100-ns units
constexpr double kStallMs = 5000;
// How long after the stop file (or the game's end) the recorder may take to end when
// nothing stalls: a cycle, the voice's finishing pause, a refused delete tried again.
constexpr double kEndBoundMs = 100;

const std::wstring kOutput = L"out.wav";
const std::wstring kStop = L"stop.txt";

class World;

class WorldClock : public RecorderClock {
 public:
  explicit WorldClock(World& world) : world_(world) {}
  std::optional<std::int64_t> counterFrequency() override;
  std::optional<std::int64_t> counterNow() override;
  std::uint64_t tickMs() override;
  void sleepMs(std::uint32_t ms) override;
  bool stopRequested() override;

 private:
  World& world_;
};

// A device delivering 10-ms packets of kSound, stamped at their first frame and numbered,
// every seventh stamp 3 ms late (a late interrupt: the recorder holds that packet until the
// next says where it goes, whatever call fails meanwhile); its buffer holds 200 ms, so a
// reader that stalls longer loses the oldest and is told so.
// When asked, the device goes away once; a stream opened again numbers from 0.
class WorldStream : public CaptureStream {
 public:
  WorldStream(World& world, std::int64_t loseAt) : world_(world), loseAt_(loseAt) {
    bytes_.assign(kPacketFrames * 2, kSound);
  }
  CaptureFormat format() const override { return {kRate, 2, SampleKind::Int16}; }
  bool start() override;
  void stop() override { started_ = false; }
  void wait() override;
  SourceCall nextPacketSize(std::uint32_t& frames) override;
  SourceCall getBuffer(CapturePacket& packet) override;
  void releaseBuffer(std::uint32_t frames) override;
  bool reopen() override;

 private:
  struct Packet {
    std::uint64_t stamp, position;
    std::uint32_t flags;
  };
  World& world_;
  std::int64_t loseAt_;
  bool started_ = false;
  std::int64_t nextFrameAt_ = 0;  // the counter when the next undelivered packet began
  std::uint64_t position_ = 0;
  std::deque<Packet> ready_;
  std::vector<std::int16_t> bytes_;
};

class World : public RecorderSystem {
 public:
  World(Fault fault, double stopAtMs, double gameEndsAtMs, double deviceLostAtMs)
      : fault_(fault),
        stopAt_(at(stopAtMs)),
        gameEndsAt_(at(gameEndsAtMs)),
        deviceLostAt_(at(deviceLostAtMs)),
        clock_(*this) {
    files[errorPath()] = "old error";
    files[kOutput + L".ok"] = "old marker";
  }

  static std::wstring errorPath() { return kOutput + L".err"; }
  static std::int64_t at(double ms) { return ms < 0 ? -1 : kStart + static_cast<std::int64_t>(ms * kTicksPerMs); }
  double nowMs() const { return static_cast<double>(now - kStart) / kTicksPerMs; }

  // Every call passes here: the game acts on time, and the fault strikes at the Nth call
  // of its kind. A stall is time passing inside the call; true means the call fails.
  bool strikes(Call call) {
    gameActs();
    if (call != fault_.call || ++calls_ != fault_.n) return false;
    struck = true;
    if (fault_.how == Misbehaviour::Fail) return true;
    if (fault_.how == Misbehaviour::Throw) throw std::runtime_error("scripted failure");
    now += static_cast<std::int64_t>(kStallMs * kTicksPerMs);
    gameActs();
    return false;
  }
  void gameActs() {
    if (stopAt_ >= 0 && !stopWritten && now >= stopAt_) {
      files[kStop] = "stop";
      stopWritten = true;
    }
    if (gameEndsAt_ >= 0 && now >= gameEndsAt_) gameEnded = true;
  }

  bool enterSoundSystem() override { return !strikes(Call::SoundSystem); }
  std::uint32_t findGame() override {
    if (strikes(Call::FindGame)) return 0;
    watchingGame = true;
    return kGameId;
  }
  VoiceBlock* openVoiceBlock(std::uint32_t gameId) override {
    if (strikes(Call::OpenVoice) || gameId != kGameId) return nullptr;
    voiceMemory_.assign(kVoiceBlockBytes / 8, 0);
    const std::uint32_t magic = kVoiceMagic;
    std::memcpy(voiceMemory_.data(), &magic, 4);
    voice_.emplace(voiceMemory_.data());
    return &*voice_;
  }
  const Failure* openCapture(bool gameMode, std::uint32_t gameId, std::unique_ptr<CaptureStream>& stream) override {
    if (strikes(Call::OpenCapture)) return gameMode ? &kGameOnlyUnavailable : &kEverythingFailed;
    if (gameMode && gameId == 0) return &kGameNotFound;
    stream = std::make_unique<WorldStream>(*this, deviceLostAt_);
    return nullptr;
  }
  std::unique_ptr<WavSink> createFile(const std::wstring& path) override;
  bool writeWholeFile(const std::wstring& path, std::string_view bytes) override {
    wholeFileWrites.push_back(path);
    if (strikes(Call::WholeFile)) return false;
    files[path] = std::string(bytes);
    return true;
  }
  bool replaceFile(const std::wstring& from, const std::wstring& to) override {
    if (strikes(Call::Replace) || !files.count(from)) return false;
    files[to] = files[from];
    files.erase(from);
    return true;
  }
  Deletion deleteFile(const std::wstring& path) override {
    if (strikes(Call::Delete)) return Deletion::Refused;
    return files.erase(path) ? Deletion::Deleted : Deletion::Absent;
  }
  RecorderClock& clock() override { return clock_; }

  static constexpr std::int64_t kStart = 7'000'000'000;
  std::int64_t now = kStart;
  std::map<std::wstring, std::string> files;
  std::vector<std::wstring> wholeFileWrites;
  bool struck = false;
  bool stopWritten = false;
  bool gameEnded = false;
  bool watchingGame = false;
  double startedAtMs = -1;
  double counterReadAtMs = -1;  // the first reading: where the file's timeline begins
  std::uint64_t delivered = 0;  // frames of sound the device handed over

 private:
  Fault fault_;
  int calls_ = 0;
  std::int64_t stopAt_;
  std::int64_t gameEndsAt_;
  std::int64_t deviceLostAt_;
  WorldClock clock_;
  std::vector<std::uint64_t> voiceMemory_;
  std::optional<VoiceBlock> voice_;
};

class WorldFile : public WavSink {
 public:
  WorldFile(World& world, std::wstring path) : world_(world), path_(std::move(path)) {}
  std::size_t append(const void* bytes, std::size_t size) override {
    if (world_.strikes(Call::Write)) return 0;  // the disk is full: nothing of this write
    world_.files[path_].append(static_cast<const char*>(bytes), size);
    return size;
  }
  bool rewriteHeader(const std::uint8_t* header, std::size_t size) override {
    std::string& file = world_.files[path_];
    if (world_.strikes(Call::HeaderRewrite) || file.size() < size) return false;
    std::memcpy(file.data(), header, size);
    return true;
  }

 private:
  World& world_;
  std::wstring path_;
};

std::unique_ptr<WavSink> World::createFile(const std::wstring& path) {
  if (strikes(Call::CreateFile)) return nullptr;
  files[path].clear();
  return std::make_unique<WorldFile>(*this, path);
}

std::optional<std::int64_t> WorldClock::counterFrequency() {
  if (world_.strikes(Call::CounterFrequency)) return std::nullopt;
  return 1000 * kTicksPerMs;
}
std::optional<std::int64_t> WorldClock::counterNow() {
  if (world_.strikes(Call::CounterNow)) return std::nullopt;
  if (world_.counterReadAtMs < 0) world_.counterReadAtMs = world_.nowMs();
  return world_.now;
}
std::uint64_t WorldClock::tickMs() {
  // The tick count cannot fail; misbehaving, it jumps back.
  if (world_.strikes(Call::TickMs)) return 0;
  return 123456 + static_cast<std::uint64_t>(world_.now / kTicksPerMs);
}
void WorldClock::sleepMs(std::uint32_t ms) {
  world_.strikes(Call::Sleep);
  world_.now += ms * kTicksPerMs;
}
bool WorldClock::stopRequested() {
  // A failing check sees nothing at the stop path, or the game still running.
  if (!world_.strikes(Call::StopFileCheck) && world_.files.count(kStop)) return true;
  return world_.watchingGame && !world_.strikes(Call::GameCheck) && world_.gameEnded;
}

bool WorldStream::start() {
  if (world_.strikes(Call::StartCapture)) return false;
  started_ = true;
  nextFrameAt_ = world_.now;
  world_.startedAtMs = world_.nowMs();
  return true;
}

void WorldStream::wait() {
  // A failed wait returns at once.
  if (!world_.strikes(Call::Wait)) world_.now += 10 * kTicksPerMs;
  if (!started_) return;
  std::uint32_t flags = 0;
  for (;;) {
    // The late interrupt delivers its packet late too.
    const std::int64_t late = position_ / kPacketFrames % 7 == 6 ? 3 * kTicksPerMs : 0;
    if (nextFrameAt_ + 10 * kTicksPerMs + late > world_.now) break;
    if (world_.now - nextFrameAt_ > 200 * kTicksPerMs) {
      flags = kDataDiscontinuityFlag;  // the buffer overflowed: this packet is lost
    } else {
      ready_.push_back({static_cast<std::uint64_t>(nextFrameAt_ + late), position_, flags});
      flags = 0;
    }
    nextFrameAt_ += 10 * kTicksPerMs;
    position_ += kPacketFrames;
  }
}

SourceCall WorldStream::nextPacketSize(std::uint32_t& frames) {
  if (world_.strikes(Call::PacketRead)) return SourceCall::Failed;
  if (loseAt_ >= 0 && world_.now >= loseAt_) {
    loseAt_ = -1;
    ready_.clear();
    return SourceCall::DeviceLost;
  }
  frames = ready_.empty() ? 0 : kPacketFrames;
  return SourceCall::Ok;
}

SourceCall WorldStream::getBuffer(CapturePacket& packet) {
  if (world_.strikes(Call::PacketRead)) return SourceCall::Failed;
  const Packet& p = ready_.front();
  packet.data = bytes_.data();
  packet.frames = kPacketFrames;
  packet.flags = p.flags;
  packet.devicePosition = p.position;
  packet.counterPosition = p.stamp;
  return SourceCall::Ok;
}

void WorldStream::releaseBuffer(std::uint32_t frames) {
  ready_.pop_front();
  world_.delivered += frames;
}

bool WorldStream::reopen() {
  if (world_.strikes(Call::Reopen)) return false;
  nextFrameAt_ = world_.now;
  position_ = 0;
  return true;
}

struct Scenario {
  const char* name;
  bool gameMode;
  bool voice;
  double stopAtMs;      // when the game writes the stop file; -1 never
  double gameEndsAtMs;  // when the game ends; -1 never
  double deviceLostAtMs = -1;
};

// What the game must be told when this call fails, or null when the recording goes on.
const Failure* failureOf(const Scenario& s, const Fault& f) {
  switch (f.call) {
    case Call::SoundSystem:
      return &kSoundSystemFailed;
    case Call::FindGame:
      return s.voice ? &kVoiceUnavailable : s.gameMode ? &kGameNotFound : nullptr;
    case Call::OpenVoice:
      return &kVoiceUnavailable;
    case Call::OpenCapture:
      return s.gameMode ? &kGameOnlyUnavailable : &kEverythingFailed;
    case Call::StartCapture:
    case Call::CounterFrequency:
      return &kRecordingNotStarted;
    case Call::CounterNow:
      return f.n == 1 ? &kRecordingNotStarted : nullptr;  // the start's reading
    case Call::CreateFile:
      return &kFileNotMade;
    case Call::Write:
      return f.n == 1 ? &kFileNotMade : &kFileNotWritten;  // the first write is the header's
    case Call::HeaderRewrite:
      return &kFileNotWritten;
    case Call::Reopen:
      return &kDeviceLost;
    default:
      return nullptr;
  }
}

std::uint32_t u32(const std::string& file, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, file.data() + offset, 4);
  return v;
}

void runScenario(const Scenario& s, Call call, Misbehaviour how) {
  Arguments arguments{s.gameMode, kOutput, kStop, s.voice};
  const double endAt = s.stopAtMs >= 0 ? s.stopAtMs : s.gameEndsAtMs;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << s.name << ", " << nameOf(call) << " call " << n
                                      << (how == Misbehaviour::Fail    ? " fails"
                                          : how == Misbehaviour::Stall ? " stalls"
                                                                       : " throws"));
    const Fault fault{call, n, how};
    World w(fault, s.stopAtMs, s.gameEndsAtMs, s.deviceLostAtMs);
    const int exit = runRecording(arguments, w);
    if (!w.struck) {
      EXPECT_EQ(exit, kExitFinished);
      return;
    }
    const bool stalled = how == Misbehaviour::Stall;
    // Whatever throws is an unexpected failure: said as such, in the words of the moment.
    const Failure* failure = how == Misbehaviour::Throw ? (w.startedAtMs < 0 ? &kRecordingNotStarted : &kRecordingBroke)
                             : stalled                  ? nullptr
                                                        : failureOf(s, fault);

    // Never hung: the end comes within the bound after the stop, plus the stall.
    EXPECT_LE(w.nowMs(), endAt + (stalled ? kStallMs : 0) + kEndBoundMs);
    // The game is never left waiting on its stop file, nor shown a stale answer.
    EXPECT_FALSE(w.files.count(kStop)) << "the stop file is left";
    EXPECT_NE(w.files[kOutput + L".ok"], "old marker");

    // The failure reaches the game in the recorder's words, and only a failure.
    if (failure) {
      ASSERT_EQ(exit, failure->exitCode);
      EXPECT_EQ(w.files[World::errorPath()], failure->message);
    } else {
      ASSERT_EQ(exit, kExitFinished) << w.files[World::errorPath()];
      EXPECT_FALSE(w.files.count(World::errorPath())) << w.files[World::errorPath()];
      EXPECT_GE(w.nowMs(), endAt) << "ended early, as if finished";
    }

    // Nothing written is lost: the header counts exactly the frames the file holds, and
    // a reader sees a canonical 16-bit stereo file at the capture's rate.
    if (!w.files.count(kOutput) || w.files[kOutput].empty()) {
      EXPECT_TRUE(failure && w.startedAtMs < 0) << "no file, yet the recording started";
      continue;
    }
    const std::string& wav = w.files[kOutput];
    ASSERT_GE(wav.size(), kWavHeaderBytes);
    const std::uint64_t frames = (wav.size() - kWavHeaderBytes) / kBytesPerFrame;
    EXPECT_EQ(wav.size(), kWavHeaderBytes + frames * kBytesPerFrame) << "a partial frame";
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(wav.compare(8, 8, "WAVEfmt "), 0);
    EXPECT_EQ(wav.compare(36, 4, "data"), 0);
    EXPECT_EQ(u32(wav, 24), kRate);
    if (call == Call::HeaderRewrite && !stalled) {
      EXPECT_LE(u32(wav, 40), frames * kBytesPerFrame) << "the header counts frames the file lacks";
    } else {
      EXPECT_EQ(u32(wav, 40), frames * kBytesPerFrame);
      EXPECT_EQ(u32(wav, 4), frames * kBytesPerFrame + 36);
    }
    std::uint64_t sound = 0;
    std::uint64_t firstSound = frames, lastSound = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
      std::int16_t left;
      std::memcpy(&left, wav.data() + kWavHeaderBytes + f * kBytesPerFrame, 2);
      if (left != kSound) continue;
      ++sound;
      firstSound = std::min(firstSound, f);
      lastSound = f;
    }
    // The device plays on without a break, whichever of its stamps came late: the sound
    // it delivered, and all of it, lies without a hole between.
    if (exit == kExitFinished && !stalled && s.deviceLostAtMs < 0 && sound) {
      EXPECT_EQ(lastSound + 1 - firstSound, sound) << "a hole in continuous sound";
    }
    if (exit == kExitFinished) {
      // A stall may end while the stop file is already there: the packet in which the
      // recorder sees it, sound from after the stop, is not kept.
      EXPECT_GE(sound + (stalled ? kPacketFrames : 0), w.delivered) << "sound the device delivered is missing";
      EXPECT_LE(sound, w.delivered);
      // The file follows the clock from the start to the stop.
      EXPECT_GE(frames / double(kRate) * 1000, endAt - w.counterReadAtMs - 50);
      EXPECT_LE(frames / double(kRate) * 1000, w.nowMs() - w.counterReadAtMs + 50);
      if (call != Call::WholeFile && call != Call::Replace) {
        EXPECT_EQ(w.files[kOutput + L".ok"], s.voice ? "voice-v1" : "playback-v1");
      }
    } else {
      EXPECT_LE(sound, w.delivered);
    }
  }
}

const Scenario kScenarios[] = {
    {"everything mode, stopped by the stop file", false, false, 600, -1},
    {"game mode with the voice track, stopped by the stop file", true, true, 600, -1},
    {"everything mode, ended by the game's exit", false, false, -1, 600},
    {"everything mode, the device lost and opened again", false, false, 600, -1, 300},
};

TEST(RecordingFaults, EachCallFailingAtItsNthUse) {
  for (const Scenario& s : kScenarios)
    for (Call call : kAllCalls) {
      // Without the game's id its end cannot be seen: that recording runs to the limit.
      if (s.stopAtMs < 0 && call == Call::FindGame) continue;
      runScenario(s, call, Misbehaviour::Fail);
    }
}

TEST(RecordingFaults, EachCallThrowingAtItsNthUse) {
  for (const Scenario& s : kScenarios)
    for (Call call : kAllCalls) runScenario(s, call, Misbehaviour::Throw);
}

TEST(RecordingFaults, EachCallStallingAtItsNthUse) {
  for (const Scenario& s : kScenarios)
    for (Call call : kAllCalls) runScenario(s, call, Misbehaviour::Stall);
}

}  // namespace
}  // namespace taper
