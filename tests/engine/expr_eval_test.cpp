// Node pool, type rules, conversion, preparation and evaluation of expressions over a small
// in-memory table, including the NULL, coercion, CAST, SUBSTRING, REPLACE and overflow rules.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "engine/expr/expr_convert.h"
#include "engine/expr/expr_types.h"
#include "expr_test_fixture.h"

namespace tovenmarsh::engine {
namespace {

using testing::NullRow;
using testing::TFilterRunner;
using testing::TFixtureSource;
using testing::TRow;
using testing::TValue;

// ReleaseExpToken takes the pointer by reference: a null pointer is accepted, and after release
// the caller's pointer is null.
TEST(ExpressionTokens, PoolReusesClearedNodesWithTheirCapacity) {
  TExpToken* none = nullptr;
  ReleaseExpToken(none);
  EXPECT_EQ(none, nullptr);

  TExpToken* big = NewExpToken();
  // SetDataSize grows the buffer in whole steps of kExpTokenBufferStep and leaves room beyond the
  // data: 600 bytes need a capacity of at least 601.
  big->SetDataSize(600);
  EXPECT_GE(big->Capacity, 601);
  EXPECT_EQ(big->Capacity % kExpTokenBufferStep, 0);
  // The node is dirtied so the reuse checks below can see what gets reset.
  std::memset(big->Data, 0x5A, 600);
  big->Text = "stale";
  big->OptLevel = 0;
  int32_t capacity = big->Capacity;
  TExpToken* keep = big;
  ReleaseExpToken(big);
  EXPECT_EQ(big, nullptr);
  // The pool hands the released node straight back; it keeps its grown capacity, but every byte of
  // Data is zeroed, Text is empty and OptLevel is back to kOptNone.
  TExpToken* again = NewExpToken();
  ASSERT_EQ(again, keep);
  EXPECT_EQ(again->Capacity, capacity);
  for (int i = 0; i < capacity; ++i) ASSERT_EQ(again->Data[i], 0) << i;
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->OptLevel, kOptNone);
  ReleaseExpToken(again);
}

// Two NULL constants still match though a stray byte differs, because Data is compared only up to
// DataSize, here 0; a differing IsNull breaks equality.
TEST(ExpressionTokens, SameTreeComparesValuesOnlyUpToTheirSize) {
  TExpTree a = NewExpTree(), b = NewExpTree();
  for (TExpToken* n : {a.get(), b.get()}) {
    n->NodeClass = ncConstant;
    n->IsNull = true;
  }
  a->Data[5] = 1;  // beyond DataSize 0: not compared
  EXPECT_TRUE(SameExpressionTree(a.get(), b.get()));
  b->IsNull = false;
  EXPECT_FALSE(SameExpressionTree(a.get(), b.get()));

  TExpTree c = NewExpTree(), d = NewExpTree();
  // Column names compare without regard to case; giving one node a left child makes the trees
  // differ.
  c->NodeClass = d->NodeClass = ncColumn;
  c->FieldName = "Name";
  d->FieldName = "NAME";
  EXPECT_TRUE(SameExpressionTree(c.get(), d.get()));
  c->Left = NewExpToken();
  EXPECT_FALSE(SameExpressionTree(c.get(), d.get()));
  // The copy takes the children too: it equals the source, but its Left is a different node.
  TExpTree copy(CopyExpressionTree(c.get()));
  EXPECT_TRUE(SameExpressionTree(copy.get(), c.get()));
  EXPECT_NE(copy->Left, c->Left);
  // IsUpperOfColumn answers false for null; AggregateCode maps a known name to its operator and an
  // unknown one to 0.
  EXPECT_TRUE(IsUpperOfColumn(nullptr) == false);
  EXPECT_EQ(AggregateCode("avg"), opAvg);
  EXPECT_EQ(AggregateCode("median"), 0);
}

TEST(ExpressionTypeRules, TablesAnswerTheDocumentedCombinations) {
  // A NULL operand on the right is accepted by = but not by >, and NULL on the left is refused;
  // subtype 26 against type 1 is refused though it still accepts NULL.
  EXPECT_TRUE(OperatorTypesCompatible(opEqual, 2, 0, 0, kNullType));
  EXPECT_FALSE(OperatorTypesCompatible(opGreater, 2, 0, 0, kNullType));
  EXPECT_TRUE(OperatorTypesCompatible(opEqual, 3, 22, 0, 1));
  EXPECT_TRUE(OperatorTypesCompatible(opEqual, 1, 0, 22, 3));
  EXPECT_FALSE(OperatorTypesCompatible(opEqual, 3, 26, 0, 1));
  EXPECT_TRUE(OperatorTypesCompatible(opEqual, 3, 26, 0, kNullType));
  EXPECT_FALSE(OperatorTypesCompatible(opEqual, kNullType, 0, 0, 6));
  EXPECT_FALSE(OperatorTypesCompatible(opAdd, 9, 0, 0, 9));
  EXPECT_EQ(BinaryResultType(opSubtract, 2, 2), 6);
  EXPECT_EQ(BinaryResultType(opSubtract, 11, 11), 7);
  EXPECT_EQ(BinaryResultType(opSubtract, 10, 10), 6);
  // The result type depends on operand order: 12 minus 6 keeps 12, 6 minus 12 gives 6.
  EXPECT_EQ(BinaryResultType(opSubtract, 12, 6), 12);
  EXPECT_EQ(BinaryResultType(opSubtract, 6, 12), 6);
  EXPECT_EQ(BinaryResultType(opDivide, 6, 6), 7);
  EXPECT_EQ(BinaryResultType(opDivide, 6, 8), 8);
  EXPECT_EQ(BinaryResultType(opAdd, 1, 3), 3);
  // For +, * and / the subtype is taken from whichever operand has one; subtraction drops it to 0.
  EXPECT_EQ(BinaryResultSubType(opAdd, 1, 0, 22, 3), 22);
  EXPECT_EQ(BinaryResultSubType(opMultiply, 6, 0, 21, 7), 21);
  EXPECT_EQ(BinaryResultSubType(opDivide, 7, 21, 0, 6), 21);
  EXPECT_EQ(BinaryResultSubType(opSubtract, 6, 0, 21, 7), 0);
  EXPECT_FALSE(CastAllowed(1, 3));
  EXPECT_TRUE(CastAllowed(2, 11));
  EXPECT_TRUE(CastAllowed(4, 8));
  EXPECT_FALSE(CastAllowed(4, 7));
  EXPECT_FALSE(UnaryTypeAllowed(opNegate, 12));
  EXPECT_TRUE(UnaryTypeAllowed(opPositive, 12));
  EXPECT_EQ(UnaryResultType(opNot, 4), 4);
  EXPECT_EQ(UnaryResultSubType(opNegate, 21), 21);
  // Any non-zero value, including a negative one such as -7, becomes 1.
  EXPECT_EQ(NormalizeBoolean(-7), 1);
}

// ConvertFieldValue rewrites the buffer in place; the arguments before the buffer describe the
// source value, those after it the target. On failure it returns false and the target bytes read 0
// instead of a partial value.
TEST(ExpressionConvert, ValuesConvertOrFailCleanly) {
  uint8_t buffer[kConvertBufferSize] = {};
  int32_t v = 70000;
  std::memcpy(buffer, &v, 4);
  // 70000 does not fit two bytes; instead of keeping its low 16 bits (4464) the call fails and the
  // first two bytes are 0.
  EXPECT_FALSE(ConvertFieldValue(6, 4, 0, buffer, 0, 2, 5));  // never the low 16 bits
  int16_t small = 1;
  std::memcpy(&small, buffer, 2);
  EXPECT_EQ(small, 0);

  double f = 3e10;
  std::memcpy(buffer, &f, 8);
  // 3e10 is beyond 32 bits, so the call fails and the first four bytes are 0.
  EXPECT_FALSE(ConvertFieldValue(7, 8, 0, buffer, 0, 4, 6));  // out of range: no garbage value
  int32_t zero = 1;
  std::memcpy(&zero, buffer, 4);
  EXPECT_EQ(zero, 0);

  f = -2.9;
  std::memcpy(buffer, &f, 8);
  // In range, the float is cut toward zero: -2.9 becomes -2.
  ASSERT_TRUE(ConvertFieldValue(7, 8, 0, buffer, 0, 4, 6));
  std::memcpy(&v, buffer, 4);
  EXPECT_EQ(v, -2);

  std::strcpy(reinterpret_cast<char*>(buffer), "12.345");
  // "12.345" has six characters plus terminator, size 7; at scale 2 it rounds to 12.35, stored in
  // ten-thousandths as 12.35 × 10000 = 123500.
  ASSERT_TRUE(ConvertFieldValue(1, 7, 0, buffer, 2, 8, 8));
  int64_t c = 0;
  std::memcpy(&c, buffer, 8);
  EXPECT_EQ(c, 123500);  // rounded half away from zero to 2 decimals

  std::strcpy(reinterpret_cast<char*>(buffer), "abc");
  // Text that is no number fails.
  EXPECT_FALSE(ConvertFieldValue(1, 4, 0, buffer, 0, 4, 6));
  EXPECT_FALSE(ConvertFieldValue(6, 4, 0, buffer, 0, 2, 4));  // integer has no boolean rule

  std::strcpy(reinterpret_cast<char*>(buffer), "2026-12-09");
  // The text becomes day number 739959, and converting back to text of size 11 gives the same ten
  // characters.
  ASSERT_TRUE(ConvertFieldValue(1, 11, 0, buffer, 0, 4, 2));
  std::memcpy(&v, buffer, 4);
  EXPECT_EQ(v, 739959);  // Python: date(2026, 12, 9).toordinal()
  ASSERT_TRUE(ConvertFieldValue(2, 4, 0, buffer, 0, 11, 1));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "2026-12-09");

