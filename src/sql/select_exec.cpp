// SELECT execution: the conditions split into table filters, join links and per-row tests,
// the row loop into the result table, aggregation, DISTINCT, GROUP BY, HAVING and ORDER BY by
// the engine's record sort, and the sub-select test.
#include "sql/select_exec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "engine/base/engine_error.h"
#include "engine/base/languages.h"
#include "engine/expr/expr_convert.h"
#include "engine/expr/expr_types.h"
#include "engine/format/key_encoding.h"
#include "engine/table/directory.h"
#include "engine/table/record_sort.h"
#include "engine/table/session.h"
#include "engine/cursor/spare_tables.h"
#include "platform/tick.h"
#include "sql/ddl_exec.h"
#include "sql/modify_exec.h"
#include "sql/sql_messages.h"
#include "sql/table_join.h"

namespace tovenmarsh::sql {

using engine::FieldDesc;
using engine::TExpToken;
using engine::TExpTree;
using M = TSqlMessage;

// ---------------------------------------------------------------------------------------------
// Shared helpers.

TQueryLocale::TQueryLocale(uint16_t languageId, uint16_t sortId)
    : scope_(engine::LanguageSettingsFor(languageId, sortId, room_)) {}

TQueryLocale::~TQueryLocale() = default;

void CheckQueryTree(TDataQuery& query, TExpToken* tree, bool booleanContext, std::string_view context) {
  engine::TTypeCheckSettings settings;
  settings.ErrorCode = engine::kErrSql;
  settings.Context.assign(context);
  settings.SubSelectHook = query.Statement->Parser().SubSelectHook;
  settings.Resolver = [&query](TExpToken& node) {
    int16_t fieldNo = 0;
    const std::string correlation = node.TableName;
    TSourceTable* t = query.FindSourceColumn(correlation, node.FieldName, fieldNo);
    if (t == nullptr || fieldNo == 0) return false;
    node.TableName.clear();
    if (!engine::ResolveSourceColumn(*t->Cursor, node)) return false;
    node.SourceRef = t;
    node.TableName = correlation;
    return true;
  };
  engine::CheckExpressionTypes(settings, booleanContext, nullptr, tree);
}

engine::TEvalContext RowContext(const TDataQuery& query, engine::TDataCursor* resultCursor) {
  engine::TEvalContext context;
  context.LanguageId = query.Statement->LanguageId();
  context.SortId = query.Statement->SortId();
  context.SubSelectHook = query.Statement->Parser().SubSelectHook;
  context.Reader = [resultCursor](const void* record, TExpToken& node) {
    auto* table = static_cast<TSourceTable*>(node.SourceRef);
    engine::TDataCursor* cursor = table != nullptr ? table->Cursor.get() : resultCursor;
    const void* from = table != nullptr ? table->RecordBuffer.data() : record;
    if (cursor == nullptr || from == nullptr) return false;
    if (table != nullptr && table->Padded) {
      node.ClearValue();
      node.IsNull = true;
      return true;
    }
    const FieldDesc* field = cursor->FieldByNumber(node.FieldNo);
    return field != nullptr && cursor->ReadField(from, *field, node);
  };
  return context;
}

TExpTree ReadValue(engine::TDataCursor& cursor, uint32_t field, const uint8_t* record) {
  const FieldDesc& f = cursor.GetFieldDesc(field);
  TExpTree node = engine::NewExpTree();
  node->NodeClass = engine::ncConstant;
  node->DataType = f.FieldType;
  node->SubType = f.SubType;
  node->Scale = f.FieldType == engine::fldBCD ? f.Scale : 0;
  int32_t size = engine::FixedTypeSize(f.FieldType);
  if (f.FieldType == engine::fldZString) size = f.Size + 1;
  if (f.FieldType == engine::fldBytes) size = f.Size;
  if (f.IsAutoInc()) node->SubType = 0;
  node->SetDataSize(size);
  node->IsNull = true;
  if (record != nullptr && !cursor.ReadField(record, f, *node)) node->IsNull = true;
  return node;
}

void StoreValue(const FieldDesc& f, const TExpToken& result, uint8_t* record) {
  uint8_t* at = record + f.Offset;
  std::memset(at, 0, f.PhysicalSize + 1u);
  if (result.IsNull) return;
  // On the stack: this runs for every value of every row written.
  std::array<uint8_t, engine::kConvertBufferSize + 16> value{};
  int32_t size = 0;
  uint8_t scale = 0;
  if (result.DataType == engine::fldZString) {
    const std::string_view text = result.StringValue();
    const size_t n = std::min<size_t>(text.size(), engine::kMaxStringSize);
    std::memcpy(value.data(), text.data(), n);
    size = static_cast<int32_t>(n + 1);
  } else {
    std::memcpy(value.data(), result.Data, 8);
    size = result.DataSize;
    if (result.DataType == engine::fldBCD) scale = 4;  // expressions count ten-thousandths
  }
  const int32_t targetSize = f.FieldType == engine::fldZString ? f.PhysicalSize : f.Size;
  if (!engine::ConvertFieldValue(result.DataType, size, scale, value.data(), f.PhysicalScale, targetSize,
                                 f.FieldType)) {
    return;
  }
  std::memcpy(at + 1, value.data(), f.PhysicalSize);
  if (f.FieldType == engine::fldZString) {
    at[f.PhysicalSize] = 0;
    if (at[1] == 0) return;  // an empty string is NULL
  }
  at[0] = 1;
}

namespace {

// Splits tree (a copy is made of every conjunct) at its AND nodes; the ON conditions of outer
// joins are handed to their tables instead.
void SplitConjuncts(const TDataQuery& query, const TExpToken* tree, std::vector<TExpTree>& out) {
  if (tree == nullptr) return;
  for (const auto& t : query.SourceTables) {
    if (t->OuterOn == tree) return;
  }
  if (tree->NodeClass == engine::ncBinary && tree->Operator == engine::opAnd) {
    SplitConjuncts(query, tree->Left, out);
    SplitConjuncts(query, tree->Right, out);
    return;
  }
  out.emplace_back(engine::CopyExpressionTree(tree));
}

// "column op constant" bounding an integer column from below (>, >=) or above (<, <=) by a
// constant of the column's own type (a bound parameter with its value for this run).
bool IntegerBound(const TExpToken* c, bool& lower) {
  if (c == nullptr || c->NodeClass != engine::ncBinary) return false;
  const uint8_t op = c->Operator;
  lower = op == engine::opGreater || op == engine::opGreaterEqual;
  if (!lower && op != engine::opLess && op != engine::opLessEqual) return false;
  const TExpToken* column = c->Left;
  const TExpToken* value = c->Right;
  return column != nullptr && value != nullptr && column->NodeClass == engine::ncColumn &&
         column->SourceRef != nullptr && value->NodeClass == engine::ncConstant && !value->IsNull &&
         value->Data != nullptr && value->Left == nullptr && value->Right == nullptr &&
         engine::IsIntegerType(column->DataType) && value->DataType == column->DataType;
}

// A lower and an upper bound of one column become "column BETWEEN low AND high" for the table's
// filter, which the index answers as one key range; two filters would each walk an open-ended
// range. The bounds themselves, strict or not, stay exact as per-row tests on the few rows left.
void MergeIntegerRanges(TDataQuery& query, std::vector<TExpTree>& conjuncts, TSelectRun& run,
                        const engine::TEvalContext& context) {
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    bool lower = false;
    if (!IntegerBound(conjuncts[i].get(), lower) || !lower) continue;
    const TExpToken* column = conjuncts[i]->Left;
    const auto* table = static_cast<const TSourceTable*>(column->SourceRef);
    if (table->OuterOn != nullptr) continue;
    for (size_t j = 0; j < conjuncts.size(); ++j) {
      bool upperIsLower = true;
      if (j == i || !IntegerBound(conjuncts[j].get(), upperIsLower) || upperIsLower) continue;
      const TExpToken* other = conjuncts[j]->Left;
      if (other->SourceRef != column->SourceRef || other->FieldNo != column->FieldNo) continue;
      TExpTree between = engine::NewExpTree();
      between->NodeClass = engine::ncPredicate;
      between->Operator = engine::opBetween;
      between->Text = "BETWEEN";
      between->DataType = engine::fldBool;
      between->Left = engine::CopyExpressionTree(column);
      between->Left->Parent = between.get();
      TExpToken* low = engine::CopyExpressionTree(conjuncts[i]->Right);
      TExpToken* high = engine::CopyExpressionTree(conjuncts[j]->Right);
      low->Right = high;
      high->Parent = low;
      between->Right = low;
      low->Parent = between.get();
      CheckQueryTree(query, between.get(), true, "WHERE or JOIN clause");
      run.Residual.push_back(engine::PrepareExpressionTree(conjuncts[i].get(), context, true, false));
      run.Residual.push_back(engine::PrepareExpressionTree(conjuncts[j].get(), context, true, false));
      run.AllPushed = false;
      conjuncts[i] = std::move(between);
      conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(j));
      if (j < i) --i;
      break;
    }
  }
}

