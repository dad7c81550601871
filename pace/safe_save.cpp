#include "safe_save.h"

#include <cwctype>

namespace pace {
namespace {

constexpr int kTemporaryNameTries = 100;
constexpr const wchar_t* kTemporaryPrefix = L"~qv";
constexpr const wchar_t* kTemporarySuffix = L".part";

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<digits>-<digits>" exactly, the first number fitting 32 bits.
bool parseIdAndCount(const std::wstring& text, std::uint32_t* processId) {
  const std::size_t dash = text.find(L'-');
  if (dash == 0 || dash == std::wstring::npos || dash + 1 == text.size() || dash > 10) return false;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dash) continue;
    if (!std::iswdigit(text[i])) return false;
    if (i < dash) id = id * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  if (id > 0xFFFFFFFFu) return false;
  *processId = static_cast<std::uint32_t>(id);
  return true;
}

// Windows compares names without regard to case.
std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

}  // namespace

std::wstring temporaryFileName(std::uint32_t processId, int attempt) {
  return kTemporaryPrefix + std::to_wstring(processId) + L"-" + std::to_wstring(attempt) + kTemporarySuffix;
}

bool leftoverProcessId(const std::wstring& name, const std::wstring& targetName, std::uint32_t* processId) {
  const std::wstring folded = lower(name);
  if (!endsWith(folded, kTemporarySuffix)) return false;
  const std::size_t end = folded.size() - std::wstring(kTemporarySuffix).size();
  if (startsWith(folded, kTemporaryPrefix)) {
    const std::size_t start = std::wstring(kTemporaryPrefix).size();
    return parseIdAndCount(folded.substr(start, end - start), processId);
  }
  const std::wstring earlier = lower(targetName) + L".qv";
  if (!targetName.empty() && startsWith(folded, earlier) && end > earlier.size()) {
    return parseIdAndCount(folded.substr(earlier.size(), end - earlier.size()), processId);
  }
  return false;
}

std::wstring folderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring nameOf(const std::wstring& path) { return path.substr(folderOf(path).size()); }

SafeSave::~SafeSave() { discard(); }

SystemError SafeSave::fail(SystemError error) {
  // A call that failed without a code still failed.
  error_ = error != kSystemOk ? error : kSystemWriteFault;
  discard();
  return error_;
}

void SafeSave::discard() {
  if (open_) files_.close();
  open_ = false;
  if (!temporary_.empty()) files_.remove(temporary_);
  temporary_.clear();
}

void SafeSave::sweepLeftovers() {
  // The folder's "now": the time of the file just created there.
  std::uint64_t now = 0;
  if (!files_.lastWriteTime(temporary_, &now)) return;
  const std::wstring folder = folderOf(target_);
  const std::wstring targetName = nameOf(target_);
  const std::uint32_t self = files_.processId();
  std::vector<std::wstring> names = files_.list(folder, kTemporaryPrefix + std::wstring(L"*") + kTemporarySuffix);
  for (std::wstring& earlier : files_.list(folder, targetName + L".qv*" + kTemporarySuffix)) {
    names.push_back(std::move(earlier));
  }
  // A player's recording may be named like a leftover: it is the earlier file of this
  // save, kept whole until the new one replaces it.
  const std::wstring foldedTarget = lower(targetName);
  for (const std::wstring& name : names) {
    std::uint32_t owner = 0;
    if (folder + name == temporary_ || lower(name) == foldedTarget || !leftoverProcessId(name, targetName, &owner)) {
      continue;
    }
    // This process saves one file at a time, so a file of its own id is an earlier
    // save's (or a dead process's that had the same id). A file of a running process
    // may be its save in progress; that one also holds it open, so a delete would fail.
    if (owner != self && files_.processRunning(owner)) continue;
    // Another machine's save into a shared folder has an id that means nothing here,
    // and between its close and its rename nothing holds the file: only its quiet
    // tells a crashed save's file from a live one.
    std::uint64_t written = 0;
    if (!files_.lastWriteTime(folder + name, &written) || written > now || now - written < kLeftoverQuietTicks) {
      continue;
    }
    files_.remove(folder + name);
  }
}

SystemError SafeSave::begin(const std::wstring& target) {
  discard();
  error_ = kSystemOk;
  target_ = target;
  const std::wstring folder = folderOf(target_);
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    const std::wstring name = folder + temporaryFileName(files_.processId(), attempt);
    const SystemError error = files_.create(name);
    if (error == kSystemOk) {
      temporary_ = name;
      open_ = true;
      // Before any data: a crashed save's leftover may be what fills the disk.
      sweepLeftovers();
      return kSystemOk;
    }
    if (error != kSystemFileExists && error != kSystemAlreadyExists) return fail(error);
  }
  return fail(kSystemFileExists);
}

SystemError SafeSave::write(const void* bytes, std::size_t count) {
  if (!open_) return error_ != kSystemOk ? error_ : fail(kSystemWriteFault);
  const SystemError error = files_.write(bytes, count);
  return error == kSystemOk ? kSystemOk : fail(error);
}

SystemError SafeSave::commit() {
  if (!open_) return error_ != kSystemOk ? error_ : fail(kSystemWriteFault);
  // A file system that cannot flush (some network and virtual drives answer "not
  // supported") saves as before rather than never again.
  if (const SystemError error = files_.flush();
      error != kSystemOk && error != kSystemInvalidFunction && error != kSystemNotSupported) {
    return fail(error);
  }
  open_ = false;
  // Closing reports a write the system had deferred.
  if (const SystemError error = files_.close(); error != kSystemOk) return fail(error);
  // Attributes are a courtesy: a save does not fail for them.
  files_.copyAttributes(target_, temporary_);
  SystemError error = kSystemOk;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    if (attempt > 0) files_.sleepMs(kRenameRetryMs);
    error = files_.move(temporary_, target_);
    if (error == kSystemOk) {
      temporary_.clear();
      return kSystemOk;
    }
    // A held file shows as one of these; a read-only target as the first, which then
    // costs the retries and fails all the same.
    if (error != kSystemSharingViolation && error != kSystemLockViolation && error != kSystemAccessDenied) break;
  }
  return fail(error);
}

}  // namespace pace