  uint8_t stamp[8] = {};
  // A timestamp counts milliseconds: the day number times 86,400,000 plus the time of day,
  // 10:30:00 being (10 × 3600 + 30 × 60) × 1000 = 37,800,000.
  EXPECT_TRUE(TextToDateTimeValue("2026-12-09 10:30:00", 11, stamp));
  double ms = 0;
  std::memcpy(&ms, stamp, 8);
  EXPECT_EQ(ms, 739959.0 * 86400000.0 + 37800000.0);
  // Unparseable text fails for type 10, while type 6 accepts any text here.
  EXPECT_FALSE(TextToDateTimeValue("never", 10, stamp));
  EXPECT_TRUE(TextToDateTimeValue("whatever", 6, stamp));
  // "now" passes for type 11 but not 2, "70000" is out of range for 5, and empty text passes.
  EXPECT_TRUE(IsValidFieldText("now", 11));
  EXPECT_FALSE(IsValidFieldText("now", 2));
  EXPECT_FALSE(IsValidFieldText("70000", 5));
  EXPECT_TRUE(IsValidFieldText("", 5));
}

// A row builder over the fixture's fields.
class Rows {
 public:
  // Unset fields keep the value NullRow gives them, which the NULL cases rely on.
  explicit Rows(TFixtureSource& source) : source_(source), row_(NullRow(source)) {}
  Rows& Set(const char* field, TValue v) {
    // Field numbers are 1-based, the row vector 0-based; Set returns the builder so calls chain.
    row_[static_cast<size_t>(source_.FieldNumber(field) - 1)] = std::move(v);
    return *this;
  }
  const TRow& Row() const { return row_; }

