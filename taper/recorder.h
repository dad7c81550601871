#pragma once
// The capture loop: drains the capture stream into the WAV file (directly, or through the
// mix ring with the transmitted voice), keeps the file's length in step with the clock,
// refreshes the header and decides when the recording ends.

#include <cstdint>
#include <optional>
#include <vector>

#include "capture_source.h"
#include "mix_ring.h"
#include "voice_block.h"
#include "wav_writer.h"

namespace taper {

constexpr std::uint64_t kHeaderRefreshMs = 5000;
constexpr double kLongestRecordingSeconds = 14400.0;
constexpr std::uint32_t kVoiceFinishPauseMs = 25;

enum class StopReason { StopRequested, TimeLimit };

class Recorder {
 public:
  // voice is null when the voice track is off.
  Recorder(CaptureSource& source, RecorderClock& clock, WavWriter& writer, VoiceBlock* voice);

  // Before the capture starts: takes the clock's start and, with the voice track, creates
  // the mix ring and starts the voice session.
  void begin();
  // The capture would not start: the voice session ends and the header is rewritten.
  void abandon();
  // Runs cycles from now until the recording should end.
  StopReason run();
  // One cycle; false when the recording should end.
  bool cycle();
  // After the capture has stopped: last voice drain and flush, header rewritten.
  void finish();

  std::int64_t startTime100ns() const { return start100ns_; }
  std::uint64_t dueFrames();
  const MixRing* ring() const { return ring_ ? &*ring_ : nullptr; }

 private:
  void drainCapture();
  void appendDirect(const std::int16_t* stereo, const CapturePacket& packet);
  void drainVoice();
  double elapsedSeconds();

  CaptureSource& source_;
  RecorderClock& clock_;
  WavWriter& writer_;
  VoiceBlock* voice_;
  CaptureFormat format_;
  std::int64_t frequency_ = 1;
  std::int64_t startCounter_ = 0;
  std::int64_t start100ns_ = 0;
  std::uint64_t lastRefreshMs_ = 0;
  bool timeLimitReached_ = false;
  std::vector<std::int16_t> converted_;
  std::optional<MixRing> ring_;
  CaptureSeams directSeams_;
};

}  // namespace taper
