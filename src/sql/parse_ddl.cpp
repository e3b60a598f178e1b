// The data definition parsers: CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE and DROP
// INDEX, with the column definitions, attributes, key clauses and table options they share.
// Implements the DDL parsing calls of TDataQuery in sql/data_query.h.
#include "sql/data_query.h"

#include "engine/base/engine_error.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_typecheck.h"
#include "engine/format/field_desc.h"
#include "sql/sql_messages.h"

namespace tovenmarsh::sql {

using engine::TExpToken;
using engine::TExpTree;
using M = TSqlMessage;

namespace {

// The declared length (strings, bytes and variable bytes), the decimals of a BCD and the
// subtype of a BLOB, once the sizing rules have checked the type's arguments.
void TakeTypeArguments(TExpToken& node, TCreateField& field) {
  // The settings hand the SQL error code and the "table column" context to SizeExpressionResult,
  // which sets the DataType, SubType, DataSize and Scale that are read from the node below.
  engine::TTypeCheckSettings settings;
  settings.ErrorCode = engine::kErrSql;
  settings.Context = "table column";
  engine::SizeExpressionResult(settings, node);
  field.DataType = node.DataType;
  field.SubType = node.SubType;
  // This clamps a size into 0..255 instead of letting it wrap. For example, -1 becomes 0, 300
  // becomes 255 and 40 stays 40.
  auto byte = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  if (node.DataType == engine::fldZString) {
    // For this type, DataSize is one more than the declared length, so a DataSize of 21 gives a
    // Size of 20. A DataSize of 0 gives -1, which clamps to 0.
    field.Size = byte(node.DataSize - 1);
  } else if (node.DataType == engine::fldBytes || node.DataType == engine::fldVarBytes) {
    // Byte types keep DataSize as it is, clamped to a byte.
    field.Size = byte(node.DataSize);
  } else if (node.DataType == engine::fldBCD) {
    // Only BCD records a scale. For other types Size and Scale keep the values they already had.
    field.Scale = node.Scale;
  }
}

// Words a data type starts with: after REDEFINE's column name such a word is the type, not a
// new name (a new name spelt like a type must be bracketed or quoted).
bool IsTypeWord(const engine::TExpressionParser& p) {
  // This only tests the current token and never consumes it. For example, in "REDEFINE price
  // DECIMAL(10,2)" the token DECIMAL matches, so it is read as the type.
  for (const char* word : {"SMALLINT", "WORD", "INTEGER", "AUTOINC", "MONEY", "DATE", "TIME",
                           "TIMESTAMP", "BOOLEAN", "DECIMAL", "NUMERIC", "FLOAT", "CHARACTER",
                           "CHAR", "VARCHAR", "BYTES", "BLOB"}) {
    if (p.IsKeyword(word)) return true;
  }
  return false;
}

}  // namespace

// A leading MEMORY sets InMemory on the query and is consumed. A name or string token must follow.
// The table name is stored in TableName and also returned.
std::string TDataQuery::ReadDdlTableName(TSqlMessage afterKeywordMessage) {
  auto& p = P();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) {
    InMemory = true;
    p.NextToken();
  }
  // After MEMORY the error is always TableExpected. Otherwise the caller's own message is used.
  if (!p.TokenIs(engine::tkName) && !p.TokenIs(engine::tkString)) {
    RaiseSqlError(memory ? M::TableExpected : afterKeywordMessage,
                  {p.TokenText()});
  }
  TableName = ReadTableName();
  return TableName;
}