 private:
  TFixtureSource& source_;
  TRow row_;
};

// Values names only the fields that get a value; every other field of the row stays NULL.
struct EvalCase {
  const char* Filter;
  std::vector<std::pair<const char*, TValue>> Values;
  bool Expected;
};

// Each case prepares a filter and runs it on one row. Here = NULL acts as IS NULL and <> NULL as
// IS NOT NULL, and with A NULL both A <> 5 and NOT (A = 1) are true.
TEST(ExpressionEvaluation, FiltersOverRows) {
  // Date cases: a timestamp of this day is kSunday × 86,400,000 ms, so 999 ms past midnight is
  // still below the 00:00:01 bound while 1000 ms reaches it; 7999 ms reads 7 seconds, so adding 1
  // to Ts must not add a millisecond, or it would read 8.
  constexpr int32_t kSunday = 739956;  // 6 December 2026
  // Constants are not wrapped to the column type: S = 70000 would match 4464 (70000 − 65536) and W
  // = -1 would match 65535. B holds ten-thousandths, so 12300 is 1.23. Integers wrap modulo 2^32:
  // INT32_MAX twice is 4294967294, that is -2, and INT32_MIN × 2 is 0. B = 30000005000 is
  // 3000000.5, its square 9000003000000.25, whose raw product is beyond 64 bits.
  const EvalCase cases[] = {
      // NULL rules.
      {"A = NULL", {}, true},
      {"A IS NULL", {{"A", TValue::Int(0)}}, false},
      {"A <> 5", {}, true},
      {"A <> NULL", {{"A", TValue::Int(0)}}, true},
      {"NOT (A = 1)", {}, true},
      // Ordered comparisons and BETWEEN with NULL are false whatever the stored value is.
      {"A > 0", {}, false},
      {"A < -3", {}, false},
      {"A <= 0", {}, false},
      {"A BETWEEN -5 AND 5", {}, false},
      {"A BETWEEN NULL AND 5", {{"A", TValue::Int(1)}}, false},
      {"A NOT BETWEEN -5 AND 5", {}, true},
      {"A BETWEEN 1 AND 5", {{"A", TValue::Int(5)}}, true},
      {"A BETWEEN 1 AND 5", {{"A", TValue::Int(6)}}, false},
      // Constants that the column's type cannot hold match nothing (no truncation).
      {"A = 2.7", {{"A", TValue::Int(2)}}, false},
      {"A = 2.7", {{"A", TValue::Int(3)}}, false},
      {"A < 2.7", {{"A", TValue::Int(2)}}, true},
      {"A = 2.0", {{"A", TValue::Int(2)}}, true},
      {"S = 70000", {{"S", TValue::Int(4464)}}, false},
      {"S < 70000", {{"S", TValue::Int(32767)}}, true},
      {"W = -1", {{"W", TValue::Int(65535)}}, false},
      {"B = 1.234", {{"B", TValue::Int(12300)}}, false},
      {"B = 1.23", {{"B", TValue::Int(12300)}}, true},
      {"A IN (2.5, 3)", {{"A", TValue::Int(2)}}, false},
      {"A IN (2.5, 3)", {{"A", TValue::Int(3)}}, true},
      // CAST to boolean: non-zero is TRUE; a failed CAST is NULL.
      {"CAST(A AS BOOLEAN)", {{"A", TValue::Int(2)}}, true},
      {"CAST(A AS BOOLEAN)", {{"A", TValue::Int(0)}}, false},
      {"CAST(B AS BOOLEAN)", {{"B", TValue::Int(5000)}}, true},
      {"CAST(Name AS INTEGER) IS NULL", {{"Name", TValue::Str("abc")}}, true},
      {"CAST(Name AS INTEGER) = 12", {{"Name", TValue::Str("12")}}, true},
      {"CAST(F AS INTEGER) IS NULL", {{"F", TValue::Flt(1e10)}}, true},
      {"CAST(F AS SMALLINT) = -2", {{"F", TValue::Flt(-2.9)}}, true},
      {"CAST(A AS SMALLINT) IS NULL", {{"A", TValue::Int(70000)}}, true},
      {"CAST(A AS SMALLINT) = -32768", {{"A", TValue::Int(-32768)}}, true},
      {"CAST(A AS WORD) IS NULL", {{"A", TValue::Int(-1)}}, true},
      {"CAST(S AS WORD) = 32767", {{"S", TValue::Int(32767)}}, true},
      {"CAST(A AS CHAR(3)) = '123'", {{"A", TValue::Int(12345)}}, true},
      // SUBSTRING is sized from its value; past the end it is NULL.
      {"SUBSTRING(Name FROM 30) IS NULL", {{"Name", TValue::Str("abc")}}, true},
      {"SUBSTRING(Name FROM 4) IS NULL", {{"Name", TValue::Str("abc")}}, true},
      {"SUBSTRING(Name FROM 2 FOR 1) = 'x'", {{"Name", TValue::Str("axc")}}, true},
      {"SUBSTRING(Name FROM 2) = 'bc'", {{"Name", TValue::Str("abc")}}, true},
      {"SUBSTRING(Memo FROM 3 FOR 2) = 'mo'", {{"Memo", TValue::Str("memo text")}}, true},
      // An empty search text ('' is NULL) replaces and counts nothing.
      {"REPLACE('' WITH 'x' IN Name) = 'abc'", {{"Name", TValue::Str("abc")}}, true},
      {"OCCURS('' IN Name) = 0", {{"Name", TValue::Str("abc")}}, true},
      {"POS('' IN Name) = 0", {{"Name", TValue::Str("abc")}}, true},
      {"REPLACE('b' WITH '' IN Name) = 'ac'", {{"Name", TValue::Str("abcb")}}, true},
      {"REPLACE('b' WITH '' IN Name) = 'ac'", {{"Name", TValue::Str("abxb")}}, false},
      {"REPLACE('b' WITH '' IN Name) = 'ac'", {{"Name", TValue::Str("abc")}}, true},
      {"REPLACE('abc' WITH '' IN Name) IS NULL", {{"Name", TValue::Str("abc")}}, true},
      {"OCCURS('aa' IN Name) = 2", {{"Name", TValue::Str("aaaaa")}}, true},
      {"TRIM(BOTH 'x' FROM Name) IS NULL", {{"Name", TValue::Str("xxx")}}, true},
      {"TRIM(LEADING 'x' FROM Name) = 'ax'", {{"Name", TValue::Str("xxax")}}, true},
      // UPPER compares the constant as written.
      {"UPPER(Name) = 'smith'", {{"Name", TValue::Str("Smith")}}, false},
      {"UPPER(Name) = 'SMITH'", {{"Name", TValue::Str("Smith")}}, true},
      {"LOWER(Name) || '!' = 'smith!'", {{"Name", TValue::Str("Smith")}}, true},
      // Integer arithmetic wraps; ABS and float-to-integer out of range are NULL or wrap.
      {"A + A = -2", {{"A", TValue::Int(INT32_MAX)}}, true},
      {"A * 2 = 0", {{"A", TValue::Int(INT32_MIN)}}, true},
      {"-A < 0", {{"A", TValue::Int(INT32_MIN)}}, true},
      {"ABS(A) < 0", {{"A", TValue::Int(INT32_MIN)}}, true},
      {"ABS(F) IS NULL", {{"F", TValue::Flt(1e20)}}, true},
      {"ABS(F) = 2", {{"F", TValue::Flt(-2.7)}}, true},
      {"ABS(B) = 3", {{"B", TValue::Int(-39999)}}, true},
      {"W - 1 = 65535", {{"W", TValue::Int(0)}}, true},
      // BCD products use 128-bit intermediates; out of range gives NULL.
      {"B * B = 9000003000000.25", {{"B", TValue::Int(30000005000)}}, true},
      {"B * B IS NULL", {{"B", TValue::Int(900000000000000)}}, true},
      {"B / 3 = 3.33", {{"B", TValue::Int(100000)}}, true},
      {"B / 3 = 6.67", {{"B", TValue::Int(200000)}}, true},
      // Division by zero is NULL for every numeric type.
      {"A / 0 IS NULL", {{"A", TValue::Int(1)}}, true},
      {"F / 0 IS NULL", {{"F", TValue::Flt(1)}}, true},
      {"B / 0 IS NULL", {{"B", TValue::Int(10000)}}, true},
      {"S / 0 IS NULL", {{"S", TValue::Int(1)}}, true},
      {"W / 0.0 IS NULL", {{"W", TValue::Int(1)}}, true},
      // Dates and times.
      {"EXTRACT(YEAR FROM Tm) = 0", {{"Tm", TValue::Int(37800000)}}, true},
      {"EXTRACT(HOUR FROM Tm) = 10", {{"Tm", TValue::Int(37800000)}}, true},
      {"EXTRACT(DAYOFWEEK FROM D) = 1", {{"D", TValue::Int(kSunday)}}, true},
      {"EXTRACT(MONTH FROM (D + 30)) = 1", {{"D", TValue::Int(kSunday)}}, true},
      {"D = '2026-12-06'", {{"D", TValue::Int(kSunday)}}, true},
      {"D - D = 0", {{"D", TValue::Int(kSunday)}}, true},
      {"D BETWEEN '2026-12-01' AND '2026-12-06'", {{"D", TValue::Int(kSunday)}}, true},
      {"D NOT IN ('2026-12-05', '2026-12-07')", {{"D", TValue::Int(kSunday)}}, true},
      {"Ts >= '2026-12-06 00:00:01'", {{"Ts", TValue::Flt(kSunday * 86400000.0 + 999)}}, false},
      {"Ts >= '2026-12-06 00:00:01'", {{"Ts", TValue::Flt(kSunday * 86400000.0 + 1000)}}, true},
      {"Tm BETWEEN '10:00' AND '11:00'", {{"Tm", TValue::Int(37800000)}}, true},
      {"Ts - D = 1", {{"D", TValue::Int(kSunday)}, {"Ts", TValue::Flt((kSunday + 1) * 86400000.0 + 5)}}, true},
      {"Ts > D", {{"D", TValue::Int(kSunday)}, {"Ts", TValue::Flt(kSunday * 86400000.0 + 5)}}, true},
      {"Ts = D", {{"D", TValue::Int(kSunday)}, {"Ts", TValue::Flt(kSunday * 86400000.0)}}, true},
      {"EXTRACT(SECOND FROM (Ts + 1)) = 7", {{"Ts", TValue::Flt(kSunday * 86400000.0 + 7999)}}, true},
      // Functions, IF and booleans.
      {"ROUND(F TO 2) = 2.35", {{"F", TValue::Flt(2.345)}}, true},
      {"ROUND(F TO 2) = 2.68", {{"F", TValue::Flt(2.675)}}, false},  // 2.675 is 2.67499... in binary
      {"ROUND(F TO 2) = 2.38", {{"F", TValue::Flt(2.375)}}, true},
      {"ROUND(B TO 1) = 2.4", {{"B", TValue::Int(23500)}}, true},
      {"IF(A > 1 THEN Name ELSE 'small') = 'small'", {{"A", TValue::Int(1)}}, true},
      {"Flag", {{"Flag", TValue::Int(1)}}, true},
      {"NOT Flag", {{"Flag", TValue::Int(0)}}, true},
      {"Flag", {}, false},
      {"Memo = 'text'", {{"Memo", TValue::Str("text")}}, true},
      {"Name || Memo = 'ab'", {{"Name", TValue::Str("a")}, {"Memo", TValue::Str("b")}}, true},
      {"Name LIKE '%mi%'", {{"Name", TValue::Str("Smith")}}, true},
      {"Name LIKE 'Sm_th'", {{"Name", TValue::Str("Smith")}}, true},
      {"Name LIKE 'Sm%'", {{"Name", TValue::Str("Smith")}}, true},
      {"Name LIKE 'sm%'", {{"Name", TValue::Str("Smith")}}, false},
      {"Name NOT LIKE 'Sm%'", {}, true},
      {"Name NOT LIKE '%x%'", {}, true},
      {"Name LIKE '%'", {}, false},
      {"Name = 'Sm*'", {{"Name", TValue::Str("Smith")}}, true},
      {"Name = 'Sm*'", {{"Name", TValue::Str("Sa")}}, false},
      {"Name <> 'Sm*'", {{"Name", TValue::Str("Smith")}}, false},
      {"Name = '*'", {{"Name", TValue::Str("Smith")}}, false},
      {"Name = '*'", {{"Name", TValue::Str("*")}}, true},
      {"M * 2 = 5", {{"M", TValue::Flt(2.5)}}, true},
  };
  // One fixture serves every case; each case gets a fresh runner and row, and a filter that fails
  // to prepare stops the test with its text.
  TFixtureSource source;
  for (const EvalCase& c : cases) {
    TFilterRunner runner(source, c.Filter);
    ASSERT_EQ(runner.Error, "") << c.Filter;
    Rows rows(source);
    for (const auto& [field, value] : c.Values) rows.Set(field, value);
    EXPECT_EQ(runner.Accepts(rows.Row()), c.Expected) << c.Filter;
  }
}