// The lowest or highest value of an integer type, in the form of its data.
std::array<uint8_t, 8> IntegerExtreme(uint8_t type, bool highest) {
  std::array<uint8_t, 8> bytes{};
  if (type == engine::fldInt32) {
    const int32_t v = highest ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
    std::memcpy(bytes.data(), &v, sizeof v);
  } else if (type == engine::fldInt16) {
    const int16_t v = highest ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int16_t>::min();
    std::memcpy(bytes.data(), &v, sizeof v);
  } else {
    const uint16_t v = highest ? std::numeric_limits<uint16_t>::max() : 0;
    std::memcpy(bytes.data(), &v, sizeof v);
  }
  return bytes;
}

// Sets the cursor of table to the key range of an index that one conjunct bounds, on both
// sides if one does, else on one (the other end open); false when none does (the table is then
// walked whole). The range holds every row the conjuncts pass and more: the caller still tests
// them on its rows (a strict bound, NULLs). A range holding more than a third of the table is
// left for the walk: its rows, read in key order and put back into record order, cost more
// than filtering them in one pass. One value of a unique index holds one row at most: that
// range is not counted, and the walk reads it in the same descent that finds it. Its conjunct
// (a column equal to a value of its own type, never NULL) holds for every row of the range and
// no other: it is answered as `exact`, which needs no test on the rows; so is a BETWEEN whose
// bounds make the range.
bool UseKeyRange(TSourceTable& table, const std::vector<TExpTree>& conjuncts, const TExpToken*& exact) {
  exact = nullptr;
  for (const TExpTree& c : conjuncts) {
    const TExpToken* column = nullptr;
    const TExpToken* low = nullptr;
    const TExpToken* high = nullptr;
    if (!c || !KeyBounds(c.get(), column, low, high) || column->SourceRef != &table || low != high) continue;
    if (table.SetKeyPoint(static_cast<uint16_t>(column->FieldNo), low->Data)) {
      if (c->NodeClass == engine::ncBinary && c->Operator == engine::opEqual) exact = c.get();
      return true;
    }
  }
  const int64_t all = table.Cursor->GetPhysicalRecordCount();
  auto narrow = [&] {
    if (static_cast<int64_t>(table.Cursor->GetRecordCount()) * 3 <= all) return true;
    table.UsePhysicalOrder();
    return false;
  };
  for (const TExpTree& c : conjuncts) {
    const TExpToken* column = nullptr;
    const TExpToken* low = nullptr;
    const TExpToken* high = nullptr;
    if (!c || !KeyBounds(c.get(), column, low, high) || column->SourceRef != &table) continue;
    if (table.SetKeyRange(static_cast<uint16_t>(column->FieldNo), low->Data, high->Data)) {
      if (!narrow()) return false;
      // The range holds the values from low to high, both included, and nothing else: every
      // row of it passes the BETWEEN (and only those).
      if (c->NodeClass == engine::ncPredicate && c->Operator == engine::opBetween) exact = c.get();
      return true;
    }
  }
  for (const TExpTree& c : conjuncts) {
    bool lower = false;
    if (!c || !IntegerBound(c.get(), lower) || c->Left->SourceRef != &table) continue;
    const std::array<uint8_t, 8> open = IntegerExtreme(c->Left->DataType, lower);
    const void* bound = c->Right->Data;
    if (table.SetKeyRange(static_cast<uint16_t>(c->Left->FieldNo), lower ? bound : open.data(),
                          lower ? open.data() : bound)) {
      return narrow();
    }
  }
  return false;
}

// Makes condition (over table alone) a filter of the table's cursor.
void AddWhereFilter(TSourceTable& table, const TExpToken* condition, const engine::TEvalContext& context) {
  TExpTree prepared = engine::PrepareExpressionTree(condition, context, true, false);
  engine::TFilter* filter = table.Cursor->AddFilter(nullptr, std::string_view(), true, false, false, false,
                                                    nullptr, true, prepared.get());
  prepared.release();
  table.Cursor->ActivateFilter(filter);
  table.WhereFilters.push_back(filter);
}

int PositionIn(const std::vector<TSourceTable*>& order, const TSourceTable* t) {
  return static_cast<int>(std::find(order.begin(), order.end(), t) - order.begin());
}

// Merging of rows into group records, kept beside the record of the group: wide integer
// sums, float sums and counts of averages, the best value of MIN and MAX. The state of a group
// lives in a TGroupState of its own, so that many groups can be open at once.
struct TAggregateState {
  bool Any = false;
  int64_t Count = 0;
  int64_t IntSum = 0;
  double FloatSum = 0;
  TExpTree Best;
};
using TGroupState = std::vector<TAggregateState>;

