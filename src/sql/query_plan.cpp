// SELECT preparation: opening the source tables, resolving and naming the result columns,
// HAVING's aggregates as result columns, and the ORDER BY, GROUP BY and DISTINCT checks.
#include <algorithm>
#include <unordered_map>

#include "platform/win1252.h"

#include "engine/base/engine_strings.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_typecheck.h"
#include "engine/expr/expr_types.h"
#include "sql/data_query.h"
#include "sql/select_exec.h"
#include "sql/sql_messages.h"
#include "sql/table_join.h"

namespace tovenmarsh::sql {

using engine::TExpToken;
using engine::TExpTree;
using M = TSqlMessage;

namespace {

// A limit shared by the result columns, ORDER BY, GROUP BY and DISTINCT.
constexpr size_t kMaxColumns = 1024;
// Result names are cut to 30 characters, keeping the end of the name.
constexpr size_t kMaxResultName = 30;

// Keeps the last n characters: Last("abcdef", 3) gives "def", and a string no longer than n is
// returned whole.
std::string Last(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

// A result name in the form that compares as SameText does.
std::string UpperName(const std::string& s) {
  // Upper-cases byte by byte in Win1252, so each name has one key in the taken maps.
  std::string upper(s);
  for (char& c : upper) c = platform::Win1252Upper(c);
  return upper;
}

uint8_t AggregateOfOperator(uint8_t op) {
  switch (op) {
    case engine::opSum: return agSum;
    case engine::opCount: return agCount;
    case engine::opMin: return agMin;
    case engine::opMax: return agMax;
    case engine::opAvg: return agAvg;
    default: return agNone;
  }
}

// The source tables whose columns an expression reads, each once; a name that does not resolve
// is left to the type check, which reports it.
void TablesOf(const TDataQuery& query, const TExpToken* node, std::vector<const TSourceTable*>& tables) {
  // Only column nodes with a nonzero field number are collected, so "*" and unknown names add
  // nothing.
  if (node == nullptr) return;
  if (node->NodeClass == engine::ncColumn) {
    int16_t fieldNo = 0;
    const TSourceTable* t = query.FindSourceColumn(node->TableName, node->FieldName, fieldNo);
    if (t != nullptr && fieldNo != 0 && std::find(tables.begin(), tables.end(), t) == tables.end()) {
      tables.push_back(t);
    }
    return;
  }
  TablesOf(query, node->Left, tables);
  TablesOf(query, node->Right, tables);
  TablesOf(query, node->Third, tables);
}

// A join condition compares columns of one table with columns of another: walking the
// conditions through AND and NOT (an OR is tested per row as a whole), a comparison of columns
// whose one side reads two tables or more is refused.
void CheckJoinOperands(const TDataQuery& query, const TExpToken* node) {
  // Only NOT, AND and comparisons are walked; any other node, OR included, ends the check for that
  // branch.
  if (node == nullptr) return;
  if (node->NodeClass == engine::ncUnary && node->Operator == engine::opNot) {
    CheckJoinOperands(query, node->Left);
    return;
  }
  if (node->NodeClass != engine::ncBinary) return;
  if (node->Operator == engine::opAnd) {
    CheckJoinOperands(query, node->Left);
    CheckJoinOperands(query, node->Right);
    return;
  }
  // Only operators from opEqual to opLessEqual are treated as comparisons.
  if (node->Operator < engine::opEqual || node->Operator > engine::opLessEqual) return;
  std::vector<const TSourceTable*> left, right;
  TablesOf(query, node->Left, left);
  TablesOf(query, node->Right, right);
  // "a.x + b.y = c.z" fails, because one side reads two tables; "a.x = 5" passes, because one side
  // reads none.
  if (!left.empty() && !right.empty() && (left.size() > 1 || right.size() > 1)) {
    RaiseSqlError(M::JoinMultipleTables);
  }
}

}  // namespace

void TDataQuery::Prepare() {
  // An executed query keeps its result until the statement is freed.
  if (Statement->Directory() == nullptr || Executed) return;
  // Only SELECT statements have preparation here; other kinds do nothing.
  switch (Kind) {
    case skSelect: PrepareSelect(); break;
    default: break;
  }
}

// Tables are searched in SourceTables order, and the first table that has the column wins. An
// empty column or "*" returns the first table whose correlation matches, with fieldNo 0. With a
// correlation, the search gives up at the first matching table that lacks the column.
TSourceTable* TDataQuery::FindSourceColumn(const std::string& correlation, const std::string& column,
                                           int16_t& fieldNo) const {
  fieldNo = 0;
  for (const auto& t : SourceTables) {
    if (!correlation.empty() && !engine::SameText(t->Correlation, correlation)) continue;
    if (column.empty() || column == "*") return t.get();
    fieldNo = t->FieldNumberOf(column);
    if (fieldNo != 0) return t.get();
    if (!correlation.empty()) return nullptr;
  }
  return nullptr;
}

// With a correlation, both correlation and column name must match. Without one, a plain column
// matches by its column name, and any column, aggregates included even when they are not allowed,
// matches by its result name (for example "Sum Of a").
bool TDataQuery::FindResultColumn(bool allowAggregates, const std::string& column, int32_t& number,
                                  const std::string& correlation) const {
  for (const auto& c : ResultColumns) {
    const bool aggregateOk = allowAggregates || c->Aggregate == agNone;
    if (!correlation.empty()) {
      if (aggregateOk && engine::SameText(c->Correlation, correlation) && engine::SameText(c->ColumnName, column)) {
        number = c->ResultNo;
        return true;
      }
      continue;
    }
    if ((aggregateOk && !c->Calculated && engine::SameText(c->ColumnName, column)) ||
        engine::SameText(c->ResultName, column)) {
      number = c->ResultNo;
      return true;
    }
  }
  return false;
}

// The base is the alias, else the aggregate prefix plus the column name, else an expression name
// indexed by the aggregate kind. A clash adds "_1", "_2" and so on, trimming the base so the whole
// name stays within 30 characters: a 30-character base becomes its last 28 characters plus "_1".
std::string TDataQuery::MakeResultName(const std::string& column, const std::string& alias,
                                       const TResultField* self, uint8_t aggregate,
                                       const std::unordered_map<std::string, int>* taken) const {
  static const char* const kPrefix[] = {"", "Sum Of ", "Min Of ", "Max Of ", "Average Of ", "Count Of "};
  static const char* const kExpr[] = {"Expression", "Sum Of Expr", "Min Of Expr", "Max Of Expr", "Average Of Expr",
                                      "Count Of Expr"};
  std::string base;
  if (!alias.empty()) {
    base = Last(alias, kMaxResultName);
  } else if (!column.empty()) {
    base = Last(std::string(kPrefix[aggregate]) + column, kMaxResultName);
  } else {
    base = kExpr[aggregate];
  }
  std::string name = base;
  int n = 0;
  // With the taken map, a name counts as taken only while its count is above zero.
  if (taken != nullptr) {
    // The names of the other columns are known at once: the first free number is the same as
    // the one the column-by-column search below finds, without its rescans.
    auto isTaken = [taken](const std::string& n) {
      const auto found = taken->find(UpperName(n));
      return found != taken->end() && found->second > 0;
    };
    while (isTaken(name)) {
      ++n;
      const std::string suffix = "_" + std::to_string(n);
      name = Last(base, kMaxResultName - suffix.size()) + suffix;
    }
    return name;
  }
  // Without the map, every clash restarts the scan with the next number; the column itself and
  // unnamed columns are skipped.
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& c : ResultColumns) {
      if (c.get() == self || c->ResultName.empty() || !engine::SameText(c->ResultName, name)) continue;
      ++n;
      const std::string suffix = "_" + std::to_string(n);
      name = Last(base, kMaxResultName - suffix.size()) + suffix;
      clash = true;
      break;
    }
  }
  return name;
}