// With noPartial a trailing '*' is a literal character, so only the row holding "Sm*" matches.
TEST(ExpressionEvaluation, PartialAndCaseOptions) {
  TFixtureSource source;
  Rows smith(source), sm(source);
  smith.Set("Name", TValue::Str("Smith"));
  sm.Set("Name", TValue::Str("Sm*"));
  TFilterRunner literal(source, "Name = 'Sm*'", /*noPartial=*/true);
  EXPECT_FALSE(literal.Accepts(smith.Row()));
  EXPECT_TRUE(literal.Accepts(sm.Row()));
  TFilterRunner caseless(source, "Name = 'SMITH'", false, /*caseInsensitive=*/true);
  EXPECT_TRUE(caseless.Accepts(smith.Row()));
  // The dump shows the prepared form: case-insensitive equality carries i, LIKE 'Sm%' becomes a
  // two-character prefix test on 'Sm', a leading % leaves the pattern as written, and '*' alone
  // keeps the [0] form without i.
  EXPECT_EQ(DumpExpressionTree(caseless.Prepared.get()), "(=[0i] Name 'SMITH')");
  TFilterRunner prefix(source, "Name LIKE 'Sm%'");
  EXPECT_EQ(DumpExpressionTree(prefix.Prepared.get()), "(LIKE[2] Name 'Sm')");
  TFilterRunner pattern(source, "Name LIKE '%mi%'");
  EXPECT_EQ(DumpExpressionTree(pattern.Prepared.get()), "(LIKE Name '%mi%')");
  TFilterRunner star(source, "Name = '*'");
  EXPECT_EQ(DumpExpressionTree(star.Prepared.get()), "(=[0] Name '*')");
  TFilterRunner kept(source, "A = 2.7 AND S = 3");
  // 2.7 keeps its float form instead of being cut to an integer, while 3 is retyped to 5 to match
  // S; Right->Right is that constant.
  EXPECT_EQ(DumpExpressionTree(kept.Prepared.get()), "(AND (= A 2.7000000000000002f) (= S 3))");
  EXPECT_EQ(kept.Prepared->Right->Right->DataType, 5);  // 3 became a small integer
}