class TAggregator {
 public:
  TAggregator(TDataQuery& query, engine::TDataCursor& result) : query_(query), result_(result) {
    columns_.resize(query.ResultColumns.size());
    // MIN and MAX order strings by the collation of the table the column comes from.
    for (size_t i = 0; i < query.ResultColumns.size(); ++i) {
      const TResultField& c = *query.ResultColumns[i];
      TColumn& s = columns_[i];
      s.Context.LanguageId = query.Statement->LanguageId();
      s.Context.SortId = query.Statement->SortId();
      if ((c.Aggregate == agMin || c.Aggregate == agMax) && !c.Calculated && c.SourceTable != nullptr) {
        const engine::TTableInfo info = c.SourceTable->Cursor->GetTableInfo();
        s.Context.LanguageId = info.LanguageId;
        s.Context.SortId = info.SortId;
      }
    }
  }

  // The one group of the sort's grouping callbacks.
  void Start(uint8_t* record, uint8_t* output) { Start(record, output, single_); }
  void Add(uint8_t* record, uint8_t* output) { Add(record, output, single_); }
  void Finish(uint8_t* output) { Finish(output, single_); }

  void Start(const uint8_t* record, uint8_t* output, TGroupState& group) {
    if (record != output) std::memcpy(output, record, result_.GetRecordSize());
    Reset(group);
    Accumulate(record, group);
  }

  void Add(const uint8_t* record, uint8_t* output, TGroupState& group) {
    for (size_t i = 0; i < query_.ResultColumns.size(); ++i) {
      const TResultField& c = *query_.ResultColumns[i];
      if (c.Aggregate != agNone) continue;
      // The group shows the last non-null value of a column it is not grouped by.
      const FieldDesc& f = result_.GetFieldDesc(static_cast<uint32_t>(c.ResultNo));
      if (record[f.Offset] != 0) std::memcpy(output + f.Offset, record + f.Offset, f.PhysicalSize + 1u);
    }
    Accumulate(record, group);
  }

  void Finish(uint8_t* output, TGroupState& group) {
    if (group.size() != columns_.size()) Reset(group);
    for (size_t i = 0; i < query_.ResultColumns.size(); ++i) {
      const TResultField& c = *query_.ResultColumns[i];
      if (c.Aggregate == agNone) continue;
      const TAggregateState& s = group[i];
      const FieldDesc& f = result_.GetFieldDesc(static_cast<uint32_t>(c.ResultNo));
      TExpTree value;
      switch (c.Aggregate) {
        case agCount: value = IntegerNode(static_cast<int32_t>(s.Count)); break;
        case agSum:
          if (!s.Any) break;
          if (f.FieldType == engine::fldInt32) {
            if (s.IntSum > std::numeric_limits<int32_t>::max() || s.IntSum < std::numeric_limits<int32_t>::min()) {
              RaiseSqlError(M::SumOverflow, {c.ResultName});
            }
            value = IntegerNode(static_cast<int32_t>(s.IntSum));
          } else if (f.FieldType == engine::fldBCD) {
            value = engine::NewExpTree();
            value->NodeClass = engine::ncConstant;
            value->DataType = engine::fldBCD;
            value->Scale = 4;
            value->SetDataSize(8);
            value->Put<int64_t>(s.IntSum);
          } else {
            value = FloatNode(s.FloatSum);
          }
          break;
        case agAvg: {
          if (s.Count > 0) value = FloatNode(s.FloatSum / static_cast<double>(s.Count));
          if (c.CountFieldNo > 0) {
            TExpTree count = IntegerNode(static_cast<int32_t>(s.Count));
            StoreValue(result_.GetFieldDesc(static_cast<uint32_t>(c.CountFieldNo)), *count, output);
          }
          break;
        }
        default:
          if (s.Best) value = engine::TExpTree(engine::CopyExpressionTree(s.Best.get()));
          break;
      }
      if (value) {
        StoreValue(f, *value, output);
      } else {
        std::memset(output + f.Offset, 0, f.PhysicalSize + 1u);
      }
    }
  }

 private:
  void Reset(TGroupState& group) const {
    group.clear();
    group.resize(columns_.size());
  }

  struct TColumn {
    TExpTree Value;  // the row being added
    engine::TEvalContext Context;
  };

  // True when a orders before b (strings by the table's collation, false before true).
  static bool Less(const TExpToken& a, const TExpToken& b, const engine::TEvalContext& context) {
    TExpTree compare = engine::NewExpTree();
    compare->NodeClass = engine::ncBinary;
    compare->Operator = engine::opLess;
    compare->Text = "<";
    compare->DataType = engine::fldBool;
    compare->SetDataSize(2);
    compare->Left = engine::CopyExpressionTree(&a);
    compare->Right = engine::CopyExpressionTree(&b);
    TExpTree result = engine::EvaluateExpression(compare.get(), nullptr, context);
    return engine::ExpressionResultTrue(*result);
  }

  // Integer values order by their numbers alone: no comparison tree to build and evaluate.
  static bool IntegerLess(const TExpToken& a, const TExpToken& b, bool& less) {
    if (a.DataType != b.DataType || a.IsNull || b.IsNull) return false;
    switch (a.DataType) {
      case engine::fldInt32: less = a.Get<int32_t>() < b.Get<int32_t>(); return true;
      case engine::fldInt16: less = a.Get<int16_t>() < b.Get<int16_t>(); return true;
      default: return false;
    }
  }

  static bool Before(const TExpToken& a, const TExpToken& b, const engine::TEvalContext& context) {
    bool less = false;
    return IntegerLess(a, b, less) ? less : Less(a, b, context);
  }

  void Accumulate(const uint8_t* record, TGroupState& group) {
    for (size_t i = 0; i < query_.ResultColumns.size(); ++i) {
      const TResultField& c = *query_.ResultColumns[i];
      if (c.Aggregate == agNone) continue;
      TAggregateState& s = group[i];
      TColumn& column = columns_[i];
      // The value node is made once per column and read into for every row.
      if (!column.Value) column.Value = ReadValue(result_, static_cast<uint32_t>(c.ResultNo), nullptr);
      TExpTree& v = column.Value;
      const FieldDesc& f = result_.GetFieldDesc(static_cast<uint32_t>(c.ResultNo));
      if (!result_.ReadField(record, f, *v)) v->IsNull = true;
      if (c.Aggregate == agCount) {
        if (!v->IsNull) s.Count += v->Get<int32_t>();
        continue;
      }
      if (v->IsNull) continue;
      switch (c.Aggregate) {
        case agSum:
          s.Any = true;
          if (v->DataType == engine::fldInt32) {
            s.IntSum += v->Get<int32_t>();
          } else if (v->DataType == engine::fldBCD) {
            s.IntSum += v->Get<int64_t>();
          } else {
            s.FloatSum += v->Get<double>();
          }
          break;
        case agAvg:
          s.FloatSum += v->Get<double>();
          ++s.Count;
          break;
        case agMin:
          if (!s.Best || Before(*v, *s.Best, column.Context)) std::swap(s.Best, v);
          break;
        case agMax:
          if (!s.Best || Before(*s.Best, *v, column.Context)) std::swap(s.Best, v);
          break;
        default: break;
      }
    }
  }

  TDataQuery& query_;
  engine::TDataCursor& result_;
  std::vector<TColumn> columns_;
  TGroupState single_;
};

