// The INSERT, UPDATE and DELETE parsers: target table, target columns, values, WHERE and the
// trailing NOAUTOINC and COMMIT INTERVAL options.
// Implements the INSERT, UPDATE and DELETE parsing calls of TDataQuery in sql/data_query.h.
#include "sql/data_query.h"

#include "engine/expr/expr_parser.h"
#include "sql/sql_messages.h"

namespace tovenmarsh::sql {

using engine::TExpTree;
using M = TSqlMessage;

namespace {
// This is the context string shared by every target-column parse in this file.
constexpr const char* kTableColumnContext = "table column";
}  // namespace

// An empty value, meaning end, comma, ")" or ";", is rejected before parsing. Parameters are
// allowed, and MarkedText keeps the value's source text next to its expression.
void TDataQuery::ParseValue() {
  auto& p = P();
  if (p.TokenIs(engine::tkEnd) || p.TokenIs(',') || p.TokenIs(')') || p.TokenIs(';')) {
    RaiseSqlError(M::ValueExpressionEmpty);
  }
  auto value = std::make_unique<TUpdateValue>(this);
  value->Expression = ParseClause(engine::pfParameters, "value expression");
  value->Text = p.MarkedText();
  UpdateValues.push_back(std::move(value));
}

void TDataQuery::ParseTargetColumn(TSourceTable* target) {
  auto field = std::make_unique<TUpdateField>(this);
  field->SourceTable = target;
  std::string name;
  field->Expression = ParseColumnReference(kTableColumnContext, M::TableColumnEmpty, name);
  field->ColumnName = name;
  // The qualifier of the reference becomes the correlation, so "t.qty" gives "t".
  field->Correlation = field->Expression->TableName;
  UpdateFields.push_back(std::move(field));
}

// This is entered on the INSERT token, which the first NextToken consumes.
void TDataQuery::ParseInsert() {
  auto& p = P();
  Writable = true;
  p.NextToken();
  if (!p.IsKeyword("INTO")) RaiseSqlError(M::IntoExpected, {p.TokenText()});
  p.NextToken();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) p.NextToken();
  if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
    RaiseSqlError(memory ? M::TableAfterIntoKeyword : M::TableAfterIntoClause, {p.TokenText()});
  }
  auto table = NewSourceTable(ReadTableName(), memory);
  // Any name or string after the table, other than VALUES or SELECT, is the correlation name.
  // There is no AS form here.
  if ((p.TokenIs(engine::tkName) || p.TokenIs(engine::tkString)) && !p.IsKeyword("VALUES") &&
      !p.IsKeyword("SELECT")) {
    table->SetCorrelationName(p.TokenText());
    table->correlationGiven_ = true;
    p.NextToken();
  }
  TSourceTable* target = table.get();
  AddSourceTable(std::move(table), false);
  if (p.TokenIs('(')) {
    p.NextToken();
    while (true) {
      ParseTargetColumn(target);
      if (!p.TokenIs(',')) break;
      p.NextToken();
    }
    if (!p.TokenIs(')')) RaiseSqlError(M::ColumnListRightParen, {p.TokenText()});
    p.NextToken();
  } else {
    // Every column of the table, in field order, once the table is known.
    auto field = std::make_unique<TUpdateField>(this);
    field->SourceTable = target;
    field->ColumnName = "*";
    UpdateFields.push_back(std::move(field));
  }
  if (p.IsKeyword("VALUES")) {
    p.NextToken();
    if (!p.TokenIs('(')) RaiseSqlError(M::ValuesLeftParen, {p.TokenText()});
    p.NextToken();
    while (true) {
      ParseValue();
      if (!p.TokenIs(',')) break;
      p.NextToken();
    }
    if (!p.TokenIs(')')) RaiseSqlError(M::ValuesRightParen, {p.TokenText()});
    p.NextToken();
  } else if (p.IsKeyword("SELECT")) {
    // The SELECT becomes a separate query on the same Statement, which owns it. InsertQuery points
    // to it and it is parsed in place with Parse(true).
    auto query = std::make_unique<TDataQuery>(Statement);
    TDataQuery* select = query.get();
    Statement->AddQuery(std::move(query));
    select->RequestLive = true;
    InsertSelect = true;
    InsertQuery = select;
    select->Parse(true);
  } else {
    RaiseSqlError(M::ValuesOrSelect, {p.TokenText()});
  }
  // The order is fixed: NOAUTOINC comes before the commit interval.
  if (p.IsKeyword("NOAUTOINC")) {
    NoAutoInc = true;
    p.NextToken();
  }
  ParseCommitInterval();
  ExpectEnd(M::EndOfInsert);
}

void TDataQuery::ParseUpdate() {
  auto& p = P();
  Writable = true;
  p.NextToken();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) p.NextToken();
  if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
    RaiseSqlError(M::TableExpected, {p.TokenText()});
  }
  auto table = NewSourceTable(ReadTableName(), memory);
  // After AS, the next token must be a name. Without AS, any name or string other than SET is
  // taken as the correlation.
  bool hasAs = p.IsKeyword("AS");
  if (hasAs) {
    p.NextToken();
    if (!TokenIsName()) RaiseSqlError(M::SymbolAfterAs, {p.TokenText()});
  }
  if (hasAs ||
      ((p.TokenIs(engine::tkName) || p.TokenIs(engine::tkString)) && !p.IsKeyword("SET"))) {
    table->SetCorrelationName(p.TokenText());
    table->correlationGiven_ = true;
    p.NextToken();
  }
  TSourceTable* target = table.get();
  AddSourceTable(std::move(table), false);
  if (!p.IsKeyword("SET")) RaiseSqlError(M::SetExpected, {p.TokenText()});
  p.NextToken();
  // Each assignment appends one field and one value in the same turn, so UpdateFields and
  // UpdateValues pair up by position.
  while (true) {
    ParseTargetColumn(target);
    if (!p.TokenIs('=')) RaiseSqlError(M::AssignmentExpected, {p.TokenText()});
    p.NextToken();
    ParseValue();
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
  ParseWhere();
  if (p.IsKeyword("NOAUTOINC")) {
    NoAutoInc = true;
    p.NextToken();
  }
  ParseCommitInterval();
  ExpectEnd(M::EndOfUpdate);
}

// The grammar is DELETE FROM [MEMORY] table [[AS] alias] [WHERE ...] [commit interval], with no
// NOAUTOINC.
void TDataQuery::ParseDelete() {
  auto& p = P();
  Writable = true;
  p.NextToken();
  if (!p.IsKeyword("FROM")) RaiseSqlError(M::FromExpected, {p.TokenText()});
  p.NextToken();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) p.NextToken();
  if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
    RaiseSqlError(M::TableExpected, {p.TokenText()});
  }
  auto table = NewSourceTable(ReadTableName(), memory);
  bool hasAs = p.IsKeyword("AS");
  if (hasAs) {
    p.NextToken();
    if (!TokenIsName()) RaiseSqlError(M::SymbolAfterAs, {p.TokenText()});
  }
  // The alias check excludes WHERE and NOJOINOPTIMIZE, since either may follow the table directly.
  if (hasAs || ((p.TokenIs(engine::tkName) || p.TokenIs(engine::tkString)) &&
                !p.IsKeyword("WHERE") && !p.IsKeyword("NOJOINOPTIMIZE"))) {
    table->SetCorrelationName(p.TokenText());
    table->correlationGiven_ = true;
    p.NextToken();
  }
  AddSourceTable(std::move(table), false);
  ParseWhere();
  ParseCommitInterval();
  ExpectEnd(M::EndOfDelete);
}

}  // namespace tovenmarsh::sql