// This reads the column reference first, then, for REDEFINE only, an optional new name, then the
// data type. When typeRequired is false, ParseDataType may find no type at all.
void TDataQuery::ParseColumnDefinition(TCreateField& field, bool typeRequired, bool redefine) {
  auto& p = P();
  std::string name;
  field.Definition = ParseColumnReference("table column", M::TableColumnEmpty,
                                          name);
  field.ColumnName = name;
  // After REDEFINE, a plain name is taken as the new name only if it is neither a type word nor an
  // attribute keyword. So "REDEFINE qty amount INTEGER" renames qty to amount, while "REDEFINE qty
  // INTEGER" keeps the name.
  if (redefine && TokenIsName() && !IsTypeWord(p) &&
      !TokenIsWord({"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX", "MAXIMUM",
                    "CHARCASE"})) {
    field.NewName = p.TokenText();
    p.NextToken();
  }
  TExpToken& node = *field.Definition;
  // These are cleared so that TypeGiven reflects only what ParseDataType sets. A leftover nonzero
  // DataType would wrongly mark the type as given.
  node.DataType = 0;
  node.SubType = 0;
  p.Context = "table column";
  p.ParseDataType(node, !typeRequired);
  field.TypeGiven = node.DataType != 0;
  if (field.TypeGiven) TakeTypeArguments(node, field);
}

// Attributes are tested once each, in a fixed order: AT, DESCRIPTION, NOT NULL, DEFAULT, MIN, MAX,
// CHARCASE. An attribute that appears out of order, as in "DEFAULT 0 NOT NULL", is left unread,
// and the caller then meets an unexpected token.
void TDataQuery::ParseAttributes(TCreateField& field, bool allowAt) {
  auto& p = P();
  // A comma ends the column with no attributes.
  if (p.TokenIs(',')) return;
  // AT is accepted only when allowAt is true. ParseAlterTable passes true and ParseCreateTable
  // passes false, so in CREATE TABLE an AT is left unread.
  if (allowAt && p.IsKeyword("AT")) {
    p.NextToken();
    field.Position = static_cast<int16_t>(
        ParseIntegerConstant("column position", M::ColumnPositionEmpty));
    field.PositionGiven = true;
  }
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    field.Description = ReadValueText();
    field.DescriptionGiven = true;
  }
  if (p.IsKeyword("NOT")) {
    p.NextToken();
    if (!p.IsKeyword("NULL")) RaiseSqlError(M::NullAfterNot, {p.TokenText()});
    p.NextToken();
    // NOT NULL is the only form, so this path only ever sets Required to true.
    field.Required = field.RequiredGiven = true;
  }
  if (p.IsKeyword("DEFAULT")) {
    p.NextToken();
    field.Default = ReadValueText();
    field.DefaultGiven = true;
  }
  if (p.IsKeyword("MIN") || p.IsKeyword("MINIMUM")) {
    p.NextToken();
    field.Minimum = ReadValueText();
    field.MinimumGiven = true;
  }
  if (p.IsKeyword("MAX") || p.IsKeyword("MAXIMUM")) {
    p.NextToken();
    field.Maximum = ReadValueText();
    field.MaximumGiven = true;
  }
  if (p.IsKeyword("CHARCASE")) {
    p.NextToken();
    if (p.IsKeyword("UPPER")) {
      field.CharCase = ccUpperCase;
    } else if (p.IsKeyword("LOWER")) {
      field.CharCase = ccLowerCase;
    } else if (p.IsKeyword("NOCHANGE")) {
      field.CharCase = ccNoChange;
    } else {
      RaiseSqlError(M::CharCaseKeyword, {p.TokenText()});
    }
    field.CharCaseGiven = true;
    // This consumes the UPPER, LOWER or NOCHANGE word that was matched above.
    p.NextToken();
  }
}

// These are the words that can open a key clause: CONSTRAINT, the index flags that ParseIndexFlags
// accepts before PRIMARY, and PRIMARY itself.
bool TDataQuery::TokenStartsPrimaryKey() const {
  return TokenIsWord({"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC",
                      "DESCENDING", "NOCASE"});
}

// The flags are read in a fixed order: UNIQUE, then ASC or DESC, then NOCASE. ASC is consumed
// without changing the index.
void TDataQuery::ParseIndexFlags(TCreateIndex& index) {
  auto& p = P();
  if (p.IsKeyword("UNIQUE")) {
    index.Unique = true;
    p.NextToken();
  }
  if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
    p.NextToken();
  } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
    index.Descending = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    index.NoCase = true;
    p.NextToken();
  }
}

