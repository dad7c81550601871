#pragma once
// The whole recording, from the accepted command line to the exit code, against the
// system it runs on. The program puts COM, WASAPI and Win32 behind RecorderSystem; tests
// put a scripted world there that can fail or stall any of its calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture_source.h"
#include "command_line.h"
#include "voice_block.h"
#include "wav_writer.h"

namespace taper {

// A capture stream opened for the mode and not yet started.
class CaptureStream : public CaptureSource {
 public:
  virtual bool start() = 0;
  virtual void stop() = 0;
};

enum class Deletion {
  Deleted,
  Absent,
  Directory,  // a directory is there: it ends a recording, but is the game's to remove
  Refused,    // something holds the file, or the call failed
};

class RecorderSystem {
 public:
  virtual ~RecorderSystem() = default;
  // Enters COM's multithreaded apartment; false when the sound system would not start.
  virtual bool enterSoundSystem() = 0;
  // The game is the recorder's parent: its process id, 0 when it cannot be found. From
  // then on the clock's stop test also asks whether the game has ended.
  virtual std::uint32_t findGame() = 0;
  // The game's voice block, checked; null when it cannot be opened. The system owns it.
  virtual VoiceBlock* openVoiceBlock(std::uint32_t gameId) = 0;
  // Opens the capture for the mode; null on success, otherwise the failure to report.
  virtual const Failure* openCapture(bool gameMode, std::uint32_t gameId, std::unique_ptr<CaptureStream>& stream) = 0;
  // Creates or truncates the recording file, empty; null when it cannot be made.
  // Destroying the sink closes the file.
  virtual std::unique_ptr<WavSink> createFile(const std::wstring& path) = 0;
  // Creates or truncates path and writes bytes; false when not all of them reached it.
  virtual bool writeWholeFile(const std::wstring& path, std::string_view bytes) = 0;
  // Moves from to to, replacing what is there, with write-through.
  virtual bool replaceFile(const std::wstring& from, const std::wstring& to) = 0;
  virtual Deletion deleteFile(const std::wstring& path) = 0;
  // The performance counter, the tick count, sleeps, and the stop test (the stop file,
  // the game's end).
  virtual RecorderClock& clock() = 0;
};

// Returns the exit code; never throws.
int runRecording(const Arguments& arguments, RecorderSystem& system);

}  // namespace taper