// A cursor that is already open is kept. Tables are numbered in JoinPosition from 1 in
// SourceTables order, and each gets a record buffer.
void TDataQuery::OpenSourceTables() {
  int16_t position = 0;
  for (const auto& t : SourceTables) {
    // A canned result may read a key range instead of the whole table: the order of the
    // walk is chosen when the conditions are planned.
    if (t->Cursor == nullptr || !t->Cursor->IsOpen()) t->Open(PasswordOwner, PasswordCallback, Writable, !RequestLive);
    t->JoinPosition = ++position;
    t->AllocateRecordBuffer();
  }
}

// Checks every name and adds up the width, with "*" counted as the field count of its tables,
// before any column is named.
void TDataQuery::CountResultColumns() const {
  // Every name is checked in the order naming would meet it, so that a wrong name is reported
  // as before; the width is known before any column is named, which costs a search through the
  // names made so far per column.
  size_t count = 0;
  for (const auto& column : ResultColumns) {
    int16_t fieldNo = 0;
    if (column->CountAll) {
      TSourceTable* table = FindSourceColumn(column->Correlation, "*", fieldNo);
      // COUNT(*) needs a table that resolves and has at least one field.
      if (table == nullptr || table->Cursor->GetFieldCount() == 0) {
        RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
      }
      ++count;
    } else if (column->ColumnName == "*") {
      if (!column->NoAlias) RaiseSqlError(M::AllColumnsAlias, {column->Alias, column->ColumnName});
      if (column->Correlation.empty()) {
        // A bare "*" counts the fields of every source table.
        for (const auto& t : SourceTables) count += t->Cursor->GetFieldCount();
      } else {
        TSourceTable* table = FindSourceColumn(column->Correlation, "*", fieldNo);
        if (table == nullptr) RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
        count += table->Cursor->GetFieldCount();
      }
    } else {
      if (!column->Calculated) {
        TSourceTable* table = FindSourceColumn(column->Correlation, column->ColumnName, fieldNo);
        if (table == nullptr || fieldNo == 0) {
          RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
        }
      }
      ++count;
    }
  }
  if (count > kMaxColumns) RaiseSqlError(M::MaxResultColumns, {std::to_string(kMaxColumns)});
}