// What the rows of a result may hold in memory before they go to the table one insert each.
constexpr size_t kHeldRowBytes = size_t{256} << 20;
// Rows a result table may take with it to the session's spares (emptied by its next run).
constexpr int32_t kSpareRowsLeft = 64;

// Points the row loop's sink at sink for a scope.
class TSinkScope {
 public:
  using TSink = std::function<void(const uint8_t*)>;
  TSinkScope(const TSink*& slot, const TSink& sink) : slot_(slot) { slot_ = &sink; }
  ~TSinkScope() { slot_ = nullptr; }
  TSinkScope(const TSinkScope&) = delete;
  TSinkScope& operator=(const TSinkScope&) = delete;

 private:
  const TSink*& slot_;
};

// The position in the cursor's field list of the field numbered number.
uint32_t FieldPosition(engine::TDataCursor& cursor, int16_t number) {
  for (uint32_t i = 1; i <= cursor.GetFieldCount(); ++i) {
    if (cursor.GetFieldDesc(i).FieldNumber == number) return i;
  }
  return 1;
}

// Copies a BLOB value whole from the current row of table into the result row.
void CopyBlob(TSourceTable& table, uint32_t position, engine::TDataCursor& result, uint32_t field, uint8_t* row) {
  engine::TDataCursor& source = *table.Cursor;
  if (table.Padded || source.GetFieldData(position, table.RecordBuffer.data(), nullptr)) return;
  auto fail = [&] { engine::RaiseEngineError(engine::kErrBlobBuffersCorrupt, source.TableName()); };
  if (source.OpenBlob(position, table.RecordBuffer.data(), 1) != 0) fail();
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  uint32_t count = 0;
  int rc = source.GetBlobSize(position, table.RecordBuffer.data(), &size);
  if (rc == 0) {
    bytes.resize(size);
    rc = size > 0 ? source.ReadBlob(position, table.RecordBuffer.data(), 0, size, bytes.data(), &count) : 0;
  }
  source.CloseBlob(position, table.RecordBuffer.data());
  if (rc != 0 || count != size) fail();
  if (size == 0) return;
  if (result.OpenBlob(field, row, 2) != 0 || result.WriteBlob(field, row, 0, size, bytes.data()) != 0) {
    engine::RaiseEngineError(engine::kErrBlobBuffersCorrupt, result.TableName());
  }
}

// Runs the progress callback for one more driving-table row; true when the caller asked to stop.
bool ReportProgress(TDataQuery& query, int32_t step, int32_t total) {
  if (query.ProgressCallback == nullptr) return false;
  bool abort = false;
  const int32_t percent = total > 0 ? static_cast<int32_t>(std::lround(100.0 * step / total)) : 100;
  query.ProgressCallback(query.ProgressOwner, step, std::min(percent, 100), abort);
  return abort;
}

