// The SELECT parser (also the grammar of sub-selects and of INSERT ... SELECT): select list,
// INTO, FROM with joins, WHERE, GROUP BY, HAVING, ORDER BY and the trailing options.
// Implements the SELECT parsing calls of TDataQuery in sql/data_query.h.
#include "sql/data_query.h"

#include "engine/expr/expr_parser.h"
#include "platform/format_settings.h"
#include "sql/sql_messages.h"

namespace tovenmarsh::sql {

using engine::TExpToken;
using engine::TExpTree;
using M = TSqlMessage;

namespace {

// Context name handed to ParseClause for ON conditions, so their errors are worded as the WHERE
// ones are.
constexpr const char* kWhereContext = "WHERE or JOIN clause";

// Join kinds as stamped on ON comparisons.
constexpr int kJoinInner = 1;
// Kind 0, as passed for a plain FROM table, means no join; only the three kinds below are stamped
// on ON comparisons.
constexpr int kJoinLeft = 2;
// Left is 2 and right is 3, the same values that TSourceTable gives for the join kind of OuterOn.
constexpr int kJoinRight = 3;

// Maps a function's operator code to its aggregate kind; any other function gives agNone, and the
// column is then treated as calculated.
uint8_t AggregateOf(uint8_t functionCode) {
  switch (functionCode) {
    case engine::opSum: return agSum;
    case engine::opCount: return agCount;
    case engine::opMin: return agMin;
    case engine::opMax: return agMax;
    case engine::opAvg: return agAvg;
    default: return agNone;
  }
}

// An aggregate call anywhere in the tree, function arguments and list values included.
bool HasAggregate(const TExpToken* node) {
  // Walks Left, Right and Third, so "a + SUM(b)" or an aggregate deep inside a function argument
  // is still found.
  if (node == nullptr) return false;
  if (node->NodeClass == engine::ncFunction && AggregateOf(node->Operator) != agNone) return true;
  return HasAggregate(node->Left) || HasAggregate(node->Right) || HasAggregate(node->Third);
}

// The argument's text of an aggregate written "NAME ( argument )".
std::string ArgumentText(const std::string& text) {
  // Takes the first '(' and the last ')', so inner parentheses stay: "SUM( (a+b) )" gives open 3,
  // close 11, inner " (a+b) ", trimmed "(a+b)".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // Text that has no matching pair of parentheses is returned unchanged.
  if (open == std::string::npos || close == std::string::npos || close <= open) return text;
  std::string inner = text.substr(open + 1, close - open - 1);
  size_t first = inner.find_first_not_of(' ');
  size_t last = inner.find_last_not_of(' ');
  // An argument made only of spaces gives an empty string.
  return first == std::string::npos ? std::string() : inner.substr(first, last - first + 1);
}

}  // namespace

// Clauses are tested in one fixed order; a clause written out of that order is left unread and
// fails at ExpectEnd, or is left to the caller of a sub-select.
void TDataQuery::ParseSelect() {
  auto& p = P();
  // The result starts as writable if a live result was requested; INTO turns this off below.
  Writable = RequestLive;
  p.NextToken();
  // ALL is the default, so it is read and dropped.
  if (p.IsKeyword("ALL")) p.NextToken();
  if (p.IsKeyword("DISTINCT")) {
    Distinct = true;
    p.NextToken();
  }
  // At least one column is always parsed; each comma asks for one more.
  while (true) {
    ParseSelectColumn();
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
  if (p.IsKeyword("INTO")) {
    p.NextToken();
    bool memory = p.IsKeyword("MEMORY");
    if (memory) {
      InMemory = true;
      p.NextToken();
    }
    // The target must be a name or a quoted string; the error wording depends on whether MEMORY
    // was given.
    if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
      RaiseSqlError(memory ? M::IntoMemoryTable : M::IntoTable, {p.TokenText()});
    }
    TableName = ReadTableName();
    HasInto = true;
    // A result written into a table is never live.
    Writable = false;
  }
  // FROM is required: ParseFromClause raises an error when it is missing.
  ParseFromClause();
  ParseWhere();
  if (p.IsKeyword("GROUP")) {
    p.NextToken();
    if (!p.IsKeyword("BY")) RaiseSqlError(M::GroupBy, {p.TokenText()});
    p.NextToken();
    ParseColumnItems(false);
    Grouped = true;
  }
  if (p.IsKeyword("HAVING")) {
    p.NextToken();
    Having = ParseClause(engine::pfAggregates, "HAVING clause");
    // A HAVING clause sets both flags at once.
    HasHaving = HavingGiven = true;
  }
  if (p.IsKeyword("ORDER")) {
    p.NextToken();
    if (!p.IsKeyword("BY")) RaiseSqlError(M::OrderBy, {p.TokenText()});
    p.NextToken();
    ParseColumnItems(true);
    HasOrderBy = true;
    // NOCASE follows the whole ORDER BY list and applies to all of it, not to a single item.
    if (p.IsKeyword("NOCASE")) {
      OrderNoCase = true;
      p.NextToken();
    }
  }
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    if (!p.IsKeyword("LOCKS")) RaiseSqlError(M::LocksAfterWith, {p.TokenText()});
    WithLocks = true;
    p.NextToken();
  }
  ParseLanguageAndPassword();
  // NOJOINOPTIMIZE is accepted only after the language and password options.
  if (p.IsKeyword("NOJOINOPTIMIZE")) {
    NoJoinOptimize = true;
    p.NextToken();
  }
  // A sub-select stops at its last clause and leaves the closing token to its caller.
  if (!IsSubSelect) ExpectEnd(M::EndOfSelect);
}