// The columns are taken out and rebuilt one by one: "*" is expanded, each column is resolved,
// ResultNo runs from 1, and each name is made unique against the taken map.
void TDataQuery::ResolveSelectColumns() {
  CountResultColumns();
  std::vector<std::unique_ptr<TResultField>> columns;
  columns.swap(ResultColumns);
  int16_t resultNo = 0;
  size_t aggregates = 0, plain = 0;
  // Upper-case names of the columns named so far.
  std::unordered_map<std::string, int> taken;
  for (auto& column : columns) {
    // Counted per written column, so a "*" counts once as a plain column.
    if (column->Aggregate != agNone) ++aggregates;
    else ++plain;
    if (column->CountAll) {
      int16_t fieldNo = 0;
      TSourceTable* table = FindSourceColumn(column->Correlation, "*", fieldNo);
      if (table == nullptr || table->Cursor->GetFieldCount() == 0) {
        RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
      }
      column->SourceTable = table;
      // The correlation is replaced by the one of the table that was found.
      column->Correlation = table->Correlation;
      column->FieldNo = 1;
      column->ResultNo = ++resultNo;
      ResultColumns.push_back(std::move(column));
      // COUNT(*) is named "Count Of *" unless it has an alias.
      ResultColumns.back()->ResultName =
          MakeResultName("*", ResultColumns.back()->NoAlias ? "" : ResultColumns.back()->Alias, ResultColumns.back().get(),
                         agCount, &taken);
      ++taken[UpperName(ResultColumns.back()->ResultName)];
      continue;
    }
    if (column->ColumnName == "*") {
      if (!column->NoAlias) RaiseSqlError(M::AllColumnsAlias, {column->Alias, column->ColumnName});
      std::vector<TSourceTable*> tables;
      if (column->Correlation.empty()) {
        for (const auto& t : SourceTables) tables.push_back(t.get());
        // SourceTables can hold the tables out of text order, since a right-joined table goes
        // first; sorting on TextOrder brings back the FROM order.
        std::sort(tables.begin(), tables.end(),
                  [](const TSourceTable* a, const TSourceTable* b) { return a->TextOrder < b->TextOrder; });
      } else {
        int16_t fieldNo = 0;
        TSourceTable* table = FindSourceColumn(column->Correlation, "*", fieldNo);
        if (table == nullptr) RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
        tables.push_back(table);
      }
      for (TSourceTable* t : tables) {
        for (uint32_t i = 1; i <= t->Cursor->GetFieldCount(); ++i) {
          const engine::FieldDesc& f = t->Cursor->GetFieldDesc(i);
          auto expanded = std::make_unique<TResultField>(this);
          expanded->SourceTable = t;
          expanded->Correlation = t->Correlation;
          expanded->ColumnName = f.Name;
          expanded->FieldNo = static_cast<int16_t>(f.FieldNumber);
          expanded->ResultNo = ++resultNo;
          // Each expanded column gets a column node of its own, so it is type-checked as a written
          // column would be.
          expanded->Expression = engine::NewExpTree();
          expanded->Expression->NodeClass = engine::ncColumn;
          expanded->Expression->FieldName = f.Name;
          expanded->Expression->TableName = t->Correlation;
          expanded->Expression->Text = f.Name;
          ResultColumns.push_back(std::move(expanded));
          ResultColumns.back()->ResultName = MakeResultName(f.Name, "", ResultColumns.back().get(), agNone, &taken);
          ++taken[UpperName(ResultColumns.back()->ResultName)];
        }
      }
      continue;
    }
    if (!column->Calculated) {
      int16_t fieldNo = 0;
      TSourceTable* table = FindSourceColumn(column->Correlation, column->ColumnName, fieldNo);
      if (table == nullptr || fieldNo == 0) {
        RaiseSqlError(M::InvalidSourceColumn, {column->ColumnName, column->Correlation});
      }
      column->SourceTable = table;
      column->Correlation = table->Correlation;
      column->FieldNo = fieldNo;
    }
    column->ResultNo = ++resultNo;
    ResultColumns.push_back(std::move(column));
    TResultField& c = *ResultColumns.back();
    // A calculated column gets "Expression", or "Sum Of Expr" and the like for an aggregate,
    // unless it has an alias.
    c.ResultName = MakeResultName(c.Calculated ? "" : c.ColumnName, c.NoAlias ? "" : c.Alias, &c, c.Aggregate, &taken);
    ++taken[UpperName(c.ResultName)];
  }
  // The count is checked again after "*" has been expanded.
  if (ResultColumns.size() > kMaxColumns) RaiseSqlError(M::MaxResultColumns, {std::to_string(kMaxColumns)});
  // Mixing aggregates with plain columns, as in "SELECT a, SUM(b)", needs GROUP BY.
  if (aggregates > 0 && plain > 0 && GroupBy.empty()) RaiseSqlError(M::AggregateWithoutGroupBy);
  TypeCheckResultColumns();
}