// Notes per source table the fields a SELECT reads: its result columns and the checked
// conditions of its run (those of sub-selects are their own queries'). A column that does not
// resolve leaves nothing known, so that every row is read whole.
void NoteNeededFields(TDataQuery& query, const std::vector<TExpTree>& conjuncts, const std::vector<TExpTree>& ons) {
  for (const auto& t : query.SourceTables) {
    t->NeededFields.clear();
    t->NeededKnown = false;
  }
  if (query.Kind != skSelect || query.Live) return;
  bool known = true;
  auto add = [](TSourceTable* t, int16_t fieldNo) {
    const auto number = static_cast<uint16_t>(fieldNo);
    if (std::find(t->NeededFields.begin(), t->NeededFields.end(), number) == t->NeededFields.end()) {
      t->NeededFields.push_back(number);
    }
  };
  // A generic lambda that takes itself: recursion without a std::function per call.
  const auto visit = [&](const auto& self, const TExpToken* node) -> void {
    if (node == nullptr || !known) return;
    if (node->NodeClass == engine::ncColumn) {
      auto* t = static_cast<TSourceTable*>(node->SourceRef);
      const bool ours = std::any_of(query.SourceTables.begin(), query.SourceTables.end(),
                                    [&](const auto& s) { return s.get() == t; });
      if (!ours || node->FieldNo <= 0) {
        known = false;
        return;
      }
      add(t, node->FieldNo);
      return;
    }
    self(self, node->Left);
    self(self, node->Right);
    self(self, node->Third);
  };
  const auto walk = [&](const TExpToken* node) { visit(visit, node); };
  for (const auto& c : query.ResultColumns) {
    if (c->CountAll) continue;
    if (!c->Calculated && c->SourceTable != nullptr && c->FieldNo > 0) {
      add(c->SourceTable, c->FieldNo);
      continue;
    }
    if (!c->Calculated && c->Aggregate == agNone) {
      known = false;
      break;
    }
    walk(c->Expression.get());
  }
  for (const TExpTree& c : conjuncts) walk(c.get());
  for (const TExpTree& c : ons) walk(c.get());
  if (!known) return;
  for (const auto& t : query.SourceTables) t->NeededKnown = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The query's execution.

void TDataQuery::ReleaseExecution() {
  Run.reset();
  engine::TDataSession* session = ResultDirectory != nullptr ? ResultDirectory->Session() : nullptr;
  if (ResultCursor != nullptr && !ResultSpareKey.empty() && KeepSpareResult()) {
    ResultDirectory = nullptr;
  } else if (ResultCursor != nullptr) {
    try {
      // A temporary result's caches go with its files, unwritten.
      if (ResultCursor->IsOpen()) ResultCursor->Close(!ResultCursor->Temporary());
    } catch (...) {
      // Closing a result that is being thrown away: its failure changes nothing.
    }
  }
  ResultCursor.reset();
  ResultSpareKey.clear();
  ResultEmpty = false;
  SubSelectFilter = nullptr;
  if (ResultDirectory != nullptr && ResultDirectory->Session() != nullptr) {
    ResultDirectory->Session()->CloseDirectory(ResultDirectory);
  }
  ResultDirectory = nullptr;
  // The rows' memory goes to the next statement of the session (a large buffer is freed).
  if (heldRows_.capacity() > 0) {
    if (session != nullptr) engine::SpareTablesOf(*session).KeepRowBuffer(std::move(heldRows_));
    heldRows_ = std::vector<uint8_t>();
  }
  holdingRows_ = false;
  AggregateOnly = CountStarShortcut = Live = OrderSatisfied = OrderIndexFound = OrderNotIndexable = false;
  OrderIndex = 255;
  HasBlobColumns = false;
  DrivingTable = nullptr;
}

bool TDataQuery::KeepSpareResult() {
  engine::TDataCursor& result = *ResultCursor;
  // Only a table still as it was made goes back: no index added (ORDER BY), none chosen, no
  // range, no fields computed on it.
  if (!result.IsOpen() || result.GetIndexCount() != ResultIndexCount || result.IndexNumber() != ResultIndexNumber ||
      result.RangeActive() || result.HasComputedFields() || ResultDirectory == nullptr ||
      ResultDirectory->Session() == nullptr) {
    return false;
  }
  try {
    if (result.HasFilterList() && result.Filters().Count() > 0) result.DropFilter(nullptr);
    // A few rows may wait for the next run to replace them; many would hold memory meanwhile.
    if (result.GetPhysicalRecordCount() > kSpareRowsLeft) result.EmptyTable();
  } catch (...) {
    return false;
  }
  engine::SpareTablesOf(*ResultDirectory->Session()).Keep(ResultSpareKey, ResultDirectory, std::move(ResultCursor));
  return true;
}

engine::TDataCursor* TDataQuery::Execute() {
  const uint64_t start = platform::GetTickCount64();
  engine::TDataCursor* result = nullptr;
  if (Statement->Directory() != nullptr) {
    switch (Kind) {
      case skSelect:
        if (Live) {
          ExecuteLiveSelect();
          result = DrivingTable->Cursor.get();
        } else {
          ExecuteSelect();
          result = ResultCursor.get();
        }
        break;
      case skInsert:
      case skUpdate:
      case skDelete: {
        // The SELECT of an INSERT has run already (inner queries first).
        engine::TDataCursor* selected = nullptr;
        if (InsertSelect && InsertQuery != nullptr) {
          selected = InsertQuery->Live && InsertQuery->DrivingTable != nullptr
                         ? InsertQuery->DrivingTable->Cursor.get()
                         : InsertQuery->ResultCursor.get();
        }
        ExecuteDataChange(*this, Statement->Directory(), Statement->Parser().SubSelectHook,
                          selected);
        break;
      }
      case skCreateTable:
      case skCreateIndex:
      case skAlterTable:
      case skDropTable:
      case skDropIndex: ExecuteDataDefinition(*this, Statement->Directory()); break;
      default: break;
    }
  }
  const uint64_t end = platform::GetTickCount64();
  ElapsedSeconds = end > start ? static_cast<double>(end - start) / 1000.0 : 0;
  return result;
}

void TDataQuery::PlanConditions() {
  Run = std::make_unique<TSelectRun>();
  TSelectRun& run = *Run;
  bool outerJoins = false;
  for (const auto& t : SourceTables) {
    t->DropFilters();
    // A range an earlier run left waiting (one that stopped before its walk) is not this run's.
    t->rangePending_ = false;
    run.Order.push_back(t.get());
    outerJoins = outerJoins || t->OuterOn != nullptr;
  }
  const engine::TEvalContext context = RowContext(*this, nullptr);
  std::vector<TExpTree> conjuncts;
  SplitConjuncts(*this, Condition.get(), conjuncts);
  std::vector<TExpTree> ons(run.Order.size());
  {
    TQueryLocale locale(Statement->LanguageId(), Statement->SortId());
    for (TExpTree& c : conjuncts) {
      CheckQueryTree(*this, c.get(), true, "WHERE or JOIN clause");
      if (c->DataType != engine::fldBool) RaiseSqlError(M::WhereNotBoolean);
    }
    for (size_t i = 0; i < run.Order.size(); ++i) {
      if (run.Order[i]->OuterOn == nullptr) continue;
      ons[i] = TExpTree(engine::CopyExpressionTree(run.Order[i]->OuterOn));
      CheckQueryTree(*this, ons[i].get(), true, "WHERE or JOIN clause");
      if (ons[i]->DataType != engine::fldBool) RaiseSqlError(M::WhereNotBoolean);
    }
    // A live result has no per-row tests to keep the bounds exact.
    if (!Live) MergeIntegerRanges(*this, conjuncts, run, context);
  }
  NoteNeededFields(*this, conjuncts, ons);
  // A lone table bounded on the first field of an index reads that key range and tests its
  // conditions on the rows of the range: no filter, which would collect the table's live
  // records first. Its rows are put back into record order before they are written (FillResult),
  // hence no row limit, progress or BLOB copies, which follow the walk.
  TSourceTable* ranged = nullptr;
  const TExpToken* exact = nullptr;
  const bool mayRange = !Live && MaxRowCount < 0 && ProgressCallback == nullptr && !HasBlobColumns;
  if (mayRange && SourceTables.size() == 1 && SourceTables.front()->OrderDeferred &&
      UseKeyRange(*SourceTables.front(), conjuncts, exact)) {
    ranged = SourceTables.front().get();
  }
  // Physical order collects the live records of the whole table. A joined table without
  // filters of its own waits until its link is known: one that is read through key ranges of an
  // index never needs it (TTableJoin::AimFilter changes to physical order when it does).
  std::vector<TSourceTable*> waiting;
  const bool mayWait = !Live && !HasBlobColumns && SourceTables.size() > 1;
  for (const auto& t : SourceTables) {
    if (t.get() == ranged || !t->OrderDeferred) continue;
    const bool filtered = std::any_of(conjuncts.begin(), conjuncts.end(), [&](const TExpTree& c) {
      std::vector<TSourceTable*> tables;
      TablesOf(c.get(), tables);
      return tables.size() == 1 && tables[0] == t.get();
    });
    if (mayWait && !filtered) waiting.push_back(t.get());
    else t->UsePhysicalOrder();
  }
  // Conjuncts on one table become its filters, except on the optional table of an outer join:
  // those are tested after the join has made its null row, so that they mean what WHERE says.
  std::vector<TExpTree> joining;
  for (TExpTree& c : conjuncts) {
    std::vector<TSourceTable*> tables;
    TablesOf(c.get(), tables);
    if (ranged != nullptr && tables.size() == 1 && tables[0] == ranged) {
      // Not pushed all the same: the walk, not the cursor's range, holds the rows.
      run.AllPushed = false;
      if (c.get() != exact) run.Residual.push_back(engine::PrepareExpressionTree(c.get(), context, true, false));
      continue;
    }
    // A live result has no per-row test: a condition without columns filters its one table.
    if (tables.empty() && Live) tables.push_back(run.Order.front());
    if (tables.size() == 1 && !HoldsSubSelect(c.get()) && tables[0]->OuterOn == nullptr) {
      AddWhereFilter(*tables[0], c.get(), context);
      continue;
    }
    run.AllPushed = false;
    joining.push_back(std::move(c));
  }
  // Join order: the smallest table joined to another by a condition drives the walk when it
  // is smaller than the first (outer joins keep the written order).
  if (!NoJoinOptimize && !outerJoins && run.Order.size() > 1) {
    std::vector<int32_t> counts;
    for (TSourceTable* t : run.Order) counts.push_back(t->Cursor->GetRecordCount());
    size_t best = 0;
    for (size_t i = 1; i < run.Order.size(); ++i) {
      const bool joined = std::any_of(joining.begin(), joining.end(), [&](const TExpTree& c) {
        std::vector<TSourceTable*> tables;
        TablesOf(c.get(), tables);
        return tables.size() > 1 && !HoldsSubSelect(c.get()) &&
               std::find(tables.begin(), tables.end(), run.Order[i]) != tables.end();
      });
      if (joined && counts[i] < counts[best]) best = i;
    }
    if (best != 0) std::swap(run.Order[0], run.Order[best]);
  }
  for (size_t i = 0; i < run.Order.size(); ++i) run.Order[i]->JoinPosition = static_cast<int16_t>(i + 1);
  DrivingTable = run.Order.empty() ? nullptr : run.Order.front();
  // Links: an outer join's ON condition restricts its optional table; every other table is
  // paired with all rows before it until conditions restrict it.
  for (size_t i = 1; i < run.Order.size(); ++i) {
    TSourceTable* t = run.Order[i];
    TSourceTable* source = run.Order[i - 1];
    auto link = std::make_unique<TTableJoin>(source, t, jkCross);
    link->MayRange = !Live && !HasBlobColumns && t->OrderDeferred && t->WhereFilters.empty();
    const auto written = std::find_if(SourceTables.begin(), SourceTables.end(),
                                      [&](const auto& s) { return s.get() == t; });
    TExpTree& on = ons[static_cast<size_t>(written - SourceTables.begin())];
    if (on) {
      std::vector<TSourceTable*> tables;
      TablesOf(on.get(), tables);
      for (TSourceTable* named : tables) {
        if (PositionIn(run.Order, named) > static_cast<int>(i)) RaiseSqlError(M::JoinInternalCorrelation);
      }
      link->Kind = jkLeft;
      link->Conditions.push_back(std::move(on));
    }
    t->Incoming = link.get();
    run.Links.push_back(link.get());
    source->Joins.push_back(std::move(link));
  }
  for (TExpTree& c : joining) {
    std::vector<TSourceTable*> tables;
    TablesOf(c.get(), tables);
    int latest = -1;
    for (TSourceTable* t : tables) latest = std::max(latest, PositionIn(run.Order, t));
    TSourceTable* target = latest >= 0 ? run.Order[static_cast<size_t>(latest)] : nullptr;
    if (target == nullptr || latest == 0 || HoldsSubSelect(c.get()) || target->OuterOn != nullptr) {
      run.Residual.push_back(engine::PrepareExpressionTree(c.get(), context, true, false));
      continue;
    }
    TTableJoin* link = target->Incoming;
    if (link->Kind == jkCross) link->Kind = jkInner;
    link->Conditions.push_back(std::move(c));
  }
  for (TSourceTable* t : waiting) {
    const TTableJoin* link = t->Incoming;
    if (link != nullptr && link->MayRange && link->Kind != jkCross && !link->Conditions.empty()) continue;
    t->UsePhysicalOrder();
  }
}

void TDataQuery::ExecuteSelect() {
  if (ResultCursor == nullptr) return;
  if (ResultCursor->HasFilterList() && ResultCursor->Filters().Count() > 0) ResultCursor->DropFilter(nullptr);
  SubSelectFilter = nullptr;
  resultStale_ = !ResultEmpty;
  ResultEmpty = false;
  std::vector<std::unique_ptr<engine::TCursorBracket>> locks;
  if (WithLocks) {
    for (const auto& t : SourceTables) locks.push_back(std::make_unique<engine::TCursorBracket>(*t->Cursor));
  }
  PlanConditions();
  groupedInMemory_ = false;
  heldRows_.clear();
  holdingRows_ = !HasBlobColumns;
  if (holdingRows_ && heldRows_.capacity() == 0 && ResultDirectory != nullptr && ResultDirectory->Session() != nullptr) {
    heldRows_ = engine::SpareTablesOf(*ResultDirectory->Session()).TakeRowBuffer();
  }
  if (!holdingRows_) EmptyStaleResult();
  if (AggregateOnly) FillAggregateOnly();
  else if (!FillGroupsInMemory()) FillResult();
  locks.clear();
  SortResult();
  EmptyStaleResult();
  // Every write above went through the result cursor, which keeps its range as it writes.
  ResultCursor->First();
  RowsAffected = ResultCursor->GetRecordCount();
  if (!IsSubSelect) Executed = true;
}

bool TDataQuery::CanStream() const {
  return Kind == skSelect && !Live && ResultCursor != nullptr && !Grouped && !Distinct && OrderBy.empty() &&
         !Having && !HasInto && !HasBlobColumns && MaxRowCount < 0 && ProgressCallback == nullptr;
}

void TDataQuery::StreamSelect(const std::function<void(const uint8_t*)>& sink) {
  if (ResultCursor == nullptr) return;
  std::vector<std::unique_ptr<engine::TCursorBracket>> locks;
  if (WithLocks) {
    for (const auto& t : SourceTables) locks.push_back(std::make_unique<engine::TCursorBracket>(*t->Cursor));
  }
  PlanConditions();
  TSinkScope scope(sink_, sink);
  FillResult();
}

void TDataQuery::FillResult() {
  engine::TDataCursor& result = *ResultCursor;
  std::vector<uint8_t> row(result.GetRecordSize());
  const engine::TEvalContext context = RowContext(*this, &result);
  TJoinWalk walk(Run->Order, context);
  // A range read at once is counted by the walk; progress needs the count only with a callback.
  const int32_t total =
      DrivingTable != nullptr && ProgressCallback != nullptr ? DrivingTable->Cursor->GetRecordCount() : 0;
  int32_t step = 0;
  uint32_t lastDriving = 0;
  int32_t inserted = 0;
  // Plain columns whose field is the source's own type and size are moved byte for byte, with
  // what the field write would do to them (a flag of 0 or 1, a boolean 0 or 1, text up to its
  // terminator without trailing blanks).
  enum : uint8_t { kViaValue, kBytes, kBoolean, kText };
  // Per column, looked up once, not for every row: where a plain column sits in its source
  // cursor, its field there and in the result, and how it is moved. One vector for all.
  struct TColumnPlan {
    uint32_t Position = 0;
    const FieldDesc* To = nullptr;
    const FieldDesc* From = nullptr;
    uint8_t Direct = kViaValue;
  };
  std::vector<TColumnPlan> plans(ResultColumns.size());
  size_t widest = 8;
  for (size_t i = 0; i < ResultColumns.size(); ++i) {
    const TResultField& c = *ResultColumns[i];
    TColumnPlan& plan = plans[i];
    plan.To = &result.GetFieldDesc(static_cast<uint32_t>(c.ResultNo));
    if (c.Aggregate != agNone || c.Calculated) continue;
    plan.Position = FieldPosition(*c.SourceTable->Cursor, c.FieldNo);
    plan.From = &c.SourceTable->Cursor->GetFieldDesc(plan.Position);
    widest = std::max<size_t>(widest, plan.To->PhysicalSize);
  }
  // One buffer for copying values.
  std::vector<uint8_t> value(widest + 8, 0);
  if (!result.HasComputedFields()) {
    for (TColumnPlan& plan : plans) {
      if (plan.From == nullptr) continue;
      const FieldDesc& from = *plan.From;
      const FieldDesc& to = *plan.To;
      if (from.IsAutoInc() || to.IsAutoInc() || from.IsBlob() || to.IsBlob() || to.Calculated ||
          from.FieldType != to.FieldType || from.PhysicalSize != to.PhysicalSize) {
        continue;
      }
      if (to.FieldType == engine::fldZString) {
        if (to.Case == engine::ccNormal && to.PhysicalSize > 0) plan.Direct = kText;
      } else {
        plan.Direct = to.FieldType == engine::fldBool ? kBoolean : kBytes;
      }
    }
  }
  const bool keyOrder = DrivingTable != nullptr && DrivingTable->KeyRange;
  auto emit = [&](uint8_t* bytes) {
    if (sink_ != nullptr) (*sink_)(bytes);
    else WriteResultRow(bytes);
  };
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> held;
  while (walk.Next()) {
    const uint32_t driving = walk.DrivingRecordNumber();
    if (step == 0 || driving != lastDriving) {
      lastDriving = driving;
      ++step;
      if (ReportProgress(*this, step, total)) break;
    }
    bool pass = true;
    for (const TExpTree& test : Run->Residual) {
      if (!engine::EvaluateCondition(test.get(), nullptr, context)) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;
    if (MaxRowCount >= 0 && inserted >= MaxRowCount) break;
    result.InitRecord(row.data());
    for (size_t i = 0; i < ResultColumns.size(); ++i) {
      const auto& c = ResultColumns[i];
      const TColumnPlan& plan = plans[i];
      const FieldDesc& f = *plan.To;
      if (plan.Direct != kViaValue) {
        const TSourceTable& t = *c->SourceTable;
        const FieldDesc& from = *plan.From;
        const uint8_t* source = t.RecordBuffer.data() + from.Offset;
        uint8_t* flag = row.data() + f.Offset;
        uint8_t* at = flag + 1;
        if (t.Padded || source[0] == 0) {
          *flag = 0;
          std::memset(at, 0, f.PhysicalSize);
        } else if (plan.Direct == kText) {
          CopyStoredText(source + 1, f.PhysicalSize, flag);
        } else if (plan.Direct == kBoolean) {
          uint16_t b = 0;
          std::memcpy(&b, source + 1, 2);
          b = b != 0 ? 1 : 0;
          std::memcpy(at, &b, 2);
          *flag = 1;
        } else {
          std::memcpy(at, source + 1, f.PhysicalSize);
          *flag = 1;
        }
        continue;
      }
      if (c->Aggregate == agNone && !c->Calculated) {
        TSourceTable& t = *c->SourceTable;
        const uint32_t position = plan.Position;
        if (f.IsBlob()) {
          CopyBlob(t, position, result, static_cast<uint32_t>(c->ResultNo), row.data());
          continue;
        }
        std::fill(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(f.PhysicalSize, 8) + 8), 0);
        const bool null = t.Padded || t.Cursor->GetFieldData(position, t.RecordBuffer.data(), value.data());
        result.SetFieldData(static_cast<uint32_t>(c->ResultNo), row.data(), null ? nullptr : value.data());
        continue;
      }
      if (c->Aggregate == agCount) {
        bool counted = c->CountAll;
        if (!counted) {
          TExpTree value = engine::EvaluateExpression(c->Expression->Left, nullptr, context);
          counted = !value->IsNull;
        }
        TExpTree one = IntegerNode(counted ? 1 : 0);
        StoreValue(f, *one, row.data());
        continue;
      }
      const TExpToken* expression = c->Aggregate != agNone ? c->Expression->Left : c->Expression.get();
      TExpTree value = engine::EvaluateExpression(expression, nullptr, context);
      StoreValue(f, *value, row.data());
      if (c->Aggregate == agAvg && c->CountFieldNo > 0) {
        TExpTree count = IntegerNode(value->IsNull ? 0 : 1);
        StoreValue(result.GetFieldDesc(static_cast<uint32_t>(c->CountFieldNo)), *count, row.data());
      }
    }
    if (keyOrder) {
      held.emplace_back(driving, row);
      continue;
    }
    emit(row.data());
    ++inserted;
    if (HasBlobColumns) result.CloseAllBlobs();
  }
  // Rows read through a key range come in key order: written in record order, they are what
  // a walk of the whole table gives.
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, bytes] : held) emit(bytes.data());
}

