// The canned result of a SELECT: the result table's cursor and field list.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/base/engine_strings.h"
#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/table/session.h"
#include "engine/cursor/spare_tables.h"
#include "sql/data_query.h"
#include "sql/select_exec.h"

namespace tovenmarsh::sql {

namespace {

size_t FileNameStart(const std::string& name) {
  const size_t slash = name.find_last_of("\\/:");
  return slash == std::string::npos ? 0 : slash + 1;
}

// The key is compared within this process only: numbers go in as their bytes, texts with their
// length first, so that no two shapes give one key. It is made for every statement: a few
// appends per field, not one per number.
void AddKeyBytes(std::string& key, const void* bytes, size_t size) {
  key.append(static_cast<const char*>(bytes), size);
}

void AddKeyText(std::string& key, const std::string& text) {
  const uint64_t size = text.size();
  AddKeyBytes(key, &size, sizeof size);
  key += text;
}

// Everything that shapes a result table: equal keys make equal tables.
std::string SpareKey(const std::vector<engine::FieldDesc>& fields, const engine::TTableAttributes& a) {
  std::string key;
  key.reserve(128 * fields.size() + 64);
  for (const auto& f : fields) {
    const int64_t numbers[] = {int64_t{f.FieldNumber}, int64_t{f.FieldType}, int64_t{f.SubType}, int64_t{f.Size},
                               int64_t{f.Scale}, int64_t{f.PhysicalSize}, int64_t{f.PhysicalScale}, int64_t{f.Offset},
                               int64_t{f.Required}, int64_t{f.Case}, int64_t{f.Calculated}, int64_t{f.Hidden},
                               int64_t{f.Descending}};
    AddKeyBytes(key, numbers, sizeof numbers);
    AddKeyText(key, f.Name);
    AddKeyText(key, f.Description);
    AddKeyText(key, f.MinValue);
    AddKeyText(key, f.MaxValue);
    AddKeyText(key, f.DefaultValue);
  }
  key += '|';
  const int64_t numbers[] = {int64_t{a.LanguageId}, int64_t{a.SortId}, int64_t{a.BlobBlockSize}, int64_t{a.UserMajor},
                             int64_t{a.UserMinor}, a.LastAutoInc};
  AddKeyBytes(key, numbers, sizeof numbers);
  AddKeyText(key, a.Description);
  return key;
}

}  // namespace

void TDataQuery::CreateResultCursor() {
  engine::TDataDirectory* database = Statement->Directory();
  engine::TDataSession* session = database->Session();
  std::string table;
  auto open = [&](const std::string& name, const std::string& path) {
    ResultDirectory = session != nullptr ? session->OpenDirectory(name, path) : database;
  };
  if (HasInto && !TableName.empty()) {
    const size_t start = FileNameStart(TableName);
    table = TableName.substr(start);
    if (InMemory) open("MEMORY", "");
    else if (start > 0) open("", TableName.substr(0, start));
    else open("", session != nullptr ? session->GetPrivateDir() : database->Path());
  } else {
    // A result without INTO lives only as long as its cursor: kept in memory, it costs no
    // files to create, sync and delete per statement. It is named when made, as a spare table
    // taken instead keeps its own name.
    open("MEMORY", "");
  }
  ResultCursor = std::make_unique<engine::TDataCursor>(ResultDirectory);
  if (!table.empty()) ResultCursor->SetTableName(table);
}

void TDataQuery::CreateResultTable() {
  std::vector<engine::FieldDesc> fields;
  // Descriptors are large: made in place, never moved by a regrowth.
  fields.reserve(ResultColumns.size() + static_cast<size_t>(std::count_if(
                                            ResultColumns.begin(), ResultColumns.end(),
                                            [](const auto& c) { return c->Aggregate == agAvg; })));
  for (const auto& c : ResultColumns) {
    engine::FieldDesc f;
    if (!c->Calculated && c->Aggregate == agNone) {
      f = c->SourceTable->Cursor->GetFieldDescByNumber(static_cast<uint16_t>(c->FieldNo));
    } else if (c->Aggregate != agNone && !c->Calculated && !c->CountAll &&
               (c->Aggregate == agMin || c->Aggregate == agMax || c->Aggregate == agSum) &&
               c->DataType == c->SourceTable->Cursor->GetFieldDescByNumber(static_cast<uint16_t>(c->FieldNo)).FieldType) {
      f = c->SourceTable->Cursor->GetFieldDescByNumber(static_cast<uint16_t>(c->FieldNo));
    } else {
      f.FieldType = c->DataType;
      f.SubType = c->SubType;
      if (c->DataType == engine::fldZString) f.Size = static_cast<uint8_t>(std::max(1, c->DataSize - 1));
      if (c->DataType == engine::fldBytes || c->DataType == engine::fldVarBytes) {
        f.Size = static_cast<uint8_t>(std::max(1, c->DataSize));
      }
      if (c->DataType == engine::fldBCD) {
        f.Scale = c->Scale;
        f.Size = c->Scale;
      }
    }
    // Result rows take nulls (outer joins, aggregates over nothing) and no defaults.
    f.Required = false;
    f.DefaultValue.clear();
    f.MinValue.clear();
    f.MaxValue.clear();
    f.Description.clear();
    f.Calculated = false;
    f.Hidden = false;
    if (f.IsAutoInc()) f.SubType = 0;
    f.Name = c->ResultName;
    f.FieldNumber = static_cast<uint16_t>(c->ResultNo);
    f.Offset = 0;
    f.PhysicalSize = 0;
    f.PhysicalScale = 0;
    fields.push_back(std::move(f));
  }
  for (const auto& c : ResultColumns) {
    if (c->Aggregate != agAvg) continue;
    engine::FieldDesc f;
    f.FieldNumber = static_cast<uint16_t>(fields.size() + 1);
    f.Name = "Sys__Avg__Count" + std::to_string(f.FieldNumber);
    f.FieldType = engine::fldInt32;
    f.Hidden = true;
    c->CountFieldNo = static_cast<int16_t>(f.FieldNumber);
    fields.push_back(std::move(f));
  }
  OrderSatisfied = false;
  if (!OrderBy.empty() && !OrderNoCase &&
      std::none_of(OrderBy.begin(), OrderBy.end(), [](const auto& o) { return o->Descending; })) {
    if (!GroupBy.empty() && !AggregateOnly && OrderBy.size() == GroupBy.size() && !Distinct) {
      OrderSatisfied = true;
      for (size_t i = 0; i < OrderBy.size(); ++i) {
        if (OrderBy[i]->ColumnNo != GroupBy[i]->ColumnNo) OrderSatisfied = false;
      }
    } else if (Distinct && GroupBy.empty() && OrderBy.size() == ResultColumns.size()) {
      OrderSatisfied = true;
      for (size_t i = 0; i < OrderBy.size(); ++i) {
        if (OrderBy[i]->ColumnNo != static_cast<int32_t>(i + 1)) OrderSatisfied = false;
      }
    }
  }
  ResultCursor->SetExclusive(true);
  ResultCursor->SetInMemory(InMemory || !HasInto || TableName.empty());
  ResultCursor->SetQueryResult(true);
  engine::TTableAttributes attributes;
  attributes.LanguageId = LanguageId;
  attributes.SortId = SortId;
  attributes.BlobBlockSize = BlobBlockSize;
  attributes.Description = Description;
  attributes.Encrypted = Encrypted && !Password.empty();
  attributes.Password = attributes.Encrypted ? Password : std::string();
  attributes.UserMajor = 1;
  attributes.UserMinor = 0;
  // A result without INTO in the session's memory directory may take a spare table of the same
  // shape that an earlier result left, and leave its own for the next (statement after
  // statement). Encrypted and BLOB-holding tables are never kept.
  ResultSpareKey.clear();
  engine::TDataSession* session = ResultDirectory->Session();
  const bool spareable =
      !HasInto && session != nullptr && ResultDirectory->UniversalPath().empty() && !attributes.Encrypted &&
      std::none_of(fields.begin(), fields.end(), [](const engine::FieldDesc& f) { return f.IsBlob(); });
  if (spareable) {
    std::string key = SpareKey(fields, attributes);
    std::unique_ptr<engine::TDataCursor> spare = engine::SpareTablesOf(*session).Take(key, ResultDirectory);
    if (spare != nullptr) {
      // The spare came with a directory reference of its own: the one opened for it goes.
      session->CloseDirectory(ResultDirectory);
      ResultCursor = std::move(spare);
    }
    ResultSpareKey = std::move(key);
  }
  if (!ResultCursor->IsOpen()) {
    if (ResultCursor->TableName().empty()) ResultCursor->SetTableName(ResultDirectory->UniqueTableName(true));
    // Made and opened in one go: a result without INTO is temporary from the start, its files
    // never closed until the result goes.
    ResultCursor->SetTemporary(!HasInto);
    ResultCursor->CreateOpen(attributes, true, {engine::IndexDesc{}}, fields);
  }
  ResultIndexCount = ResultCursor->GetIndexCount();
  ResultIndexNumber = ResultCursor->IndexNumber();
  // A spare may bring the rows of its last run.
  ResultEmpty = ResultCursor->GetPhysicalRecordCount() == 0;
}

}  // namespace tovenmarsh::sql