void TDataQuery::TypeCheckResultColumns() {
  TQueryLocale locale(Statement->LanguageId(), Statement->SortId());
  // Upper-case result names of all columns, for renaming a parenthesised column: counted
  // at the first such column, as most select lists have none.
  std::unordered_map<std::string, int> taken;
  bool counted = false;
  for (auto& column : ResultColumns) {
    TResultField& c = *column;
    if (c.CountAll) {
      c.DataType = engine::fldInt32;
      c.DataSize = 4;
      continue;
    }
    // For an aggregate, its argument is checked rather than the function node.
    TExpToken* value = c.Aggregate != agNone ? c.Expression->Left : c.Expression.get();
    CheckQueryTree(*this, value, false, "source columns");
    // A column written in parentheses, as in "(a)", was parsed as calculated; when the check finds
    // it is a plain column, it is turned back into one and, without an alias, renamed from
    // "Expression" to its column's name.
    if (c.Aggregate == agNone && c.Calculated && value->NodeClass == engine::ncColumn) {
      // A parenthesised column is a plain column.
      c.Calculated = false;
      c.SourceTable = static_cast<TSourceTable*>(value->SourceRef);
      c.FieldNo = value->FieldNo;
      c.Correlation = c.SourceTable->Correlation;
      c.ColumnName = value->FieldName;
      if (c.NoAlias) {
        if (!counted) {
          counted = true;
          for (const auto& other : ResultColumns) {
            if (!other->ResultName.empty()) ++taken[UpperName(other->ResultName)];
          }
        }
        // The column's old name is released first, so it does not count against its own new name.
        if (!c.ResultName.empty()) --taken[UpperName(c.ResultName)];
        c.ResultName.clear();
        c.ResultName = MakeResultName(c.ColumnName, "", &c, agNone, &taken);
        ++taken[UpperName(c.ResultName)];
      }
    }
    c.DataType = value->DataType;
    c.SubType = value->SubType;
    c.DataSize = value->DataSize;
    c.Scale = value->Scale;
    // COUNT gives a 4-byte integer and AVG an 8-byte float; SUM of an integer type gives a 4-byte
    // integer. MIN, MAX and other sums keep their argument's type.
    switch (c.Aggregate) {
      case agCount:
        c.DataType = engine::fldInt32;
        c.SubType = 0;
        c.DataSize = 4;
        break;
      case agAvg:
        c.DataType = engine::fldFloat;
        c.SubType = 0;
        c.DataSize = 8;
        break;
      case agSum:
        // Integer sums are accumulated wide and kept in a 32-bit integer.
        if (engine::IsIntegerType(c.DataType)) {
          c.DataType = engine::fldInt32;
          c.SubType = 0;
          c.DataSize = 4;
        }
        break;
      default: break;
    }
    // A string column longer than the largest string size, plus its terminator, is refused.
    if (c.DataType == engine::fldZString && c.DataSize > engine::kMaxStringSize + 1) {
      RaiseSqlError(M::ColumnTooLarge, {c.Text});
    }
    if (c.DataType == engine::fldBlob) HasBlobColumns = true;
  }
}

