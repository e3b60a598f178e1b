// Spare scratch tables of a session.
#include "engine/cursor/spare_tables.h"

#include <memory>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/table/session.h"

namespace tovenmarsh::engine {

TSpareTables::TSpareTables(TDataSession& session) : session_(session) {}

TSpareTables::~TSpareTables() { Clear(); }

// Closes a kept table's cursor and returns the directory reference it held; an exception from the
// close is swallowed, so the cursor is still freed and the reference still given back.
void TSpareTables::Drop(TSpare& spare) {
  try {
    // A temporary table's caches go with it, unwritten.
    if (spare.Cursor != nullptr && spare.Cursor->IsOpen()) spare.Cursor->Close(!spare.Cursor->Temporary());
  } catch (...) {
    // A scratch table being thrown away: its failure changes nothing.
  }
  spare.Cursor.reset();
  if (spare.Directory != nullptr) session_.CloseDirectory(spare.Directory);
  spare.Directory = nullptr;
}

void TSpareTables::Keep(std::string key, TDataDirectory* directory, std::unique_ptr<TDataCursor> cursor) {
  // At kMostSpare (4) tables, the oldest one, at the front, is dropped before the new one is
  // appended at the back.
  if (spares_.size() >= kMostSpare) {
    Drop(spares_.front());
    spares_.erase(spares_.begin());
  }
  spares_.push_back(TSpare{std::move(key), directory, std::move(cursor)});
}

void TSpareTables::KeepRowBuffer(std::vector<uint8_t> rows) {
  // A buffer is kept only when its capacity is at most kMostKeptRowBytes and larger than the held
  // one's. For example, with 4096 held, 8192 replaces it, while 2 MiB is freed on return.
  if (rows.capacity() > kMostKeptRowBytes || rows.capacity() <= rows_.capacity()) return;
  rows.clear();
  rows_ = std::move(rows);
}

std::vector<uint8_t> TSpareTables::TakeRowBuffer() {
  std::vector<uint8_t> rows = std::move(rows_);
  // A moved-from vector is valid but unspecified, so rows_ is reset to a definitely empty one
  // before the next KeepRowBuffer compares capacities.
  rows_ = std::vector<uint8_t>();
  rows.clear();
  return rows;
}

std::unique_ptr<TDataCursor> TSpareTables::Take(const std::string& key, const TDataDirectory* directory) {
  // Searches from the back, newest first. A match needs both the same directory pointer and the
  // same key.
  for (auto it = spares_.end(); it != spares_.begin();) {
    --it;
    if (it->Directory != directory || it->Key != key) continue;
    std::unique_ptr<TDataCursor> cursor = std::move(it->Cursor);
    spares_.erase(it);
    return cursor;
  }
  return nullptr;
}

void TSpareTables::Clear() {
  // Newest first, as they were made.
  while (!spares_.empty()) {
    Drop(spares_.back());
    spares_.pop_back();
  }
}

TSpareTables& SpareTablesOf(TDataSession& session) {
  // The cast below relies on the session's attachment slot holding a TSpareTables whenever it is
  // set.
  std::unique_ptr<TSessionAttachment>& slot = session.Attachment();
  if (!slot) slot = std::make_unique<TSpareTables>(session);
  return static_cast<TSpareTables&>(*slot);
}

}  // namespace tovenmarsh::engine
