/*
 * Finds and stores stream records by handle, the slot index plus one, so zero, negative or
 * too-large handles and freed slots find nothing.
 */
#include "stream_table.h"

namespace pace {

StreamRecord* StreamTable::find(int handle) {
  if (handle < 1 || static_cast<std::size_t>(handle) > records_.size()) return nullptr;
  StreamRecord& record = records_[static_cast<std::size_t>(handle) - 1];
  return record.inUse ? &record : nullptr;
}

int StreamTable::insert(const StreamRecord& record) {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i].inUse) {
      records_[i] = record;
      records_[i].inUse = true;
      return static_cast<int>(i + 1);
    }
  }
  // No free slot: the table grows by one, and its new size is the new record's handle.
  records_.push_back(record);
  records_.back().inUse = true;
  return static_cast<int>(records_.size());
}

}  // namespace pace
