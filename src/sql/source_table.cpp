// Source tables: opening through the session, the record buffer of the join walk, and the
// filters a query installs on them.
#include <algorithm>
#include <cstring>

#include "engine/base/engine_strings.h"
#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/table/session.h"
#include "sql/data_query.h"
#include "sql/query_parts.h"
#include "sql/table_join.h"

namespace tovenmarsh::sql {

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

// The join links go first, then the cursor, and only then is the directory closed through its
// session. A directory with no session is the statement's own database (see Open) and is left
// open.
TSourceTable::~TSourceTable() {
  Joins.clear();
  Cursor.reset();
  if (Directory != nullptr && Directory->Session() != nullptr) {
    Directory->Session()->CloseDirectory(Directory);
  }
}

// Directory is set only once: to the statement's directory when that has no session, otherwise to
// a memory or path directory opened through the session. Each call builds a fresh cursor on it.
void TSourceTable::Open(void* passwordOwner, bool (*passwordCallback)(void*, int), bool writable,
                        bool deferOrder) {
  engine::TDataDirectory* database = Query->Statement->Directory();
  if (Directory == nullptr) {
    engine::TDataSession* session = database->Session();
    if (session == nullptr) {
      Directory = database;
    } else {
      Directory = InMemory ? session->OpenDirectory("MEMORY", "") : session->OpenDirectory("", Path);
    }
  }
  Cursor = std::make_unique<engine::TDataCursor>(Directory);
  Cursor->SetTableName(TableName);
  Cursor->SetReadOnly(!writable);
  Cursor->SetExclusive(false);
  Cursor->SetInMemory(InMemory);
  // With deferOrder the cursor is left off physical order, and OrderDeferred records that for
  // later steps. Any earlier key-range state is reset.
  Cursor->SetPhysicalOrder(!deferOrder);
  OrderDeferred = deferOrder;
  KeyRange = false;
  Cursor->SetSequentialScan(false);
  // The next statement on the table finds it parked instead of opening its files again.
  Cursor->SetKeepOpen(!InMemory);
  Cursor->SetPasswordCallback(passwordOwner, passwordCallback);
  // The password callback is held only while the cursor opens, and is cleared again whether Open
  // succeeds or throws.
  try {
    Cursor->Open();
  } catch (...) {
    Cursor->SetPasswordCallback(nullptr, nullptr);
    throw;
  }
  Cursor->SetPasswordCallback(nullptr, nullptr);
}

// This drops a key range whether pending or applied. It switches back to physical order, or
// cancels an active range when already on physical order.
void TSourceTable::UsePhysicalOrder() {
  KeyRange = false;
  rangePending_ = false;
  if (Cursor == nullptr || !Cursor->IsOpen()) return;
  if (Cursor->IndexNumber() != engine::kPhysicalOrder) Cursor->SetIndexNumber(engine::kPhysicalOrder);
  else if (Cursor->RangeActive()) Cursor->CancelRange();
}

// This looks for an ascending index whose first field is field. Autoincrement fields, calculated
// fields and fields wider than 8 bytes never qualify. Scanning starts at index 1 when there is no
// primary index. For example, with a primary index and two secondaries, indexes 0, 1 and 2 are
// tried in order.
bool TSourceTable::FindRangeIndex(uint16_t field) {
  engine::TDataCursor& cursor = *Cursor;
  const engine::FieldDesc& f = cursor.GetFieldDescByNumber(field);
  if (f.IsAutoInc() || f.Calculated || f.PhysicalSize > 8) return false;
  // The index found last serves again (a join aims the same range for every outer row).
  if (!KeyRange || rangeField_ != field) {
    rangeIndex_ = engine::kPhysicalOrder;
    rangeIndexPoint_ = false;
    const engine::TTableInfo info = cursor.GetTableInfo();
    const int indexes = cursor.GetIndexCount();
    for (int n = info.NoPrimaryIndex ? 1 : 0; n <= info.SecondaryIndexCount && n <= indexes; ++n) {
      const engine::IndexDesc d = cursor.GetIndexDesc(static_cast<uint8_t>(n));
      if (d.FieldCount < 1 || d.FieldNumbers[0] != f.FieldNumber || d.Descending || d.FieldDescending[0] != 0) continue;
      rangeIndex_ = static_cast<uint8_t>(n);
      // A point lookup needs a one-field index that is unique or primary (index 0). SetKeyPoint
      // depends on this flag.
      rangeIndexPoint_ = d.FieldCount == 1 && (d.Unique || n == 0);
      break;
    }
    rangeField_ = field;
  }
  return rangeIndex_ != engine::kPhysicalOrder;
}

bool TSourceTable::SetKeyRange(uint16_t field, const void* low, const void* high, bool deferred) {
  rangePending_ = false;
  if (!FindRangeIndex(field)) return false;
  AimRange(field, low, high, deferred);
  return true;
}

// FindRangeIndex must have succeeded first. In each bound record, byte Offset is set to 1 and the
// value follows it. For example, with Offset 4 and PhysicalSize 4, byte 4 becomes 1 and bytes 5 to
// 8 hold the bound.
void TSourceTable::AimRange(uint16_t field, const void* low, const void* high, bool deferred) {
  engine::TDataCursor& cursor = *Cursor;
  const engine::FieldDesc& f = cursor.GetFieldDescByNumber(field);
  // Records holding only the bounding field: the key is built from them as for a row.
  rangeFrom_.assign(cursor.GetRecordSize(), 0);
  rangeTo_.assign(cursor.GetRecordSize(), 0);
  rangeFrom_[f.Offset] = rangeTo_[f.Offset] = 1;
  std::memcpy(rangeFrom_.data() + f.Offset + 1, low, f.PhysicalSize);
  std::memcpy(rangeTo_.data() + f.Offset + 1, high, f.PhysicalSize);
  cursor.SetIndexNumber(rangeIndex_);
  KeyRange = true;
  // A deferred range is stored here and applied later by ApplyKeyRange or ReadRange.
  if (deferred) rangePending_ = true;
  else cursor.SetRange(false, rangeFrom_.data(), 1, rangeTo_.data(), 1);
}

// A point range is always deferred.
bool TSourceTable::SetKeyPoint(uint16_t field, const void* value) {
  rangePending_ = false;
  if (!FindRangeIndex(field) || !rangeIndexPoint_) return false;
  AimRange(field, value, value, true);
  return true;
}

void TSourceTable::ApplyKeyRange() {
  if (!rangePending_) return;
  rangePending_ = false;
  Cursor->SetRange(false, rangeFrom_.data(), 1, rangeTo_.data(), 1);
}

// When the index keys hold every needed field, the keys are read instead of the records. Otherwise
// a pending range is applied and read in one call, and a plain read is used when no range is
// pending.
bool TSourceTable::ReadRange(std::vector<uint32_t>& numbers, std::vector<uint8_t>& records) {
  if (NeededKnown && Cursor->KeysHoldFields(NeededFields)) {
    ApplyKeyRange();
    return Cursor->ReadAllKeysInRecordOrder(numbers, records);
  }
  if (!rangePending_) return Cursor->ReadAllInRecordOrder(numbers, records);
  rangePending_ = false;
  return Cursor->SetRangeAndReadAll(rangeFrom_.data(), rangeTo_.data(), 1, numbers, records);
}

// CollectRange reads ranges in bulk only when this size equals the cursor's record size. Without a
// cursor the buffer is empty.
void TSourceTable::AllocateRecordBuffer() {
  RecordBuffer.assign(Cursor != nullptr ? Cursor->GetRecordSize() : 0, 0);
}

// This returns 0 when there is no cursor or no field with that name. Field numbers start at 1.
int16_t TSourceTable::FieldNumberOf(const std::string& name) const {
  if (Cursor == nullptr) return 0;
  for (uint32_t i = 1; i <= Cursor->GetFieldCount(); ++i) {
    const engine::FieldDesc& f = Cursor->GetFieldDesc(i);
    // Names of another length never match: no call for them.
    if (f.Name.size() == name.size() && engine::SameText(f.Name, name)) return static_cast<int16_t>(f.FieldNumber);
  }
  return 0;
}

// Each join link forgets its filter handle before the links are cleared. The cursor's filters are
// dropped only when its list holds any. The walk flags are also reset.
void TSourceTable::DropFilters() {
  for (auto& join : Joins) join->Filter = nullptr;
  Joins.clear();
  Incoming = nullptr;
  if (Cursor != nullptr && Cursor->IsOpen()) {
    if (Cursor->HasFilterList() && Cursor->Filters().Count() > 0) Cursor->DropFilter(nullptr);
  }
  WhereFilters.clear();
  Matched = Padded = false;
}

}  // namespace tovenmarsh::sql
