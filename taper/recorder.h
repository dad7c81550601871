#pragma once
// The capture loop: drains the capture stream into the WAV file (directly, or through the
// mix ring with the transmitted voice), keeps the file's length in step with the clock,
// refreshes the header and decides when the recording ends.

#include <cstdint>
#include <optional>
#include <vector>

#include "capture_source.h"
#include "mix_ring.h"
#include "seam.h"
#include "voice_block.h"
#include "wav_writer.h"

namespace taper {

constexpr std::uint64_t kHeaderRefreshMs = 5000;
// The recording ends once more than this has elapsed, and the file never runs past it: a
// wake after hours fills silence at most up to here.
constexpr double kLongestRecordingSeconds = 14400.0;
constexpr std::uint32_t kVoiceFinishPauseMs = 25;

// A stream opened again after its device went away and lost again this soon, this many
// times in a row, is a device that keeps failing: the recording ends rather than filling
// hours with silence. Only time since the opening counts, not packets: loopback delivers
// none while nothing plays, so a player who switches devices twice in a quiet moment
// records on.
constexpr double kQuickLossSeconds = 2.0;
constexpr int kQuickLossesEndingRecording = 3;

// Finishing brings the file to the clock; past this much (the ring's two seconds, the
// lag and a wake) something stalled, and the file ends short rather than late.
constexpr double kFinishReachSeconds = 3.0;

enum class StopReason {
  StopRequested,  // the stop file, or the game ended
  TimeLimit,
  SizeLimit,      // the data chunk holds all its size field can count
  WriteFailed,    // the file could not be written: the header counts what it holds
  DeviceLost,     // the device went away and could not be opened again
};

class Recorder {
 public:
  // voice is null when the voice track is off.
  Recorder(CaptureSource& source, RecorderClock& clock, WavWriter& writer, VoiceBlock* voice);

  // Before the capture starts: takes the clock's start and, with the voice track, creates
  // the mix ring and starts the voice session. False when the clock cannot be read; the
  // session is then not started.
  bool begin();
  // The capture would not start: the voice session ends and the header is rewritten.
  void abandon();
  // Runs cycles from now until the recording should end.
  StopReason run();
  // One cycle; false when the recording should end (stopReason() says why).
  bool cycle();
  // After the capture has stopped: last voice drain and flush, header rewritten.
  void finish();

  std::int64_t startTime100ns() const { return start100ns_; }
  StopReason stopReason() const { return stop_.value_or(StopReason::StopRequested); }
  std::uint64_t dueFrames();
  const MixRing* ring() const { return ring_ ? &*ring_ : nullptr; }

 private:
  void drainCapture(std::uint64_t due);
  void deviceLost(std::uint64_t due);
  void settlePending(const PacketTiming* after, std::uint64_t readAt);
  // Where the held packet would start were its stamp alone late.
  std::uint64_t heldFollowsAt() const;
  void put(const std::int16_t* stereo, std::uint32_t frames, const Placement& placed);
  void appendDirect(const std::int16_t* stereo, std::uint32_t frames, const Placement& placed);
  bool bringFileTo(std::uint64_t target, bool askForStop);
  void drainVoice();
  double elapsedSeconds();
  std::uint64_t framesAt(double seconds) const;

  CaptureSource& source_;
  RecorderClock& clock_;
  WavWriter& writer_;
  VoiceBlock* voice_;
  CaptureFormat format_;
  std::int64_t frequency_ = 1;
  std::int64_t startCounter_ = 0;
  // A failed read of the counter answers the last good one: the clock stands still.
  std::int64_t lastCounter_ = 0;
  bool counterFresh_ = true;  // the last read of the counter answered
  std::int64_t start100ns_ = 0;
  std::uint64_t lastRefreshMs_ = 0;
  std::uint64_t limitFrames_ = 0;
  std::optional<StopReason> stop_;
  std::vector<std::int16_t> converted_;
  std::optional<MixRing> ring_;
  std::optional<PacketPlacer> placer_;
  // The frames of the packet the placer holds back until the next one says where it goes.
  std::vector<std::int16_t> pendingStereo_;
  bool pendingSilent_ = false;
  // When the stream was last opened again (the clock's frames), and how many of the
  // streams opened since were lost again within kQuickLossSeconds, one after another.
  bool reopened_ = false;
  std::uint64_t reopenedDue_ = 0;
  int quickLosses_ = 0;
};

}  // namespace taper