void TDataQuery::FillAggregateOnly() {
  engine::TDataCursor& result = *ResultCursor;
  std::vector<uint8_t> accumulator(result.GetRecordSize());
  result.InitRecord(accumulator.data());
  TAggregator aggregator(*this, result);
  if (CountStarShortcut && Run->AllPushed) {
    const int32_t count = DrivingTable->Cursor->GetRecordCount();
    ReportProgress(*this, count, count);
    TExpTree value = IntegerNode(count);
    StoreValue(result.GetFieldDesc(1), *value, accumulator.data());
    if (MaxRowCount != 0) WriteResultRow(accumulator.data());
    return;
  }
  // The rows are merged as they come: the accumulator is the one group.
  bool first = true;
  TGroupState group;
  const std::function<void(const uint8_t*)> merge = [&](const uint8_t* row) {
    if (first) aggregator.Start(row, accumulator.data(), group);
    else aggregator.Add(row, accumulator.data(), group);
    first = false;
  };
  const int32_t saved = MaxRowCount;
  MaxRowCount = -1;
  {
    TSinkScope scope(sink_, merge);
    FillResult();
  }
  MaxRowCount = saved;
  if (first) result.InitRecord(accumulator.data());
  aggregator.Finish(accumulator.data(), group);
  if (MaxRowCount != 0) WriteResultRow(accumulator.data());
}