// The checker sets sizes from the result type: a comparison gets 2 bytes, A + S type 6 of 4 bytes.
TEST(ExpressionEvaluation, ResultSizesComeFromTheResultType) {
  TFixtureSource source;
  testing::TParsed parsed = testing::ParseAndCheck(source, "(Name = 'x') AND (A + S > F)");
  ASSERT_EQ(parsed.ErrorCode, 0) << parsed.Message;
  const TExpToken* equal = parsed.Tree->Left;
  EXPECT_EQ(equal->DataSize, 2);
  const TExpToken* sum = parsed.Tree->Right->Left;
  EXPECT_EQ(sum->DataType, 6);
  EXPECT_EQ(sum->DataSize, 4);
  testing::TParsed concat = testing::ParseAndCheck(source, "Name || 'abc' = 'x'");
  // Name's 21 plus the constant's 4, less 1, gives 24.
  EXPECT_EQ(concat.Tree->Left->DataSize, 21 + 4 - 1);
  testing::TParsed bcd = testing::ParseAndCheck(source, "B * 2 > 1");
  EXPECT_EQ(bcd.Tree->Left->Scale, 2);
}

// Reads counts field reads on the fixture and is reset before each run.
TEST(ExpressionEvaluation, ShortCircuitsReadOnlyWhatDecides) {
  TFixtureSource source;
  Rows rows(source);
  rows.Set("A", TValue::Int(1)).Set("Name", TValue::Str("y"));
  TFilterRunner andFilter(source, "A = 1 AND Name = 'x'");
  source.Reads = 0;
  EXPECT_FALSE(andFilter.Accepts(rows.Row()));
  EXPECT_EQ(source.Reads, 1);  // the right side decided alone
  // With a constant TRUE condition only the THEN branch runs, so A is never read.
  TFilterRunner ifFilter(source, "IF(TRUE THEN 1 ELSE A * 0) = 1");
  ASSERT_EQ(ifFilter.Error, "");
  source.Reads = 0;
  EXPECT_TRUE(ifFilter.Accepts(rows.Row()));
  EXPECT_EQ(source.Reads, 0);
}