void TDataQuery::ParseSelectColumn() {
  auto& p = P();
  // Catches an empty column, as in "SELECT , a" or "SELECT FROM t".
  if (p.TokenIs(engine::tkEnd) || p.TokenIs(',') || p.TokenIs(';') || p.IsKeyword("FROM")) {
    RaiseSqlError(M::SourceColumnEmpty);
  }
  auto column = std::make_unique<TResultField>(this);
  column->Expression = ParseClause(engine::pfAggregates | engine::pfAllColumns | engine::pfExtended,
                                   "source column expression");
  std::string text = p.MarkedText();
  TExpToken* tree = column->Expression.get();
  // Only a function at the root counts as an aggregate column; "SUM(a)+1" has a binary root and
  // falls through to the calculated case below.
  uint8_t aggregate =
      tree->NodeClass == engine::ncFunction ? AggregateOf(tree->Operator) : uint8_t{agNone};
  if (tree->NodeClass == engine::ncColumn) {
    column->Correlation = tree->TableName;
    column->SetColumnName(tree->FieldName);
  } else if (aggregate != agNone) {
    column->Aggregate = aggregate;
    if (aggregate == agAvg) HasAverage = true;
    // Nested aggregates such as SUM(MAX(a)) are refused.
    if (HasAggregate(tree->Left)) RaiseSqlError(M::AggregateNested);
    // The aggregate of a plain column is named from that column; ResultName is cleared so that the
    // name is made when the statement is prepared.
    if (tree->Left != nullptr && tree->Left->NodeClass == engine::ncColumn) {
      column->Correlation = tree->Left->TableName;
      column->SetColumnName(tree->Left->FieldName);
      column->ResultName.clear();
      // Only COUNT(*) counts all rows; COUNT(a) stays the count of a column.
      column->CountAll = aggregate == agCount && tree->Left->FieldName == "*";
    } else {
      column->Calculated = true;
      // Only the argument's text is kept: "SUM(a*2)" keeps "a*2".
      column->Text = ArgumentText(text);
      HasCalculated = true;
    }
  } else {
    // An aggregate anywhere below a non-aggregate root, as in "SUM(a)+1", is refused.
    if (HasAggregate(tree)) RaiseSqlError(M::AggregateInExpression);
    column->Calculated = true;
    column->Text = text;
    HasCalculated = true;
  }
  // Alias: AS name, or a following name other than INTO and FROM; "x.y" gives y.
  bool hasAs = p.IsKeyword("AS");
  if (hasAs) p.NextToken();
  // Without AS, a following name is taken as the alias unless it is INTO or FROM: "SELECT a b FROM
  // t" gives alias b.
  if (hasAs || (TokenIsName() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM"))) {
    if (!TokenIsName()) RaiseSqlError(M::SymbolAfterAs, {p.TokenText()});
    std::string alias = p.TokenText();
    p.NextToken();
    // For an alias written "x.y", only y is kept.
    if (p.TokenIs('.')) {
      p.NextToken();
      if (!TokenIsName()) RaiseSqlError(M::SymbolAfterCorrelation, {p.TokenText()});
      alias = p.TokenText();
      p.NextToken();
    }
    column->Alias = alias;
    column->ResultName = alias;
    column->NoAlias = false;
  }
  ResultColumns.push_back(std::move(column));
}

// Reads comma-separated table references, each one followed by any number of joins chained from
// left to right.
void TDataQuery::ParseFromClause() {
  auto& p = P();
  if (!p.IsKeyword("FROM")) RaiseSqlError(M::FromExpected, {p.TokenText()});
  p.NextToken();
  while (true) {
    ParseTableReference(false, 0);
    while (true) {
      // FULL OUTER JOIN is refused outright.
      if (p.IsKeyword("FULL")) RaiseSqlError(M::FullOuterJoin);
      int kind = 0;
      // A bare JOIN is an inner join; its keyword is read after the branches, as it is for the
      // other kinds.
      if (p.IsKeyword("JOIN")) {
        kind = kJoinInner;
      } else if (p.IsKeyword("INNER")) {
        p.NextToken();
        if (!p.IsKeyword("JOIN")) RaiseSqlError(M::JoinAfterInner, {p.TokenText()});
        kind = kJoinInner;
      } else if (p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) {
        bool left = p.IsKeyword("LEFT");
        p.NextToken();
        // OUTER is optional after LEFT and RIGHT.
        if (p.IsKeyword("OUTER")) p.NextToken();
        if (!p.IsKeyword("JOIN")) {
          RaiseSqlError(left ? M::JoinAfterLeft : M::JoinAfterRight, {p.TokenText()});
        }
        kind = left ? kJoinLeft : kJoinRight;
      } else {
        break;
      }
      p.NextToken();  // JOIN
      // Taken before the joined table is added, so that for a RIGHT JOIN it is the left-hand
      // table, which is the optional side.
      TSourceTable* before = LastWrittenTable();
      ParseTableReference(true, kind);
      if (!p.IsKeyword("ON")) RaiseSqlError(M::OnExpected, {p.TokenText()});
      p.NextToken();
      // ON conditions may hold parameters; they are parsed as WHERE expressions are.
      TExpTree on = ParseClause(engine::pfExtended | engine::pfParameters, kWhereContext);
      MarkJoinKind(on.get(), static_cast<uint8_t>(kind));
      // An outer join's ON condition restricts only its optional table: it is kept apart
      // from WHERE when the query is planned.
      TSourceTable* optional = kind == kJoinLeft ? LastWrittenTable()
                               : kind == kJoinRight ? before : nullptr;
      // OuterOn is only a pointer into the tree; it must be set before the move below, because on
      // is empty after it.
      if (optional != nullptr) optional->OuterOn = on.get();
      // The ON condition is ANDed into the query's Condition, which owns it from then on.
      AndCondition(Condition, std::move(on));
      // HasWhere is set even when the statement has no WHERE clause.
      HasWhere = true;
      MultiTable = true;
    }
    if (!p.TokenIs(',')) break;
    // A comma join also makes the query multi-table, with no ON condition.
    MultiTable = true;
    p.NextToken();
  }
}

void TDataQuery::ParseTableReference(bool inJoin, int joinKind) {
  auto& p = P();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) p.NextToken();
  if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
    RaiseSqlError(inJoin ? M::TableAfterJoin : M::TableAfterFrom, {p.TokenText()});
  }
  auto table = NewSourceTable(ReadTableName(), memory);
  bool hasAs = p.IsKeyword("AS");
  if (hasAs) {
    p.NextToken();
    if (!TokenIsName()) RaiseSqlError(M::SymbolAfterAs, {p.TokenText()});
  }
  bool correlation = hasAs;
  // Without AS, a following name is the correlation unless it is a word that can come next: ON
  // inside a join, or a clause or join keyword after FROM, so "FROM orders o" gives o and "FROM
  // orders WHERE" gives none.
  if (!hasAs && (p.TokenIs(engine::tkName) || p.TokenIs(engine::tkString))) {
    correlation = inJoin ? !p.IsKeyword("ON")
                         : !TokenIsWord({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER",
                                         "GROUP", "HAVING", "WITH", "ENCRYPTED"});
  }
  if (correlation) {
    table->SetCorrelationName(p.TokenText());
    table->correlationGiven_ = true;
    p.NextToken();
  }
  // The right-joined table becomes the outer table: it goes first.
  AddSourceTable(std::move(table), joinKind == kJoinRight);
}