bool TDataQuery::FillGroupsInMemory() {
  if (!Grouped || AggregateOnly || GroupBy.empty() || HasBlobColumns || ProgressCallback != nullptr ||
      GroupMemory == 0) {
    return false;
  }
  engine::TDataCursor& result = *ResultCursor;
  const engine::TTableInfo info = result.GetTableInfo();
  // Groups are told apart by the bytes of the keys the record sort would build; strings under
  // a collation may be equal with different bytes, so those take the sort.
  std::vector<FieldDesc> fields;
  size_t keySize = 0;
  for (const auto& g : GroupBy) {
    const FieldDesc& f = result.GetFieldDesc(static_cast<uint32_t>(g->ColumnNo));
    if ((f.FieldType == engine::fldZString && info.LanguageId != 0) || f.IsAutoInc() || f.IsBlob()) return false;
    fields.push_back(f);
    fields.back().Descending = false;
    keySize += f.PhysicalSize + 1u;
  }
  const size_t recordSize = result.GetRecordSize();
  struct TGroup {
    std::vector<uint8_t> Output;
    TGroupState State;
  };
  std::vector<TGroup> groups;
  std::unordered_map<std::string, size_t> index;
  TAggregator aggregator(*this, result);
  std::string key(keySize, '\0');
  // A bound on what the open groups hold; past it the query takes the sort, which spills.
  const size_t perGroup = keySize * 2 + recordSize + ResultColumns.size() * sizeof(TAggregateState) + 128;
  const size_t maxGroups = std::max<size_t>(1, GroupMemory / perGroup);
  struct TTooManyGroups {};
  const std::function<void(const uint8_t*)> merge = [&](const uint8_t* row) {
    std::fill(key.begin(), key.end(), '\0');
    auto* at = reinterpret_cast<uint8_t*>(key.data());
    for (const FieldDesc& f : fields) {
      at[0] = row[f.Offset];
      engine::BuildFieldKey(f, row + f.Offset + 1, at, info.LanguageId, info.SortId, false, false);
      at += f.PhysicalSize + 1u;
    }
    const auto found = index.find(key);
    if (found != index.end()) {
      TGroup& g = groups[found->second];
      aggregator.Add(row, g.Output.data(), g.State);
      return;
    }
    if (groups.size() >= maxGroups) throw TTooManyGroups{};
    TGroup& g = groups.emplace_back();
    g.Output.resize(recordSize);
    aggregator.Start(row, g.Output.data(), g.State);
    index.emplace(key, groups.size() - 1);
  };
  try {
    TSinkScope scope(sink_, merge);
    FillResult();
  } catch (const TTooManyGroups&) {
    return false;
  }
  // Groups are written in the order they first met a row, each under a new record id: the
  // order the record sort leaves behind for ties of the sorts that follow (SortResult).
  engine::TEvalContext context = RowContext(*this, &result);
  for (TGroup& g : groups) {
    aggregator.Finish(g.Output.data(), g.State);
    if (Having) {
      if (!engine::EvaluateCondition(Having.get(), g.Output.data(), context)) continue;
    }
    WriteResultRow(g.Output.data());
  }
  groupedInMemory_ = true;
  return true;
}