void TDataQuery::RewriteHaving() {
  {
    TQueryLocale locale(Statement->LanguageId(), Statement->SortId());
    engine::TTypeCheckSettings settings;
    settings.ErrorCode = engine::kErrSql;
    settings.Context = "HAVING clause";
    // HAVING columns are resolved against the source tables; "*" (from COUNT(*)) is typed as a
    // 4-byte integer without a field.
    settings.Resolver = [this](TExpToken& node) {
      int16_t fieldNo = 0;
      std::string correlation = node.TableName;
      TSourceTable* t = FindSourceColumn(correlation, node.FieldName, fieldNo);
      if (t == nullptr || (fieldNo == 0 && node.FieldName != "*")) return false;
      if (node.FieldName == "*") {
        node.SourceRef = t;
        node.DataType = engine::fldInt32;
        node.SetDataSize(4);
        return true;
      }
      // The table name is cleared while the column is resolved against the cursor, and put back
      // afterwards.
      node.TableName.clear();
      if (!engine::ResolveSourceColumn(*t->Cursor, node)) return false;
      node.SourceRef = t;
      node.TableName = correlation;
      return true;
    };
    engine::CheckExpressionTypes(settings, true, nullptr, Having.get());
    // HAVING must type-check as a boolean.
    if (Having->DataType != engine::fldBool) RaiseSqlError(M::HavingNotBoolean);
  }
  // Every aggregate and column becomes a reference to the result column that holds it.
  std::function<void(TExpToken*)> rewrite = [&](TExpToken* node) {
    if (node == nullptr) return;
    const uint8_t aggregate = node->NodeClass == engine::ncFunction ? AggregateOfOperator(node->Operator) : uint8_t{agNone};
    const TResultField* found = nullptr;
    if (aggregate != agNone) {
      for (const auto& c : ResultColumns) {
        if (c->Aggregate != aggregate) continue;
        // COUNT(*) matches only a CountAll column; any other aggregate needs a select column of
        // the same kind with an equal argument tree, so "HAVING SUM(a) > 10" needs SUM(a) in the
        // select list.
        const bool countAll = node->Left != nullptr && node->Left->FieldName == "*";
        if ((countAll && c->CountAll) ||
            (!countAll && !c->CountAll && engine::SameExpressionTree(c->Expression->Left, node->Left))) {
          found = c.get();
          break;
        }
      }
      if (found == nullptr) RaiseSqlError(M::HavingNotFound);
    } else if (node->NodeClass == engine::ncColumn) {
      for (const auto& c : ResultColumns) {
        if (c->Aggregate == agNone && !c->Calculated && c->SourceTable == node->SourceRef &&
            c->FieldNo == node->FieldNo) {
          found = c.get();
          break;
        }
      }
      if (found == nullptr) RaiseSqlError(M::HavingNotFound);
    } else {
      rewrite(node->Left);
      rewrite(node->Right);
      rewrite(node->Third);
      return;
    }
    // The matched subtree is freed and the node becomes a reference to the result column, typed
    // from ResultCursor, so this step needs the result cursor to exist.
    engine::FreeExpressionTree(node->Left);
    engine::FreeExpressionTree(node->Right);
    engine::FreeExpressionTree(node->Third);
    node->NodeClass = engine::ncColumn;
    node->Operator = engine::opNone;
    node->SourceRef = nullptr;
    node->FieldName = found->ResultName;
    node->FieldNo = static_cast<int16_t>(found->ResultNo);
    TExpTree typed = ReadValue(*ResultCursor, found->ResultNo, nullptr);
    node->DataType = typed->DataType;
    node->SubType = typed->SubType;
    node->Scale = typed->Scale;
    node->SetDataSize(typed->DataSize);
  };
  rewrite(Having.get());
}