// This needs "(" followed by one or more comma-separated columns. Each name goes into Columns in
// the same step as its node goes into ColumnNodes, so the two lists line up by index.
void TDataQuery::ParseIndexColumns(TCreateIndex& index) {
  auto& p = P();
  if (!p.TokenIs('(')) RaiseSqlError(M::LeftParenAfterKey, {p.TokenText()});
  p.NextToken();
  while (true) {
    std::string name;
    index.ColumnNodes.push_back(
        ParseColumnReference("index column", M::IndexColumnEmpty, name));
    index.Columns.push_back(name);
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
  if (!p.TokenIs(')')) RaiseSqlError(M::RightParenAfterPrimaryKey, {p.TokenText()});
  p.NextToken();
}

void TDataQuery::ParseCompression(TCreateIndex& index) {
  auto& p = P();
  // Without COMPRESS, Compression keeps whatever value the index was constructed with.
  if (!p.IsKeyword("COMPRESS")) return;
  p.NextToken();
  if (p.IsKeyword("FULL")) {
    index.Compression = icFull;
  } else if (p.IsKeyword("DUPBYTE")) {
    index.Compression = icDupByte;
  } else if (p.IsKeyword("TRAILBYTE")) {
    index.Compression = icTrailByte;
  } else if (p.IsKeyword("NONE")) {
    index.Compression = icNone;
  } else {
    RaiseSqlError(M::CompressKeyword, {p.TokenText()});
  }
  p.NextToken();
}

// The grammar is [CONSTRAINT name] [flags] PRIMARY KEY (columns) [COMPRESS mode].
void TDataQuery::ParsePrimaryKey(TCreateIndex& index) {
  auto& p = P();
  if (p.IsKeyword("CONSTRAINT")) {
    // The constraint's name is not kept: the primary index has no name.
    p.NextToken();
    // One token is skipped as the constraint name unless input has ended. In that case the PRIMARY
    // check below sees the end token.
    if (!p.TokenIs(engine::tkEnd)) p.NextToken();
  }
  ParseIndexFlags(index);
  if (!p.IsKeyword("PRIMARY")) RaiseSqlError(M::PrimaryExpected, {p.TokenText()});
  p.NextToken();
  if (!p.IsKeyword("KEY")) RaiseSqlError(M::KeyAfterPrimary, {p.TokenText()});
  p.NextToken();
  ParseIndexColumns(index);
  ParseCompression(index);
}

// The options are read in a fixed order: DESCRIPTION, BLOB BLOCK SIZE n, language and password,
// USER MAJOR VERSION n, then USER MINOR VERSION n.
void TDataQuery::ParseTableOptions() {
  auto& p = P();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    Description = ReadValueText();
    DescriptionGiven = true;
  }
  if (p.IsKeyword("BLOB")) {
    p.NextToken();
    if (!p.IsKeyword("BLOCK")) RaiseSqlError(M::BlockAfterBlob, {p.TokenText()});
    p.NextToken();
    if (!p.IsKeyword("SIZE")) RaiseSqlError(M::SizeAfterBlock, {p.TokenText()});
    p.NextToken();
    BlobBlockSize = static_cast<uint16_t>(
        ParseIntegerConstant("BLOB block size", M::BlobBlockSizeEmpty));
    BlockSizeGiven = true;
  }
  ParseLanguageAndPassword();
  // The current token is MAJOR or MINOR, and it is consumed here. The major flag picks which
  // version field is set and which error is raised when VERSION is missing.
  auto version = [&](bool major) {
    p.NextToken();
    if (!p.IsKeyword("VERSION")) {
      RaiseSqlError(major ? M::VersionAfterMajor : M::VersionAfterMinor, {p.TokenText()});
    }
    p.NextToken();
    auto n = static_cast<uint16_t>(
        ParseIntegerConstant("user version number", M::UserVersionEmpty));
    if (major) {
      UserMajorVersion = n;
      MajorGiven = true;
    } else {
      UserMinorVersion = n;
      MinorGiven = true;
    }
  };
  if (p.IsKeyword("USER")) {
    p.NextToken();
    // MINOR here returns at once. So in "USER MINOR VERSION 2 USER MAJOR VERSION 1" the second
    // clause is left unread.
    if (p.IsKeyword("MINOR")) {
      version(false);
      return;
    }
    if (!p.IsKeyword("MAJOR")) RaiseSqlError(M::MajorAfterUser, {p.TokenText()});
    version(true);
  }
  // A second USER clause may only give the minor version, after a major one.
  if (p.IsKeyword("USER")) {
    p.NextToken();
    if (!p.IsKeyword("MINOR")) RaiseSqlError(M::MinorAfterUser, {p.TokenText()});
    version(false);
  }
}