// The condition form (no result nodes for AND, OR, NOT and comparisons) against the full
// evaluation over random trees and rows with NULLs: the same answer and the same field reads
// (short cuts alike).
TEST(ExpressionEvaluation, ConditionFormAgreesWithFullEvaluation) {
  TFixtureSource source;
  // A fixed seed makes every run build the same filters and rows.
  std::mt19937 random(4242);
  // Returns 0 to n − 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  const char* const numbers[] = {"A", "S", "F", "B", "(A + S)", "(A * 2)", "(F - 1.5)", "3", "-2", "2.5", "0", "NULL"};
  const char* const texts[] = {"Name", "'x'", "'xy'", "''", "UPPER(Name)"};
  const char* const ops[] = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
  std::function<std::string(int)> condition = [&](int depth) -> std::string {
    // At depth 0 only the four leaf forms (0 to 3) come out; above it NOT, OR and AND are possible
    // too, AND taking both 6 and 7.
    switch (depth <= 0 ? pick(4) : pick(8)) {
      case 0: return std::string(numbers[pick(12)]) + ops[pick(6)] + numbers[pick(12)];
      case 1: return std::string(texts[pick(5)]) + ops[pick(6)] + texts[pick(5)];
      // IS NULL tests use only the first six numbers, the columns and column expressions.
      case 2: return std::string(numbers[pick(6)]) + (pick(2) ? " IS NULL" : " IS NOT NULL");
      // BETWEEN bounds come from the constants at 7 to 10: 3, -2, 2.5 and 0.
      case 3: return std::string(numbers[pick(5)]) + " BETWEEN " + numbers[7 + pick(4)] + " AND " + numbers[7 + pick(4)];
      case 4: return "NOT (" + condition(depth - 1) + ")";
      case 5: return "(" + condition(depth - 1) + " OR " + condition(depth - 1) + ")";
      default: return "(" + condition(depth - 1) + " AND " + condition(depth - 1) + ")";
    }
  };
  // One value in four is NULL; text is a prefix of "xyX" of 0 to 3 characters, integers run from
  // -3 to 3.
  auto value = [&](bool text) {
    if (pick(4) == 0) return TValue::Nul();
    if (text) return TValue::Str(std::string("xyX").substr(0, static_cast<size_t>(pick(4))));
    return TValue::Int(pick(7) - 3);
  };
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = condition(3);
    TFilterRunner filter(source, text);
    if (!filter.Error.empty()) continue;  // types that cannot meet
    for (int r = 0; r < 8; ++r) {
      TRow row = NullRow(source);
      row[static_cast<size_t>(source.FieldNumber("Name") - 1)] = value(true);
      row[static_cast<size_t>(source.FieldNumber("A") - 1)] = value(false);
      row[static_cast<size_t>(source.FieldNumber("S") - 1)] = value(false);
      TValue f = value(false);
      // F takes half an integer: -1.5 to 1.5 in steps of 0.5.
      if (!f.Null) f = TValue::Flt(static_cast<double>(f.I) / 2);
      row[static_cast<size_t>(source.FieldNumber("F") - 1)] = f;
      TValue b = value(false);
      if (!b.Null) b.I *= 5000;  // halves, in ten-thousandths
      row[static_cast<size_t>(source.FieldNumber("B") - 1)] = b;
      // Both runs start from zero reads, so the counts compare short cuts as well as answers.
      source.Reads = 0;
      const bool full = filter.Accepts(row);
      const int64_t fullReads = source.Reads;
      source.Reads = 0;
      EXPECT_EQ(filter.AcceptsAsCondition(row), full) << text;
      EXPECT_EQ(source.Reads, fullReads) << text;
      ++compared;
    }
  }
  // At most 400 × 8 = 3200 rows; more than 1600 means over half the generated filters prepared.
  EXPECT_GT(compared, 1600);
}

