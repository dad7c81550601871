#pragma once
// How a mix reaches its file without ever costing the player the earlier recording of
// that name. The new file is written under a short temporary name in the target's folder,
// flushed to the disk, given the earlier file's attributes and only then renamed over the
// target. NTFS journals the rename but not the data: without the flush a power cut soon
// after a save could leave the rename done and the new file's data not yet written, the
// earlier file gone and the new one partly zeros. After it, a power cut or a system crash
// at any moment leaves the earlier file or the new one, whole (a disk that ignores flush
// requests aside). The OS calls sit behind SaveFiles so that tests can fail or stall each.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pace {

// 0, or the system's error code (a Windows error code on Windows).
using SystemError = std::uint32_t;

// Windows error codes the save decides on.
inline constexpr SystemError kSystemOk = 0;
inline constexpr SystemError kSystemInvalidFunction = 1;
inline constexpr SystemError kSystemAccessDenied = 5;
inline constexpr SystemError kSystemWriteFault = 29;
inline constexpr SystemError kSystemSharingViolation = 32;
inline constexpr SystemError kSystemLockViolation = 33;
inline constexpr SystemError kSystemNotSupported = 50;
inline constexpr SystemError kSystemFileExists = 80;
inline constexpr SystemError kSystemAlreadyExists = 183;

// The rename is tried this often, this far apart, while the target or the temporary file
// is held by another program (a virus scanner or an indexer looks at a new file for tens
// of milliseconds): at most about a quarter of a second of waiting on the game's thread.
inline constexpr int kRenameTries = 6;
inline constexpr int kRenameRetryMs = 50;

// A leftover is removed only once nothing has written to it for this long. A save writes
// continuously and renames within milliseconds of its last write, so a quiet file is no
// live save's; on a network folder another machine's save may own a name whose process
// id runs nowhere here. Timed by the folder's own clock (see SafeSave::begin).
inline constexpr std::uint64_t kLeftoverQuietTicks = 15ull * 60 * 10000000;  // 15 minutes in 100 ns

// The OS as a save uses it, on one file at a time. Paths are whole (the target's folder
// joined with a name by SafeSave).
class SaveFiles {
public:
  virtual ~SaveFiles() = default;
  virtual std::uint32_t processId() = 0;
  // False only when no process of that id runs on this machine.
  virtual bool processRunning(std::uint32_t processId) = 0;
  // The names (without folder) in the folder that match a pattern with one '*'.
  virtual std::vector<std::wstring> list(const std::wstring& folder, const std::wstring& pattern) = 0;
  virtual SystemError remove(const std::wstring& path) = 0;
  // When the file was last written, in 100 ns ticks by the clock of the file system that
  // holds it (a file server's for a network folder); false when that cannot be read.
  virtual bool lastWriteTime(const std::wstring& path, std::uint64_t* ticks) = 0;
  // Creates a new file (failing when the name exists) and keeps it open for writing.
  virtual SystemError create(const std::wstring& path) = 0;
  virtual SystemError write(const void* bytes, std::size_t count) = 0;
  // Asks the system and the disk to put everything written on the medium.
  virtual SystemError flush() = 0;
  virtual SystemError close() = 0;
  // Hidden, system, archive and not-indexed are carried over; a missing `from` is no error.
  virtual SystemError copyAttributes(const std::wstring& from, const std::wstring& to) = 0;
  // Renames `from` to `to`, replacing a file of that name in one step.
  virtual SystemError move(const std::wstring& from, const std::wstring& to) = 0;
  virtual void sleepMs(int ms) = 0;
};

// "~qv<process id>-<n>.part": at most 21 characters, whatever the target's name, so a
// target near the path or name length limits still gets a temporary file beside it.
std::wstring temporaryFileName(std::uint32_t processId, int attempt);

// The process id in a name of a temporary file of ours (the form above, or the
// "<target name>.qv<id>-<n>.part" of earlier versions for that target), or nothing.
bool leftoverProcessId(const std::wstring& name, const std::wstring& targetName, std::uint32_t* processId);

// The folder part of a path with its trailing separator, and the name after it.
std::wstring folderOf(const std::wstring& path);
std::wstring nameOf(const std::wstring& path);

class SafeSave {
public:
  explicit SafeSave(SaveFiles& files) : files_(files) {}
  SafeSave(const SafeSave&) = delete;
  SafeSave& operator=(const SafeSave&) = delete;
  // Without a successful commit the temporary file goes and the target stays as it was.
  ~SafeSave();

  // Creates the temporary file, then removes what crashed saves into this folder left:
  // never a file of a process that still runs here, nor one written less than
  // kLeftoverQuietTicks before the new file (whose time is the folder's clock, so the
  // two times compare even when this machine's clock and a file server's disagree).
  SystemError begin(const std::wstring& target);
  SystemError write(const void* bytes, std::size_t count);
  // Flush, close, attributes, rename (retried while another program holds a file).
  SystemError commit();
  // The error of the step that failed, 0 while none has.
  SystemError error() const { return error_; }

private:
  void sweepLeftovers();
  SystemError fail(SystemError error);
  void discard();

  SaveFiles& files_;
  std::wstring target_;
  std::wstring temporary_;
  bool open_ = false;
  SystemError error_ = kSystemOk;
};

}  // namespace pace