// A number must lie between 1 and the column count and must not refer to a blob; a name is looked
// up among non-aggregate columns and stored as its number.
void TDataQuery::ResolveOrderBy() {
  if (OrderBy.size() > kMaxColumns) RaiseSqlError(M::OrderByMaxColumns, {std::to_string(kMaxColumns)});
  for (auto& item : OrderBy) {
    if (item->ColumnName.empty()) {
      if (item->ColumnNo < 1 || item->ColumnNo > static_cast<int32_t>(ResultColumns.size()) ||
          ResultColumns[static_cast<size_t>(item->ColumnNo - 1)]->DataType == engine::fldBlob) {
        RaiseSqlError(M::OrderByColumnNumber, {std::to_string(item->ColumnNo)});
      }
      continue;
    }
    int32_t number = 0;
    if (!FindResultColumn(false, item->ColumnName, number, item->Correlation)) {
      RaiseSqlError(M::OrderByColumnName, {item->ColumnName, item->Correlation});
    }
    item->ColumnNo = number;
  }
}

void TDataQuery::ResolveGroupBy() {
  if (GroupBy.size() > kMaxColumns) RaiseSqlError(M::GroupByMaxColumns, {std::to_string(kMaxColumns)});
  for (auto& item : GroupBy) {
    // A number must lie between 1 and the result column count; a name is resolved to its number.
    if (item->ColumnName.empty()) {
      if (item->ColumnNo < 1 || item->ColumnNo > static_cast<int32_t>(ResultColumns.size())) {
        RaiseSqlError(M::GroupByColumnNumber, {std::to_string(item->ColumnNo)});
      }
    } else {
      int32_t number = 0;
      if (!FindResultColumn(false, item->ColumnName, number, item->Correlation)) {
        RaiseSqlError(M::GroupByColumnName, {item->ColumnName, item->Correlation});
      }
      item->ColumnNo = number;
    }
    // Either way, a blob column cannot be grouped.
    const TResultField& c = *ResultColumns[static_cast<size_t>(item->ColumnNo - 1)];
    if (c.DataType == engine::fldBlob) RaiseSqlError(M::GroupByBlob, {c.ResultName});
  }
}

// DISTINCT compares whole rows, so any blob column refuses it.
void TDataQuery::CheckDistinct() {
  if (ResultColumns.size() > kMaxColumns) RaiseSqlError(M::DistinctMaxColumns, {std::to_string(kMaxColumns)});
  for (const auto& c : ResultColumns) {
    if (c->DataType == engine::fldBlob) RaiseSqlError(M::DistinctBlob, {c->ResultName});
  }
}

void TDataQuery::PrepareSelect() {
  ReleaseExecution();
  // Sub-selects open their sources as the statement does: a table opened read-only cannot also be
  // opened for writing in the same session, and INSERT ... SELECT may read its own target.
  Writable = RequestLive && !HasInto;
  OpenSourceTables();
  ResolveSelectColumns();
  // HAVING needs GROUP BY; a select list made only of aggregates becomes one group.
  if (GroupBy.empty()) {
    if (Having) RaiseSqlError(M::HavingWithoutGroupBy);
    const bool allAggregates = std::all_of(ResultColumns.begin(), ResultColumns.end(),
                                           [](const auto& c) { return c->Aggregate != agNone; });
    if (allAggregates) AggregateOnly = Grouped = true;
    // The shortcut needs exactly one table and a select list that is only COUNT(*).
    CountStarShortcut = SourceTables.size() == 1 && ResultColumns.size() == 1 && ResultColumns[0]->CountAll;
  } else {
    Grouped = true;
  }
  // The first source table drives the walk; after a right join this is the right-joined table.
  DrivingTable = SourceTables.empty() ? nullptr : SourceTables.front().get();
  if (RequestLive) FindOrderIndex();
  // A live result ends preparation here, without resolving ORDER BY or GROUP BY and without a
  // result cursor.
  if (CanBeLive()) {
    Live = true;
    DrivingTable->Cursor->SetQueryResult(true);
    InstallLiveFields();
    return;
  }
  // Join operands are checked only when there is more than one table.
  if (SourceTables.size() > 1) CheckJoinOperands(*this, Condition.get());
  ResolveOrderBy();
  if (Grouped && !AggregateOnly) ResolveGroupBy();
  if (Distinct) CheckDistinct();
  CreateResultCursor();
  CreateResultTable();
  // HAVING is rewritten last, because it reads the column types from ResultCursor.
  if (Having) RewriteHaving();
}

}  // namespace tovenmarsh::sql