void TDataQuery::SortResult() {
  engine::TDataCursor& result = *ResultCursor;
  auto fieldOf = [&](int32_t resultNo, bool descending) {
    FieldDesc f = result.GetFieldDesc(static_cast<uint32_t>(resultNo));
    f.Descending = descending;
    return f;
  };
  if (Grouped && !AggregateOnly && !GroupBy.empty() && !groupedInMemory_) {
    TAggregator aggregator(*this, result);
    engine::TSortOptions options;
    for (const auto& g : GroupBy) options.Fields.push_back(fieldOf(g->ColumnNo, false));
    options.Group = [&](int mode, uint8_t* record, uint8_t* output) {
      if (mode == 1) aggregator.Start(record, output);
      else aggregator.Add(record, output);
    };
    options.Finish = [&](uint8_t* output) { aggregator.Finish(output); };
    engine::TEvalContext context = RowContext(*this, &result);
    if (Having) {
      options.Filter = [&](uint8_t* output) {
        return engine::EvaluateCondition(Having.get(), output, context);
      };
    }
    SortResultBy(options);
  }
  // Groups made in memory still need their key order where no later sort sets the order.
  if (groupedInMemory_ && !Distinct && (OrderBy.empty() || OrderSatisfied)) {
    engine::TSortOptions options;
    for (const auto& g : GroupBy) options.Fields.push_back(fieldOf(g->ColumnNo, false));
    SortResultBy(options);
  }
  if (Distinct) {
    engine::TSortOptions options;
    for (const auto& c : ResultColumns) options.Fields.push_back(fieldOf(c->ResultNo, false));
    options.Distinct = true;
    SortResultBy(options);
  }
  if (!OrderBy.empty() && !OrderSatisfied) {
    engine::TSortOptions options;
    for (const auto& o : OrderBy) options.Fields.push_back(fieldOf(o->ColumnNo, o->Descending));
    options.CaseInsensitive = OrderNoCase;
    SortResultBy(options);
  }
  if (holdingRows_) SortResultBy(engine::TSortOptions{});
}

void TDataQuery::WriteResultRow(uint8_t* row) {
  engine::TDataCursor& result = *ResultCursor;
  if (!holdingRows_) {
    EmptyStaleResult();
    result.InsertRecord(row, false);
    return;
  }
  const size_t size = result.GetRecordSize();
  if (heldRows_.size() + size > kHeldRowBytes) {
    InsertHeldRows();
    result.InsertRecord(row, false);
    return;
  }
  heldRows_.insert(heldRows_.end(), row, row + size);
}

void TDataQuery::InsertHeldRows() {
  engine::TDataCursor& result = *ResultCursor;
  holdingRows_ = false;
  EmptyStaleResult();
  const size_t size = result.GetRecordSize();
  for (size_t at = 0; at + size <= heldRows_.size(); at += size) result.InsertRecord(heldRows_.data() + at, false);
  DoneWithHeldRows();
}

void TDataQuery::DoneWithHeldRows() {
  heldRows_.clear();
  // Memory kept for the session's next statement; more than that is not held meanwhile.
  if (heldRows_.capacity() > engine::kMostKeptRowBytes) heldRows_.shrink_to_fit();
}

void TDataQuery::SortResultBy(const engine::TSortOptions& options) {
  engine::TDataCursor& result = *ResultCursor;
  if (holdingRows_) {
    holdingRows_ = false;
    const bool written = result.ReplaceRecordsExclusive(options, heldRows_);
    if (written) {
      resultStale_ = false;
      DoneWithHeldRows();
      return;
    }
    holdingRows_ = true;
    InsertHeldRows();
  }
  EmptyStaleResult();
  if (!options.Fields.empty()) result.AddIndexExclusive(options);
}

void TDataQuery::EmptyStaleResult() {
  if (!resultStale_) return;
  resultStale_ = false;
  ResultCursor->EmptyTable();
}

// ---------------------------------------------------------------------------------------------
// Sub-selects.

bool TDataQuery::BindSubSelectColumn(TExpToken& node) {
  if (ResultCursor == nullptr || !ResultCursor->IsOpen() || ResultColumns.empty()) return false;
  const TResultField& c = *ResultColumns.front();
  TExpTree typed = ReadValue(*ResultCursor, static_cast<uint32_t>(c.ResultNo), nullptr);
  node.FieldName = c.ResultName;
  node.TableName = c.Correlation;
  node.FieldNo = c.ResultNo;
  node.SourceRef = nullptr;
  node.DataType = typed->DataType;
  node.SubType = typed->SubType;
  node.Scale = typed->Scale;
  node.SetDataSize(typed->DataSize);
  return true;
}

int64_t TDataQuery::FilterSubSelect(const TExpToken& comparison) {
  if (ResultCursor == nullptr || !ResultCursor->IsOpen()) return 0;
  // The test is "=": a NULL value finds the sub-select's NULLs, as NULL = NULL holds.
  if (comparison.Left == nullptr) return 0;
  TExpTree copy(engine::CopyExpressionTree(&comparison));
  copy->Right->NodeClass = engine::ncColumn;
  copy->Right->SourceRef = nullptr;
  engine::TEvalContext context = RowContext(*this, ResultCursor.get());
  TExpTree prepared = engine::PrepareExpressionTree(copy.get(), context, true, false);
  if (SubSelectFilter == nullptr) {
    SubSelectFilter = ResultCursor->AddFilter(nullptr, std::string_view(), true, false, false, false, nullptr, true,
                                              prepared.get());
    prepared.release();
    ResultCursor->ActivateFilter(SubSelectFilter);
  } else {
    ResultCursor->SetFilterExpression(prepared.get(), SubSelectFilter);
    prepared.release();
  }
  return ResultCursor->GetRecordCount();
}

}  // namespace tovenmarsh::sql