// NULL tests on a column, IS NULL included, are removed only when they sit under AND; under OR or
// NOT they stay.
TEST(ExpressionEvaluation, PruningLooksOnlyThroughAnd) {
  TFixtureSource source;
  struct PruneCase {
    const char* Filter;
    const char* After;
  };
  const PruneCase cases[] = {
      {"A = NULL AND S = 1", "(= S 1)"},
      {"S = 1 AND (A <> NULL AND W = 2)", "(AND (= S 1) (= W 2))"},
      {"A = NULL OR S = 1", "(OR (= A NULL) (= S 1))"},
      {"NOT (A = NULL) AND S = 1", "(AND (NOT (= A NULL)) (= S 1))"},
      {"A = NULL AND A IS NULL", "nil"},
  };
  for (const PruneCase& c : cases) {
    testing::TParsed parsed = testing::ParseAndCheck(source, c.Filter);
    ASSERT_EQ(parsed.ErrorCode, 0) << parsed.Message;
    // Released from its owner because pruning can free the root and set it to null;
    // FreeExpressionTree disposes of what remains.
    TExpToken* root = parsed.Tree.release();
    bool gone = PruneExpressionTree(root);
    // The result reports that the whole tree went, which then dumps as nil.
    EXPECT_EQ(gone, root == nullptr);
    EXPECT_EQ(DumpExpressionTree(root), c.After) << c.Filter;
    FreeExpressionTree(root);
  }
}