// The grammar is CREATE TABLE [MEMORY] name ( columns [, key clause] [options] ), with the options
// inside the parentheses.
void TDataQuery::ParseCreateTable() {
  auto& p = P();
  ReadDdlTableName(M::TableAfterCreateTable);
  if (!p.TokenIs('(')) RaiseSqlError(M::ColumnListLeftParen, {p.TokenText()});
  p.NextToken();
  // Columns until ")" or a word that opens a key clause or an option.
  while (!p.TokenIs(')') && !TokenStartsPrimaryKey() &&
         !TokenIsWord({"DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER"})) {
    auto field = std::make_unique<TCreateField>(this);
    ParseColumnDefinition(*field, true, false);
    ParseAttributes(*field, false);
    // FieldNo is 1-based in declaration order, so the third column gets 3.
    field->FieldNo = static_cast<int16_t>(CreateFields.size() + 1);
    CreateFields.push_back(std::move(field));
    // Without a comma the column list ends. The key clause and option checks follow.
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
  if (TokenStartsPrimaryKey()) {
    auto index = std::make_unique<TCreateIndex>(this);
    ParsePrimaryKey(*index);
    CreateIndexes.push_back(std::move(index));
    // The comma after the key clause is optional.
    if (p.TokenIs(',')) p.NextToken();
  }
  ParseTableOptions();
  if (!p.TokenIs(')')) RaiseSqlError(M::CreateTableRightParen, {p.TokenText()});
  p.NextToken();
  ExpectEnd(M::EndOfCreateTable);
}

// The grammar is CREATE [UNIQUE] [ASC|DESC] [NOCASE] INDEX name ON [MEMORY] table (columns)
// [COMPRESS mode]. The index name is copied to the query as well.
void TDataQuery::ParseCreateIndex() {
  auto& p = P();
  auto index = std::make_unique<TCreateIndex>(this);
  ParseIndexFlags(*index);
  if (!p.IsKeyword("INDEX")) RaiseSqlError(M::IndexExpected, {p.TokenText()});
  p.NextToken();
  if (!TokenIsName()) RaiseSqlError(M::IndexNameAfterIndex, {p.TokenText()});
  index->IndexName = p.TokenText();
  IndexName = index->IndexName;
  p.NextToken();
  if (!p.IsKeyword("ON")) RaiseSqlError(M::OnAfterIndexName, {p.TokenText()});
  p.NextToken();
  ReadDdlTableName(M::TableAfterOn);
  ParseIndexColumns(*index);
  ParseCompression(*index);
  CreateIndexes.push_back(std::move(index));
  ExpectEnd(M::EndOfCreateIndex);
}

// This reads one or more comma-separated ADD, REDEFINE or DROP actions, each appended to
// CreateFields or CreateIndexes with its flag. Then come table options, LAST AUTOINC n and
// NOBACKUP, in that order.
void TDataQuery::ParseAlterTable() {
  auto& p = P();
  ReadDdlTableName(M::TableAfterAlterTable);
  while (p.IsKeyword("ADD") || p.IsKeyword("REDEFINE") || p.IsKeyword("DROP")) {
    bool add = p.IsKeyword("ADD");
    bool redefine = p.IsKeyword("REDEFINE");
    p.NextToken();
    // Neither ADD nor REDEFINE, so the action is DROP.
    if (!add && !redefine) {
      // DROP [CONSTRAINT name] PRIMARY KEY | DROP [COLUMN] name
      if (p.IsKeyword("CONSTRAINT") || p.IsKeyword("PRIMARY")) {
        if (p.IsKeyword("CONSTRAINT")) {
          p.NextToken();
          if (!p.TokenIs(engine::tkEnd)) p.NextToken();
        }
        if (!p.IsKeyword("PRIMARY")) RaiseSqlError(M::PrimaryExpected, {p.TokenText()});
        p.NextToken();
        if (!p.IsKeyword("KEY")) RaiseSqlError(M::KeyAfterPrimary, {p.TokenText()});
        p.NextToken();
        // Dropping the primary key is recorded as an index entry that carries only IsDrop and no
        // columns.
        auto index = std::make_unique<TCreateIndex>(this);
        index->IsDrop = true;
        CreateIndexes.push_back(std::move(index));
      } else {
        if (p.IsKeyword("COLUMN")) p.NextToken();
        auto field = std::make_unique<TCreateField>(this);
        std::string name;
        // A dropped column keeps only its reference and name, with no type.
        field->Definition = ParseColumnReference(
            "table column", M::TableColumnEmpty, name);
        field->ColumnName = name;
        field->IsDrop = true;
        CreateFields.push_back(std::move(field));
      }
    } else if (TokenStartsPrimaryKey()) {
      auto index = std::make_unique<TCreateIndex>(this);
      index->IsAdd = add;
      index->IsRedefine = redefine;
      ParsePrimaryKey(*index);
      CreateIndexes.push_back(std::move(index));
    } else {
      if (p.IsKeyword("COLUMN")) p.NextToken();
      auto field = std::make_unique<TCreateField>(this);
      field->IsAdd = add;
      field->IsRedefine = redefine;
      // ADD requires a type. REDEFINE may leave it out to change only the name or attributes. The
      // redefine flag turns on new-name detection.
      ParseColumnDefinition(*field, add, redefine);
      ParseAttributes(*field, true);
      CreateFields.push_back(std::move(field));
    }
    if (!p.TokenIs(',')) break;
    p.NextToken();
  }
  ParseTableOptions();
  if (p.IsKeyword("LAST")) {
    p.NextToken();
    if (!p.IsKeyword("AUTOINC")) RaiseSqlError(M::AutoIncAfterLast, {p.TokenText()});
    p.NextToken();
    LastAutoInc = ParseIntegerConstant("next auto-increment number",
                                       M::NextAutoIncEmpty);
  }
  if (p.IsKeyword("NOBACKUP")) {
    NoBackup = true;
    p.NextToken();
  }
  ExpectEnd(M::EndOfAlterTable);
}

// DROP TABLE takes an optional MEMORY, then the table name, then the end of the statement.
void TDataQuery::ParseDropTable() {
  ReadDdlTableName(M::TableAfterTable);
  ExpectEnd(M::EndOfDropTable);
}

void TDataQuery::ParseDropIndex() {
  auto& p = P();
  bool memory = p.IsKeyword("MEMORY");
  if (memory) {
    InMemory = true;
    p.NextToken();
  }
  // An empty name is reported before the name-token check, with its own message.
  if (p.TokenIs(engine::tkEnd) || p.TokenIs(';')) RaiseSqlError(M::IndexNameExpressionEmpty);
  if (!TokenIsName()) {
    RaiseSqlError(memory ? M::TableExpected : M::TableAfterIndex, {p.TokenText()});
  }
  // table "." index, read as one qualified name.
  p.Context = "index name expression";
  // The qualified reference must have a table part. For example, "orders.by_date" gives table
  // orders and index by_date, while a bare "by_date" has an empty TableName and is rejected.
  TExpTree node = p.ParsePrimary(0);
  if (node->NodeClass != engine::ncColumn || node->TableName.empty()) {
    RaiseSqlError(memory ? M::TableExpected : M::TableAfterIndex, {node->Text});
  }
  TableName = node->TableName;
  IndexName = node->FieldName;
  ExpectEnd(M::EndOfDropIndex);
}

}  // namespace tovenmarsh::sql
