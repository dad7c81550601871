#pragma once
// The table of live tempo streams. Handles are index + 1; freed records are reused,
// lowest index first, and the table only grows until it is cleared.

#include <cstdint>
#include <vector>

namespace pace {

struct StreamRecord {
  std::uint32_t tempoStream = 0;
  std::uint32_t sourceStream = 0;
  bool inUse = false;
  // Private copy of a memory sound, owned here and released with std::free. A raw
  // pointer on purpose: when the library is unloaded without ht_shutdown the copies are
  // forgotten, never freed, because BASS may still be playing from them.
  void* memoryCopy = nullptr;
};

class StreamTable {
public:
  // The live record of a handle, or null when the handle is invalid.
  StreamRecord* find(int handle);
  // Stores the record in the first free slot (or a new one) and returns its handle.
  int insert(const StreamRecord& record);
  std::vector<StreamRecord>& records() { return records_; }
  void clear() { records_.clear(); }
  // Drops every record without releasing anything (see StreamRecord::memoryCopy).
  void forget() { std::vector<StreamRecord>().swap(records_); }

private:
  std::vector<StreamRecord> records_;
};

}  // namespace pace