TEST(ExpressionEvaluation, CalendarMatchesDayNumbers) {
  int y = 0, m = 0, d = 0;
  DayToCivil(1, y, m, d);
  // Dates are compared as y × 10000 + m × 100 + d: day 1 gives 10101.
  EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
  DayToCivil(693594, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
  // Round trip over about 3.66 million day numbers in steps of 997: CivilToDay must invert
  // DayToCivil.
  for (int32_t day = 1; day < 3660000; day += 997) {
    DayToCivil(day, y, m, d);
    ASSERT_EQ(CivilToDay(y, m, d), day);
  }
}

}  // namespace
}  // namespace tovenmarsh::engine

namespace tovenmarsh::engine {
namespace {

TEST(ExpressionQueries, StructuralQuestionsAboutTrees) {
  TFixtureSource source;
  auto tree = [&](const char* text) {
    // The flags admit aggregates and the extended syntax.
    testing::TParsed parsed = testing::ParseAndCheck(source, text, pfAggregates | pfExtended);
    EXPECT_EQ(parsed.ErrorCode, 0) << text << ": " << parsed.Message;
    return std::move(parsed.Tree);
  };
  // Only an OR at the root counts; one under NOT or inside AND does not.
  EXPECT_TRUE(HasTopLevelOr(tree("A = 1 OR S = 2").get()));
  EXPECT_FALSE(HasTopLevelOr(tree("NOT (A = 1 OR S = 2)").get()));
  EXPECT_FALSE(HasTopLevelOr(tree("A = 1 AND (S = 1 OR S = 2)").get()));
  TExpTree negated = tree("NOT (A = 1 AND S = 2)");
  // negated->Left is the AND under NOT; its right comparison counts as negated, the same
  // comparison without NOT does not.
  EXPECT_TRUE(IsNegatedExpression(negated->Left->Right));
  TExpTree plain = tree("A = 1 AND S = 2");
  EXPECT_FALSE(IsNegatedExpression(plain->Right));
  // ReferencesColumns looks into IF branches; ContainsAggregate finds SUM inside AND.
  EXPECT_TRUE(ReferencesColumns(tree("1 = 1 AND IF(TRUE THEN A ELSE 2) = 1").get()));
  EXPECT_FALSE(ReferencesColumns(tree("1 = 1").get()));
  EXPECT_TRUE(ContainsAggregate(tree("SUM(A) > 1 AND 1 = 1").get()));
  EXPECT_FALSE(ContainsAggregate(tree("A > 1").get()));
}

TEST(ExpressionQueries, DataTypeSizes) {
  TFixtureSource source;
  struct SizeCase {
    const char* Text;
    int32_t Size;
    uint8_t Scale, SubType;
  };
  // VARCHAR(30) takes 31 bytes, one beyond its length; DECIMAL(12,3) is 8 bytes with scale 3;
  // BLOB(1,1) has size 0 and subtype 22.
  const SizeCase cases[] = {
      {"CAST(Name AS VARCHAR(30)) = 'x'", 31, 0, 0},
      {"CAST(A AS SMALLINT) = 1", 2, 0, 0},
      {"CAST(A AS DECIMAL(12,3)) = 1", 8, 3, 0},
      {"CAST(D AS TIMESTAMP) = D", 8, 0, 0},
      {"CAST(Memo AS BLOB(1,1)) = 'x'", 0, 0, 22},
  };
  for (const SizeCase& c : cases) {
    testing::TParsed parsed = testing::ParseAndCheck(source, c.Text);
    ASSERT_EQ(parsed.ErrorCode, 0) << c.Text << ": " << parsed.Message;
    // The CAST is the left operand of the root comparison.
    const TExpToken* cast = parsed.Tree->Left;
    EXPECT_EQ(cast->DataSize, c.Size) << c.Text;
    EXPECT_EQ(cast->Scale, c.Scale) << c.Text;
    EXPECT_EQ(cast->SubType, c.SubType) << c.Text;
  }
  // The first BLOB argument must be 1 and the second from 1 to 5; otherwise the message names the
  // offending argument.
  EXPECT_EQ(testing::ParseAndCheck(source, "CAST(Memo AS BLOB(2,1)) = 'x'").Message,
            "First BLOB type argument must be an integer with the value of 1 in filter expression");
  EXPECT_EQ(testing::ParseAndCheck(source, "CAST(Memo AS BLOB(1,9)) = 'x'").Message,
            "BLOB type argument must be an integer greater than 0 and less than or equal to 5 in "
            "filter expression");
}

}  // namespace
}  // namespace tovenmarsh::engine