// Each item is either a column number, kept in ColumnNo with an empty name, or a name that may be
// qualified, kept with ColumnNo 0.
void TDataQuery::ParseColumnItems(bool orderBy) {
  auto& p = P();
  M expected = orderBy ? M::OrderByItem : M::GroupByItem;
  while (true) {
    std::string column;
    std::string correlation;
    int32_t number = 0;
    if (p.TokenIs(engine::tkInteger)) {
      // A number that does not fit in 32 bits raises the item error.
      if (!platform::TryTextToInt32(p.TokenText(), number)) {
        RaiseSqlError(expected, {p.TokenText()});
      }
      p.NextToken();
    } else if (TokenIsName()) {
      column = p.TokenText();
      p.NextToken();
      // "t.a" gives correlation t and column a.
      if (p.TokenIs('.')) {
        p.NextToken();
        if (!TokenIsName()) RaiseSqlError(expected, {p.TokenText()});
        correlation = column;
        column = p.TokenText();
        p.NextToken();
      }
    } else {
      RaiseSqlError(expected, {p.TokenText()});
    }
    if (orderBy) {
      auto item = std::make_unique<TOrderByField>(this);
      item->ColumnName = column;
      item->Correlation = correlation;
      item->ColumnNo = number;
      // Only ORDER BY items take a direction; ascending is the default, so ASC only consumes its
      // token.
      if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
        p.NextToken();
      } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
        item->Descending = true;
        p.NextToken();
      }
      OrderBy.push_back(std::move(item));
    } else {
      auto item = std::make_unique<TGroupByField>(this);
      item->ColumnName = column;
      item->Correlation = correlation;
      item->ColumnNo = number;
      GroupBy.push_back(std::move(item));
    }
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
}

}  // namespace tovenmarsh::sql
