// Expression preparation, evaluation and pruning.
#include "engine/expr/expr_eval.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "engine/base/engine_locale.h"
#include "engine/base/engine_strings.h"
#include "engine/expr/expr_convert.h"
#include "engine/expr/expr_types.h"
#include "engine/base/like_match.h"
#include "engine/base/scaled_decimal.h"

namespace tovenmarsh::engine {
namespace {

// Type codes held in TExpToken::DataType; kWord is unsigned 16-bit, kBCD is read as a 64-bit count
// of ten-thousandths, and kDate, kTime and kTimeStamp are read as 32-bit day counts, 32-bit
// millisecond counts and double milliseconds.
constexpr uint8_t kString = 1, kDate = 2, kBlob = 3, kBool = 4, kSmallInt = 5, kInteger = 6,
                  kFloat = 7, kBCD = 8, kTime = 10, kTimeStamp = 11, kWord = 12;
// Milliseconds in one day; it turns a day count into the millisecond scale of a timestamp and
// back.
constexpr double kDayMs = 86400000.0;

// Keeps the low 32 bits as a signed value, so overflow wraps instead of being undefined, e.g.
// Wrap32(2147483648) gives -2147483648.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
// Same for 16 bits: Wrap16(32768) gives -32768 and Wrap16(70000) gives 4464.
int16_t Wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// A numeric value: exact integer, currency (ten-thousandths) or float.
struct Number {
  // Int and Cur both use i, with Cur scaled by 10000; only Flt uses f.
  enum Kind { Int, Cur, Flt } kind = Int;
  int64_t i = 0;
  double f = 0;
  double AsDouble() const {
    // A currency of 25000 reads as 2.5; an Int of 25000 reads as 25000.0.
    return kind == Flt ? f : kind == Cur ? static_cast<double>(i) / 10000.0 : static_cast<double>(i);
  }
  // Integers are scaled up on 128 bits so that multiplying any int64 by 10000 cannot overflow,
  // e.g. Int 5 becomes 50000 and compares equal to Cur 50000.
  __int128 AsCurrency() const { return kind == Cur ? __int128{i} : __int128{i} * 10000; }
};

// Reads a token's bytes by its DataType; dates and times become plain Int counts, and any other
// type (text, BLOB) yields Int 0.
Number NumberOf(const TExpToken& n) {
  Number v;
  switch (n.DataType) {
    case kSmallInt: v.i = n.Get<int16_t>(); break;
    case kWord: v.i = n.Get<uint16_t>(); break;
    case kInteger:
    case kDate:
    case kTime: v.i = n.Get<int32_t>(); break;
    // A boolean counts as 1 or 0, whatever non-zero value it stores.
    case kBool: v.i = n.Get<int16_t>() != 0; break;
    case kBCD:
      v.kind = Number::Cur;
      v.i = n.Get<int64_t>();
      break;
    case kFloat:
    case kTimeStamp:
      v.kind = Number::Flt;
      v.f = n.Get<double>();
      break;
    default: break;
  }
  return v;
}

// Gives -1, 0 or 1; a NaN on either side falls through both tests and reads as equal.
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
template <class T>
int SignOf(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Chooses the widest kind present: any float compares as double, else any currency compares in
// ten-thousandths, else the plain integers.
int CompareNumbers(const Number& a, const Number& b) {
  if (a.kind == Number::Flt || b.kind == Number::Flt) return Sign(a.AsDouble(), b.AsDouble());
  if (a.kind == Number::Cur || b.kind == Number::Cur) return SignOf(a.AsCurrency(), b.AsCurrency());
  return SignOf(a.i, b.i);
}

// Strings and BLOBs are the only types compared as text.
bool IsText(const TExpToken& n) { return n.DataType == kString || n.DataType == kBlob; }

// Compares two non-NULL values; nothing when the types cannot meet.
std::optional<int> CompareValues(const TExpToken& a, const TExpToken& b,
                                 const TEvalContext& context) {
  // Two texts compare by the context's language and sort order, case-sensitively and on their
  // whole length.
  if (IsText(a) && IsText(b)) {
    return LocaleCompareStr(context.LanguageId, context.SortId, a.StringValue(), false, 0,
                            b.StringValue());
  }
  // Text against a non-text type has no order, so callers treat the pair as unequal.
  if (IsText(a) || IsText(b)) return std::nullopt;
  bool aDateLike = a.DataType == kDate || a.DataType == kTimeStamp;
  bool bDateLike = b.DataType == kDate || b.DataType == kTimeStamp;
  // Dates and timestamps meet on a millisecond scale: date 2 equals timestamp 172800000.0; a date
  // against a time or a number cannot meet.
  if (aDateLike || bDateLike) {
    if (!aDateLike || !bDateLike) return std::nullopt;
    auto ms = [](const TExpToken& n) {
      return n.DataType == kDate ? static_cast<double>(n.Get<int32_t>()) * kDayMs : n.Get<double>();
    };
    return Sign(ms(a), ms(b));
  }
  // A time compares only with another time, and a boolean only with another boolean.
  if (a.DataType == kTime || b.DataType == kTime) {
    if (a.DataType != b.DataType) return std::nullopt;
    return SignOf(a.Get<int32_t>(), b.Get<int32_t>());
  }
  if (a.DataType == kBool || b.DataType == kBool) {
    if (a.DataType != b.DataType) return std::nullopt;
    return SignOf(a.Get<int16_t>() != 0, b.Get<int16_t>() != 0);
  }
  if (IsNumericType(a.DataType) && IsNumericType(b.DataType)) {
    return CompareNumbers(NumberOf(a), NumberOf(b));
  }
  return std::nullopt;
}

// Unlike an SQL comparison, two NULLs count as equal here, while a NULL against a value is
// unequal; types that cannot meet are unequal too.
bool EqualByRule(const TExpToken& a, const TExpToken& b, const TEvalContext& context) {
  if (a.IsNull || b.IsNull) return a.IsNull && b.IsNull;
  auto c = CompareValues(a, b, context);
  return c.has_value() && *c == 0;
}

// A boolean result is always a two-byte 1 or 0 and never NULL; subtype and scale are reset so
// nothing from the node's declared type remains.
void SetBoolean(TExpToken& r, bool v) {
  r.DataType = kBool;
  r.SubType = 0;
  r.Scale = 0;
  r.IsNull = false;
  r.SetDataSize(2);
  r.ClearValue();
  r.Put<int16_t>(v ? 1 : 0);
}

void SetNull(TExpToken& r) {
  r.IsNull = true;
  r.ClearValue();
}

// With emptyIsNull an empty string becomes NULL, so '' and NULL cannot be told apart in results
// built this way.
void SetText(TExpToken& r, std::string_view text, bool emptyIsNull) {
  r.ClearValue();
  r.SetStringValue(text);
  r.IsNull = emptyIsNull && text.empty();
}

// IsNull is not consulted: a NULL reads as whatever its bytes hold, so callers that must treat
// NULL as false test IsNull first, as ExpressionResultTrue does.
bool IsTrue(const TExpToken& n) {
  switch (n.DataType) {
    case kBool:
    case kSmallInt:
    // The 16-bit types read two bytes; every other type, including floats and currency, is tested
    // on its first four bytes.
    case kWord: return n.Get<int16_t>() != 0;
    default: return n.Get<int32_t>() != 0;
  }
}

bool IsComparisonOperator(uint8_t op) {
  return op == opEqual || op == opNotEqual || op == opGreater || op == opLess || op == opGreaterEqual ||
         op == opLessEqual;
}

// A result node for node: its fields, no children, class 5 (4 for a sub-select).
TExpTree NewResult(const TExpToken& node) {
  // The copy takes the node's type, operator and value; children and parent are cut so the result
  // stands alone and can be freed on its own.
  TExpTree r = NewExpTree();
  r->Assign(node);
  r->Left = r->Right = r->Third = nullptr;
  r->Parent = nullptr;
  r->NodeClass = node.NodeClass == ncSubSelect ? ncColumn : ncConstant;
  return r;
}

// Walks an expression tree against one record and returns a freshly built result node per call;
// column values come from the context's Reader, and text comparisons use its language and sort
// order.
class TEvaluator {
 public:
  TEvaluator(const void* record, const TEvalContext& context)
      : record_(record), context_(context) {}

  TExpTree Eval(const TExpToken* node);
  // IsTrue of what Eval gives (raw) or ExpressionResultTrue of it, without making the result
  // nodes of conditions: AND, OR, NOT and comparisons answer booleans, never NULL.
  bool Truth(const TExpToken* node, bool raw);

 private:
  // The value of an operand: a constant is read where it stands, anything else evaluated into
  // holder.
  const TExpToken& Operand(const TExpToken* node, TExpTree& holder) {
    // Constants are read in place to spare a copy; the returned reference into holder lives only
    // as long as holder, so the holder must be declared before the reference and outlive it.
    if (node != nullptr && node->NodeClass == ncConstant) return *node;
    holder = Eval(node);
    return *holder;
  }
  // The outcome of a comparison node (=, <>, <, >, <=, >=), and of op over two values.
  bool Compare(const TExpToken& node);
  bool CompareOperands(uint8_t op, const TExpToken& a, const TExpToken& b);
  TExpTree Unary(const TExpToken& node);
  TExpTree Binary(const TExpToken& node);
  TExpTree Arithmetic(const TExpToken& node, const TExpToken& a, const TExpToken& b);
  TExpTree Option(const TExpToken& node);
  TExpTree Predicate(const TExpToken& node);
  TExpTree Function(const TExpToken& node);
  TExpTree Cast(const TExpToken& node);
  TExpTree Extract(const TExpToken& node);

  // Passed to the Reader unchanged; EvaluateAs uses nullptr together with a context that has no
  // Reader.
  const void* record_;
  // Held by reference, so the context must outlive the evaluator; Eval reports a failed column
  // read through its ReadFailed flag.
  const TEvalContext& context_;
};

// Every call returns a new tree that the caller owns; a missing node evaluates to a NULL constant.
TExpTree TEvaluator::Eval(const TExpToken* node) {
  if (node == nullptr) {
    TExpTree r = NewExpTree();
    r->NodeClass = ncConstant;
    r->IsNull = true;
    return r;
  }
  switch (node->NodeClass) {
    case ncColumn: {
      // The column's node without its value, which the reader fills.
      TExpTree r = NewExpTree();
      r->AssignFields(*node);
      r->Left = r->Right = r->Third = nullptr;
      r->Parent = nullptr;
      r->NodeClass = ncConstant;
      r->IsNull = false;
      // The column named "*" and any column without a Reader evaluate to NULL, which is how
      // EvaluateAs meets columns while evaluating constants.
      if (node->FieldName == "*" || !context_.Reader) {
        r->IsNull = true;
        return r;
      }
      // A failed read is flagged on the context and the column becomes NULL; evaluation goes on
      // rather than stopping.
      if (!context_.Reader(record_, *r)) {
        context_.ReadFailed = true;
        SetNull(*r);
      }
      return r;
    }
    case ncConstant: return NewResult(*node);
    case ncSubSelect: return NewResult(*node);
    case ncUnary: return Unary(*node);
    case ncBinary: return Binary(*node);
    case ncOption: return Option(*node);
    case ncPredicate: return Predicate(*node);
    case ncFunction: return Function(*node);
    // Any other node class returns a copy of itself with its value cleared, keeping the node's own
    // NULL flag.
    default: {
      TExpTree r = NewResult(*node);
      r->ClearValue();
      return r;
    }
  }
}

TExpTree TEvaluator::Unary(const TExpToken& node) {
  TExpTree operand = Eval(node.Left);
  TExpTree r = NewResult(node);
  r->ClearValue();
  r->IsNull = false;
  // The high bit of Operator is masked off here and in every other operator test except Predicate,
  // Extract and Function, which switch on the whole byte.
  switch (node.Operator & 0x7F) {
    // NOT reads the operand through IsTrue, so its answer is always a boolean and never NULL.
    case opNot: SetBoolean(*r, !IsTrue(*operand)); break;
    case opIsNull: SetBoolean(*r, operand->IsNull); break;
    case opIsNotNull: SetBoolean(*r, !operand->IsNull); break;
    case opNegate:
    case opPositive: {
      bool negate = (node.Operator & 0x7F) == opNegate;
      r->DataType = operand->DataType;
      r->SubType = operand->SubType;
      r->Scale = operand->Scale;
      // The result keeps the operand's type, with at least the fixed size of that type so the Put
      // below has room.
      r->SetDataSize(std::max(operand->DataSize, FixedTypeSize(operand->DataType)));
      if (operand->IsNull) {
        SetNull(*r);
        break;
      }
      switch (operand->DataType) {
        case kSmallInt: {
          int32_t v = operand->Get<int16_t>();
          // Negation runs on 64 bits and wraps back, so -(-32768) stays -32768 instead of failing.
          r->Put<int16_t>(Wrap16(negate ? -int64_t{v} : v));
          break;
        }
        case kInteger:
        case kDate:
        case kTime: {
          int32_t v = operand->Get<int32_t>();
          r->Put<int32_t>(negate ? NegateInteger(v) : v);
          break;
        }
        case kFloat:
        case kTimeStamp: {
          double v = operand->Get<double>();
          r->Put<double>(negate ? -v : v);
          break;
        }
        case kBCD: {
          int64_t v = operand->Get<int64_t>();
          // Negating through unsigned arithmetic wraps, so INT64_MIN stays INT64_MIN without
          // undefined overflow.
          r->Put<int64_t>(negate ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
          break;
        }
        case kWord: {
          uint16_t v = operand->Get<uint16_t>();
          // An unsigned word wraps on negation: 1 becomes 65535.
          r->Put<uint16_t>(negate ? static_cast<uint16_t>(0u - v) : v);
          break;
        }
        default: break;
      }
      break;
    }
    default: break;
  }
  return r;
}

TExpTree TEvaluator::Binary(const TExpToken& node) {
  uint8_t op = node.Operator & 0x7F;
  // AND and OR always yield a boolean, never NULL, since each side is read with IsTrue.
  if (op == opAnd || op == opOr) {
    // The right side first: it decides alone when it is false (AND) or true (OR).
    TExpTree right = Eval(node.Right);
    bool rv = IsTrue(*right);
    TExpTree r = NewResult(node);
    if ((op == opAnd && !rv) || (op == opOr && rv)) {
      SetBoolean(*r, rv);
      return r;
    }
    // The left side is evaluated only when the right could not decide, so a left operand with a
    // failing column read may never be read.
    TExpTree left = Eval(node.Left);
    bool lv = IsTrue(*left);
    SetBoolean(*r, op == opAnd ? (lv && rv) : (lv || rv));
    return r;
  }
  TExpTree heldA;
  TExpTree heldB;
  const TExpToken& a = Operand(node.Left, heldA);
  const TExpToken& b = Operand(node.Right, heldB);
  // Comparisons go through CompareForCondition, the same rule EvaluateCondition uses, so a
  // comparison gives the same answer whether it is evaluated or only tested.
  if (IsComparisonOperator(op)) {
    TExpTree r = NewResult(node);
    SetBoolean(*r, CompareOperands(op, a, b));
    return r;
  }
  return Arithmetic(node, a, b);
}

bool TEvaluator::CompareOperands(uint8_t op, const TExpToken& a, const TExpToken& b) {
  return CompareForCondition(op, a, b, context_);
}

bool TEvaluator::Compare(const TExpToken& node) {
  TExpTree heldA;
  TExpTree heldB;
  const TExpToken& a = Operand(node.Left, heldA);
  const TExpToken& b = Operand(node.Right, heldB);
  return CompareOperands(node.Operator & 0x7F, a, b);
}

// Mirrors Eval for AND, OR, NOT and comparisons without building result nodes; nested operands use
// raw mode, matching the IsTrue reads in Binary and Unary.
bool TEvaluator::Truth(const TExpToken* node, bool raw) {
  if (node != nullptr) {
    const uint8_t op = node->Operator & 0x7F;
    if (node->NodeClass == ncBinary && (op == opAnd || op == opOr)) {
      // As Binary: the right side first, deciding alone when it is false (AND) or true (OR).
      const bool rv = Truth(node->Right, true);
      if ((op == opAnd && !rv) || (op == opOr && rv)) return rv;
      const bool lv = Truth(node->Left, true);
      return op == opAnd ? (lv && rv) : (lv || rv);
    }
    if (node->NodeClass == ncUnary && op == opNot) return !Truth(node->Left, true);
    // A comparison answers from its operands directly; its boolean needs no NULL check.
    if (node->NodeClass == ncBinary && IsComparisonOperator(op)) return Compare(*node);
  }
  TExpTree r = Eval(node);
  // Any other node is evaluated in full; in non-raw mode a NULL counts as false, in raw mode its
  // bytes decide.
  return raw ? IsTrue(*r) : !r->IsNull && IsTrue(*r);
}

TExpTree TEvaluator::Arithmetic(const TExpToken& node, const TExpToken& a, const TExpToken& b) {
  uint8_t op = node.Operator & 0x7F;
  // The result starts with the node's declared type, which chooses the arithmetic in the switch
  // below.
  TExpTree r = NewResult(node);
  r->ClearValue();
  r->IsNull = false;
  // Concatenation treats a NULL side as empty: 'ab' + NULL gives 'ab', and NULL + NULL gives '',
  // which becomes NULL.
  if (op == opAdd && IsText(a) && IsText(b)) {
    std::string text(a.IsNull ? std::string_view() : a.StringValue());
    if (!b.IsNull) text += b.StringValue();
    SetText(*r, text, true);
    return r;
  }
  // The size is fixed before the NULL test so a NULL result still has its type's width.
  if (FixedTypeSize(r->DataType) > 0) r->SetDataSize(FixedTypeSize(r->DataType));
  if (a.IsNull || b.IsNull) {
    SetNull(*r);
    return r;
  }
  // Date and time operands become Int counts here; a timestamp is read from the token directly
  // below.
  Number x = NumberOf(a), y = NumberOf(b);
  uint8_t rt = r->DataType;
  // Date and time arithmetic.
  if (IsDateTimeType(a.DataType) || IsDateTimeType(b.DataType)) {
    if (a.DataType == kTimeStamp) {
      double stamp = a.Get<double>();
      double day = std::floor(stamp / kDayMs);
      bool integral = b.DataType == kDate || b.DataType == kTime;
      // Only the date and time branches need a whole day or millisecond count; past 1e17 ms or at
      // an infinite or NaN stamp none can be formed.
      if (integral && (!std::isfinite(stamp) || std::fabs(stamp) > 1e17)) {
        // No day of the calendar: a count of days or milliseconds cannot be formed.
        SetNull(*r);
        return r;
      }
      if (b.DataType == kDate) {
        // Timestamp minus date gives whole days between them as an int32.
        r->Put<int32_t>(Wrap32(static_cast<int64_t>(day) - b.Get<int32_t>()));
      } else if (b.DataType == kTime) {
        // Timestamp minus time gives the stamp's milliseconds within its day less the time: stamp
        // 90000000 lies on day 1 at 3600000 ms, so minus time 1800000 gives 1800000.
        r->Put<int32_t>(Wrap32(static_cast<int64_t>(stamp - day * kDayMs) - b.Get<int32_t>()));
      } else if (b.DataType == kTimeStamp) {
        // Two timestamps subtract to a double count of milliseconds.
        r->Put<double>(stamp - b.Get<double>());
      } else {
        // Any other right operand is a day count, scaled to milliseconds and added for opAdd or
        // else subtracted.
        double days = static_cast<double>(y.i) * kDayMs;
        r->Put<double>(op == opAdd ? stamp + days : stamp - days);
      }
      return r;
    }
    if (b.DataType == kTimeStamp) {  // integer + timestamp
      // The left operand is taken as a count of days and moved onto the timestamp's millisecond
      // scale.
      r->Put<double>(b.Get<double>() + static_cast<double>(x.i) * kDayMs);
      return r;
    }
    // date/time with date/time/integers: plain 32-bit counts (days or milliseconds).
    int64_t v = op == opAdd ? x.i + y.i : x.i - y.i;
    r->Put<int32_t>(Wrap32(v));
    return r;
  }
  switch (rt) {
    case kInteger: {
      // Computed on 64 bits, then wrapped to 32, so 50000 * 50000 gives -1794967296 instead of
      // overflowing.
      int64_t v = op == opAdd ? x.i + y.i : op == opSubtract ? x.i - y.i : x.i * y.i;
      r->Put<int32_t>(Wrap32(v));
      return r;
    }
    case kWord: {
      int64_t v = op == opAdd ? x.i + y.i : op == opSubtract ? x.i - y.i : x.i * y.i;
      // A word keeps the low 16 bits: 70000 becomes 4464.
      r->Put<uint16_t>(static_cast<uint16_t>(v));
      return r;
    }
    case kSmallInt: {
      int64_t v = op == opAdd ? x.i + y.i : op == opSubtract ? x.i - y.i : x.i * y.i;
      r->Put<int16_t>(Wrap16(v));
      return r;
    }
    case kFloat: {
      // Both sides are read as doubles, so integers and currency mix freely into a float result.
      double p = x.AsDouble(), q = y.AsDouble();
      // Division by zero gives NULL rather than an infinity or NaN.
      if (op == opDivide && q == 0) {
        SetNull(*r);
        return r;
      }
      double v = op == opAdd ? p + q : op == opSubtract ? p - q : op == opMultiply ? p * q : p / q;
      r->Put<double>(v);
      return r;
    }
    case kBCD: {
      __int128 p = x.AsCurrency(), q = y.AsCurrency();
      __int128 v = 0;
      if (op == opAdd) {
        v = p + q;
      } else if (op == opSubtract) {
        v = p - q;
      } else {
        // Products and quotients on 128 bits, rounded half away from zero to ten-thousandths.
        __int128 num = op == opMultiply ? p * q : p * 10000;
        __int128 den = op == opMultiply ? 10000 : q;
        if (den == 0) {
          SetNull(*r);
          return r;
        }
        bool negative = (num < 0) != (den < 0);
        __int128 n = num < 0 ? -num : num, d = den < 0 ? -den : den;
        __int128 quotient = n / d;
        // Rounding on magnitudes: 1.5 * 0.0001 is 15000 / 10000 = 1 remainder 5000, and 2 * 5000
        // >= 10000 rounds up to 2, i.e. 0.0002.
        if ((n % d) * 2 >= d) ++quotient;
        v = negative ? -quotient : quotient;
      }
      // A value outside int64 gives NULL instead of a wrapped amount.
      if (v > INT64_MAX || v < INT64_MIN) {
        SetNull(*r);
        return r;
      }
      // Finally rounded to the result node's declared scale.
      r->Put<int64_t>(RoundCurrency(r->Scale, static_cast<int64_t>(v)));
      return r;
    }
    // Declared types not handled here, such as a non-text result from non-text operands, give
    // NULL.
    default: SetNull(*r); return r;
  }
}

// Evaluates the text comparisons built by PrepareNode: case-insensitive and, with PartialLength,
// compared on that many leading characters, which makes a prefix test.
TExpTree TEvaluator::Option(const TExpToken& node) {
  TExpTree a = Eval(node.Left);
  TExpTree b = Eval(node.Right);
  TExpTree r = NewResult(node);
  bool equal = false;
  // As in EqualByRule, two NULLs are equal and one NULL is unequal to any value.
  if (a->IsNull || b->IsNull) {
    equal = a->IsNull && b->IsNull;
  } else {
    equal = LocaleCompareStr(context_.LanguageId, context_.SortId, a->StringValue(),
                             node.CaseInsensitive, static_cast<size_t>(node.PartialLength),
                             b->StringValue()) == 0;
  }
  // Only opNotEqual inverts; every other operator on an Option node tests equality.
  SetBoolean(*r, (node.Operator & 0x7F) == opNotEqual ? !equal : equal);
  return r;
}

TExpTree TEvaluator::Predicate(const TExpToken& node) {
  TExpTree value = Eval(node.Left);
  TExpTree r = NewResult(node);
  bool v = false;
  switch (node.Operator) {
    case opLike:
    case opNotLike: {
      TExpTree pattern = Eval(node.Right);
      // A NULL value or pattern fails the match, so NOT LIKE is then true.
      if (!value->IsNull && !pattern->IsNull) {
        v = LikeMatch(context_.LanguageId, context_.SortId, value->StringValue(),
                      pattern->StringValue());
      }
      if (node.Operator == opNotLike) v = !v;
      break;
    }
    case opIn:
    case opNotIn:
      // Items are chained through Right and the loop stops at the first match; NULL IN (..., NULL)
      // is true because EqualByRule pairs NULLs.
      for (const TExpToken* item = node.Right; item != nullptr && !v; item = item->Right) {
        // The list link is not part of the value.
        TExpTree candidate;
        // NewResult cuts the Right link, so the rest of the list is not carried along into the
        // compared value.
        if (item->NodeClass == ncConstant) {
          candidate = NewResult(*item);
        } else {
          candidate = Eval(item);
        }
        v = EqualByRule(*value, *candidate, context_);
      }
      // NOT IN inverts the whole result, so a value matching no item, or an empty list, gives
      // true.
      if (node.Operator == opNotIn) v = !v;
      break;
    case opBetween:
    case opNotBetween: {
      const TExpToken* lowNode = node.Right;
      // The low bound is the first item after the tested value and the high bound is chained to
      // it.
      const TExpToken* highNode = lowNode != nullptr ? lowNode->Right : nullptr;
      TExpTree low = lowNode != nullptr && lowNode->NodeClass == ncConstant ? NewResult(*lowNode)
                                                                           : Eval(lowNode);
      if (!value->IsNull && !low->IsNull) {
        auto c = CompareValues(*value, *low, context_);
        // The high bound is evaluated only once the value reaches the low one: 5 BETWEEN 1 AND 3
        // gives c = 1, then d = 1, so false.
        if (c.has_value() && *c >= 0) {
          TExpTree high = highNode != nullptr && highNode->NodeClass == ncConstant
                              ? NewResult(*highNode)
                              : Eval(highNode);
          // A NULL on any side, or types that cannot meet, leaves v false, which NOT BETWEEN turns
          // to true.
          if (!high->IsNull) {
            auto d = CompareValues(*value, *high, context_);
            v = d.has_value() && *d <= 0;
          }
        }
      }
      if (node.Operator == opNotBetween) v = !v;
      break;
    }
    case opInSelect:
    case opNotInSelect: {
      // Without a hook or sub-select node the predicate stays false, so NOT IN SELECT is true.
      if (context_.SubSelectHook != nullptr && node.Right != nullptr) {
        TExpTree comparison = NewExpTree();
        comparison->NodeClass = ncBinary;
        comparison->Operator = opEqual;
        comparison->Text = "=";
        comparison->DataType = kBool;
        // The tested value is released into the comparison node, so value must not be read after
        // this line.
        comparison->Left = value.release();
        comparison->Right = Eval(node.Right).release();
        // The hook is given the sub-select and the comparison as its filter; any non-zero answer
        // counts as a match.
        v = context_.SubSelectHook->FilterSubSelect(node.Right->SubQuery, *comparison) != 0;
      }
      if (node.Operator == opNotInSelect) v = !v;
      break;
    }
    default: break;
  }
  SetBoolean(*r, v);
  return r;
}

TExpTree TEvaluator::Cast(const TExpToken& node) {
  TExpTree source = Eval(node.Left);
  TExpTree r = NewResult(node);
  r->ClearValue();
  r->IsNull = false;
  // CAST of NULL is NULL whatever the target.
  if (source->IsNull) {
    SetNull(*r);
    return r;
  }
  uint8_t target = node.DataType;
  uint8_t from = source->DataType;
  if (target == kBool && (from == kInteger || from == kSmallInt || from == kWord || from == kBCD)) {
    // Any non-zero number is TRUE.
    int64_t v = from == kBCD ? source->Get<int64_t>() : NumberOf(*source).i;
    SetBoolean(*r, v != 0);
    return r;
  }
  if (from == kBlob) {
    // A memo (or other BLOB) is copied byte for byte.
    r->SetDataSize(source->DataSize);
    std::memcpy(r->Data, source->Data, static_cast<size_t>(std::max(0, source->DataSize)));
    return r;
  }
  // Converted inside a buffer of at least kConvertBufferSize bytes, then cut back to the declared
  // size, at least 1.
  int32_t size = std::max(node.DataSize, 1);
  r->SetDataSize(std::max(size, kConvertBufferSize));
  r->ClearValue();
  // A source longer than the buffer is cut to its size before converting.
  int32_t sourceSize = std::min(std::max(source->DataSize, 0), kConvertBufferSize);
  std::memcpy(r->Data, source->Data, static_cast<size_t>(sourceSize));
  bool ok = ConvertFieldValue(from, sourceSize, source->Scale, r->Data, node.Scale, size, target);
  r->SetDataSize(size);
  r->DataSize = size;
  // A value that cannot be converted gives NULL instead of an error.
  if (!ok) {
    SetNull(*r);
    return r;
  }
  if (target == kString) {
    // The last byte is forced to a terminator so a string cut to the declared size still ends, and
    // an empty result becomes NULL.
    r->Data[size - 1] = 0;
    if (r->StringValue().empty()) r->IsNull = true;
  }
  // A converted boolean is stored in its normalised form.
  if (target == kBool) r->Put<int16_t>(NormalizeBoolean(r->Get<int16_t>()));
  return r;
}

// A date supplies only year, month, day and weekday, a time only hour, minute and second; any
// field it lacks, and every field of other types, reads 0.
TExpTree TEvaluator::Extract(const TExpToken& node) {
  TExpTree source = Eval(node.Left);
  TExpTree r = NewResult(node);
  r->ClearValue();
  r->IsNull = false;
  r->DataType = kInteger;
  r->SetDataSize(4);
  if (source->IsNull) {
    SetNull(*r);
    return r;
  }
  bool hasDate = false, hasTime = false;
  int32_t day = 0;
  int64_t ms = 0;
  switch (source->DataType) {
    case kDate:
      hasDate = true;
      day = source->Get<int32_t>();
      break;
    case kTime:
      hasTime = true;
      ms = source->Get<int32_t>();
      break;
    case kTimeStamp: {
      double stamp = source->Get<double>();
      // A stamp that is not finite or lies past 1e17 ms has no calendar day and gives NULL.
      if (!std::isfinite(stamp) || std::fabs(stamp) > 1e17) {
        SetNull(*r);
        return r;
      }
      double d = std::floor(stamp / kDayMs);
      hasDate = hasTime = true;
      day = static_cast<int32_t>(d);
      // The milliseconds since that day's start: stamp 90000000 gives day 1 and ms 3600000.
      ms = static_cast<int64_t>(stamp - d * kDayMs);
      break;
    }
    default: break;
  }
  int year = 0, month = 0, dayOfMonth = 0;
  if (hasDate) DayToCivil(day, year, month, dayOfMonth);
  int32_t v = 0;
  switch (node.Operator) {
    case opExtractYear: v = hasDate ? year : 0; break;
    case opExtractMonth: v = hasDate ? month : 0; break;
    case opExtractDay: v = hasDate ? dayOfMonth : 0; break;
    // Folded into 1 to 7 even for days before day 0: day -1 gives ((-1 + 7) % 7) + 1 = 7.
    case opExtractDayOfWeek: v = hasDate ? static_cast<int32_t>(((day % 7) + 7) % 7 + 1) : 0; break;
    // Hours are not wrapped at 24, so a time over a day gives a higher hour.
    case opExtractHour: v = hasTime ? static_cast<int32_t>(ms / 3600000) : 0; break;
    case opExtractMinute: v = hasTime ? static_cast<int32_t>(ms / 60000 % 60) : 0; break;
    case opExtractSecond: v = hasTime ? static_cast<int32_t>(ms / 1000 % 60) : 0; break;
    default: break;
  }
  r->Put<int32_t>(v);
  return r;
}

TExpTree TEvaluator::Function(const TExpToken& node) {
  switch (node.Operator) {
    case opCast: return Cast(node);
    case opExtractYear:
    case opExtractMonth:
    case opExtractDay:
    case opExtractDayOfWeek:
    case opExtractHour:
    case opExtractMinute:
    case opExtractSecond: return Extract(node);
    case opIf: {
      TExpTree condition = Eval(node.Left);
      // A NULL condition takes the Third branch, as a false one does; only the chosen branch is
      // evaluated.
      bool chosen = !condition->IsNull && IsTrue(*condition);
      TExpTree branch = Eval(chosen ? node.Right : node.Third);
      TExpTree r = NewResult(node);
      // The result takes the branch's type and value but keeps this node's text and operator.
      r->Assign(*branch);
      r->NodeClass = ncConstant;
      r->Text = node.Text;
      r->Operator = node.Operator;
      r->Left = r->Right = r->Third = r->Parent = nullptr;
      return r;
    }
    default: break;
  }
  TExpTree arg = Eval(node.Left);
  TExpTree r = NewResult(node);
  r->ClearValue();
  r->IsNull = false;
  switch (node.Operator) {
    case opSum:
    case opCount:
    case opMin:
    case opMax:
    case opAvg: {
      // The SQL layer accumulates; here an aggregate is its argument's value.
      uint8_t type = r->DataType;
      // The result is the argument's value and type; only COUNT keeps the declared type with a
      // four-byte size.
      r->Assign(*arg);
      r->NodeClass = ncConstant;
      r->Operator = node.Operator;
      r->Text = node.Text;
      if (node.Operator == opCount) {
        r->DataType = type;
        r->SetDataSize(4);
      }
      return r;
    }
    case opUpper:
    case opLower: {
      if (arg->IsNull) {
        SetNull(*r);
        return r;
      }
      std::string text = node.Operator == opUpper
                             ? LocaleUpperCase(context_.LanguageId, context_.SortId, arg->StringValue())
                             : LocaleLowerCase(context_.LanguageId, context_.SortId, arg->StringValue());
      SetText(*r, text, true);
      return r;
    }
    case opSubstring: {
      const TExpToken* fromNode = node.Right;
      const TExpToken* forNode = fromNode != nullptr ? fromNode->Right : nullptr;
      // The start and length are read from their nodes as stored, not evaluated, and the start
      // defaults to 1.
      int64_t from = fromNode != nullptr ? NumberOf(*fromNode).i : 1;
      std::string_view text = arg->IsNull ? std::string_view() : arg->StringValue();
      std::string_view part;
      // The start is one-based and must lie inside the text: 'hello' from 2 for 3 gives 'ell',
      // while from 0 or from 6 gives '', which becomes NULL.
      if (from >= 1 && static_cast<uint64_t>(from - 1) < text.size()) {
        part = text.substr(static_cast<size_t>(from - 1));
        if (forNode != nullptr) {
          int64_t count = NumberOf(*forNode).i;
          // A negative length is taken as zero.
          part = part.substr(0, static_cast<size_t>(std::max<int64_t>(count, 0)));
        }
      }
      // Sized from the value (at least the terminator), never from the declared guess.
      SetText(*r, part, true);
      return r;
    }
    case opReplace: {
      // The search and replacement texts are chained through Right and read as stored, without
      // being evaluated.
      const TExpToken* search = node.Right;
      const TExpToken* with = search != nullptr ? search->Right : nullptr;
      std::string_view text = arg->IsNull ? std::string_view() : arg->StringValue();
      std::string_view s = search == nullptr || search->IsNull ? std::string_view() : search->StringValue();
      std::string_view w = with == nullptr || with->IsNull ? std::string_view() : with->StringValue();
      // An empty search text ('' is NULL) replaces nothing.
      std::string out = s.empty() ? std::string(text) : ReplaceAll(s, w, text);
      SetText(*r, out, true);
      return r;
    }
    case opPos:
    case opOccurs: {
      const TExpToken* search = node.Right;
      std::string_view text = arg->IsNull ? std::string_view() : arg->StringValue();
      std::string_view s = search == nullptr || search->IsNull ? std::string_view() : search->StringValue();
      size_t v = 0;
      // An empty or NULL search text gives 0 without searching.
      if (!s.empty()) v = node.Operator == opPos ? PosInText(s, text) : CountOccurrences(s, text);
      r->DataType = kInteger;
      r->SetDataSize(4);
      // The count is capped at INT32_MAX so it fits the integer result.
      r->Put<int32_t>(static_cast<int32_t>(std::min<size_t>(v, INT32_MAX)));
      return r;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      std::string_view text = arg->IsNull ? std::string_view() : arg->StringValue();
      std::string_view c = node.Right == nullptr || node.Right->IsNull ? std::string_view()
                                                                       : node.Right->StringValue();
      std::string out(text);
      // Only the first character of the trim text is removed; an empty or NULL trim text leaves
      // the value unchanged.
      if (!c.empty()) {
        out = node.Operator == opTrimLeading    ? TrimLeftChar(text, c[0])
              : node.Operator == opTrimTrailing ? TrimRightChar(text, c[0])
                                                : TrimChar(text, c[0]);
      }
      SetText(*r, out, true);
      return r;
    }
    case opAbs: {
      // ABS always returns an integer, whatever the argument's type.
      r->DataType = kInteger;
      r->SetDataSize(4);
      if (arg->IsNull) {
        SetNull(*r);
        return r;
      }
      Number n = NumberOf(*arg);
      if (n.kind == Number::Int) {
        // An integer argument is wrapped to 32 bits before its sign is removed.
        int32_t v = Wrap32(n.i);
        r->Put<int32_t>(v < 0 ? NegateInteger(v) : v);
        return r;
      }
      // Floats and currency lose their fraction toward zero: currency 25000 (2.5) gives 2 and -2.5
      // gives 2 once the sign is dropped.
      double t = n.kind == Number::Flt ? std::trunc(n.f) : static_cast<double>(n.i / 10000);
      t = std::fabs(t);
      // A magnitude past the int32 range, infinite or NaN, gives NULL.
      if (!std::isfinite(t) || t > 2147483647.0) {
        SetNull(*r);
        return r;
      }
      r->Put<int32_t>(static_cast<int32_t>(t));
      return r;
    }
    case opRound: {
      r->DataType = kFloat;
      r->SetDataSize(8);
      if (arg->IsNull) {
        SetNull(*r);
        return r;
      }
      // The number of places is read from the Right node as stored, and defaults to 0.
      int places = node.Right != nullptr ? static_cast<int>(NumberOf(*node.Right).i) : 0;
      if (arg->DataType == kBCD) {
        int64_t c = RoundCurrency(places, arg->Get<int64_t>());
        // Currency is rounded in ten-thousandths and then returned as a float, like every ROUND
        // result.
        r->Put<double>(static_cast<double>(c) / 10000.0);
      } else {
        r->Put<double>(RoundFloat(places, arg->Get<double>()));
      }
      return r;
    }
    // Other functions return the node's type with a cleared, non-NULL value.
    default: return r;
  }
}

// True for a constant that is not a parameter, or for a sign applied directly to one; only these
// can be evaluated once at prepare time.
bool IsConstantOperand(const TExpToken* n) {
  if (n == nullptr) return false;
  if (n->NodeClass == ncConstant) return !n->IsParameter;
  return n->NodeClass == ncUnary && (n->Operator == opNegate || n->Operator == opPositive) &&
         n->Left != nullptr && n->Left->NodeClass == ncConstant && !n->Left->IsParameter;
}

TExpTree PrepareNode(const TExpToken* node, const TEvalContext& context, bool noPartial,
                     bool caseInsensitive);

// Copies a list chained through Right links, each value converted to the tested value's type.
TExpToken* PrepareList(const TExpToken* target, const TExpToken* first, const TEvalContext& context) {
  TExpTree head;
  TExpToken* tail = nullptr;
  for (const TExpToken* value = first; value != nullptr; value = value->Right) {
    TExpTree copy;
    // Without a target there is no type to convert to, so constants are copied like any other
    // item.
    if (target != nullptr && IsConstantOperand(value)) {
      TExpTree plain = NewExpTree();
      plain->Assign(*value);
      // The Right link is cut before evaluating, so each item is evaluated alone and not with the
      // rest of the list.
      plain->Right = nullptr;
      plain->Left = CopyExpressionTree(value->Left);
      plain->Third = nullptr;
      copy = EvaluateAs(*target, plain.get(), context);
    } else {
      copy = NewExpTree();
      copy->Assign(*value);
      copy->Right = nullptr;
      copy->Left = CopyExpressionTree(value->Left);
      copy->Third = CopyExpressionTree(value->Third);
    }
    // The raw pointer stays valid after the move or release below, since ownership changes but the
    // node does not.
    TExpToken* raw = copy.get();
    if (tail == nullptr) {
      head = std::move(copy);
    } else {
      tail->Right = copy.release();
    }
    tail = raw;
  }
  // Returns nullptr for an empty list; otherwise the caller owns the whole chain.
  return head.release();
}

// Returns a deep copy in which constant operands are evaluated once and converted to the types
// they meet, and some string tests are rewritten as Option nodes; noPartial turns off
// trailing-star prefix matching.
TExpTree PrepareNode(const TExpToken* node, const TEvalContext& context, bool noPartial,
                     bool caseInsensitive) {
  if (node == nullptr) return nullptr;
  TExpTree copy = NewExpTree();
  copy->Assign(*node);
  copy->Left = copy->Right = copy->Third = nullptr;
  uint8_t op = node->Operator;

  // Comparisons with a constant on the right are the only ones rewritten; a constant on the left
  // is left as it stands.
  if (node->NodeClass == ncBinary && op >= opEqual && op <= opLessEqual &&
      IsConstantOperand(node->Right)) {
    copy->Left = PrepareNode(node->Left, context, noPartial, caseInsensitive).release();
    const TExpToken* right = node->Right;
    if ((op == opEqual || op == opNotEqual) && right->NodeClass == ncConstant &&
        right->DataType == kString && !right->IsNull) {
      std::string_view text = right->StringValue();
      bool star = !text.empty() && text.back() == '*';
      // 'abc*' becomes a prefix test on 'abc' with PartialLength 3; with noPartial the length is 0
      // and the star stays in the text, and a lone '*' also keeps its text.
      if (star || caseInsensitive) {
        copy->NodeClass = ncOption;
        copy->CaseInsensitive = caseInsensitive;
        copy->PartialLength =
            star && !noPartial ? static_cast<int32_t>(text.size()) - 1 : 0;
        TExpTree constant = NewExpTree();
        constant->Assign(*right);
        constant->Left = constant->Right = constant->Third = nullptr;
        if (copy->PartialLength > 0) {
          std::string shorter(text.substr(0, text.size() - 1));
          constant->SetStringValue(shorter);
        }
        copy->Right = constant.release();
        return copy;
      }
    }
    TExpTree plain = NewExpTree();
    plain->Assign(*right);
    plain->Left = CopyExpressionTree(right->Left);
    plain->Right = plain->Third = nullptr;
    // The constant takes the type of the column side when it converts exactly; otherwise it keeps
    // its own, so comparisons stay exact.
    copy->Right = EvaluateAs(*node->Left, plain.get(), context).release();
    return copy;
  }
  if (node->NodeClass == ncPredicate && (op == opLike || op == opNotLike) && node->Right != nullptr &&
      node->Right->NodeClass == ncConstant && node->Right->DataType == kString &&
      !node->Right->IsNull) {
    std::string_view pattern = node->Right->StringValue();
    // Only a pattern with one '%', at its end, and no '_' becomes a prefix test: 'ab%' gives
    // PartialLength 2 on 'ab'.
    if (pattern.size() >= 2 && std::count(pattern.begin(), pattern.end(), '%') == 1 &&
        pattern.back() == '%' && pattern.find('_') == std::string_view::npos) {
      copy->NodeClass = ncOption;
      copy->Operator = op == opLike ? opEqual : opNotEqual;
      copy->PartialLength = static_cast<int32_t>(pattern.size()) - 1;
      // A LIKE prefix test stays case-sensitive even when caseInsensitive is requested.
      copy->CaseInsensitive = false;
      copy->Left = PrepareNode(node->Left, context, noPartial, caseInsensitive).release();
      TExpTree constant = NewExpTree();
      constant->Assign(*node->Right);
      constant->Left = constant->Right = constant->Third = nullptr;
      constant->SetStringValue(pattern.substr(0, pattern.size() - 1));
      copy->Right = constant.release();
      return copy;
    }
  }
  if (node->NodeClass == ncPredicate &&
      (op == opIn || op == opNotIn || op == opBetween || op == opNotBetween)) {
    copy->Left = PrepareNode(node->Left, context, noPartial, caseInsensitive).release();
    // The list or bounds are converted to the tested value's type, not to each other's.
    copy->Right = PrepareList(node->Left, node->Right, context);
    return copy;
  }
  // IF branches are copied unprepared, so their constants are evaluated on each row.
  if (node->NodeClass == ncFunction && op == opIf) {
    copy->Left = CopyExpressionTree(node->Left);
    copy->Right = CopyExpressionTree(node->Right);
    copy->Third = CopyExpressionTree(node->Third);
    return copy;
  }
  // For these functions the Right chain holds extra arguments, which are copied as they stand
  // instead of being prepared.
  bool chainedRight = node->NodeClass == ncFunction &&
                      (op == opSubstring || op == opReplace || op == opCast);
  copy->Left = PrepareNode(node->Left, context, noPartial, caseInsensitive).release();
  copy->Right = chainedRight ? CopyExpressionTree(node->Right)
                             : PrepareNode(node->Right, context, noPartial, caseInsensitive).release();
  copy->Third = PrepareNode(node->Third, context, noPartial, caseInsensitive).release();
  return copy;
}

// The value converted exactly to the target's type; false when it is not representable.
bool ConvertExactly(const TExpToken& value, uint8_t targetType, uint8_t targetScale, TExpToken& out) {
  // Reads the value's number once; each target case decides whether it fits exactly, writing out
  // only on success.
  Number n = NumberOf(value);
  switch (targetType) {
    case kSmallInt:
    case kInteger:
    case kWord: {
      if (!IsNumericType(value.DataType)) return false;
      int64_t v = 0;
      if (n.kind == Number::Flt) {
        // A float must be finite and whole and no larger than 4e9 before the range test, so 2.7 is
        // refused.
        if (!std::isfinite(n.f) || std::trunc(n.f) != n.f || std::fabs(n.f) > 4e9) return false;
        v = static_cast<int64_t>(n.f);
      } else if (n.kind == Number::Cur) {
        // Currency converts only when it has no fraction: 30000 gives 3, while 25000 is refused.
        if (n.i % 10000 != 0) return false;
        v = n.i / 10000;
      } else {
        v = n.i;
      }
      int64_t low = targetType == kSmallInt ? -32768 : targetType == kWord ? 0 : INT32_MIN;
      int64_t high = targetType == kSmallInt ? 32767 : targetType == kWord ? 65535 : INT32_MAX;
      // The target's range decides last: 70000 to a small integer, or -1 to a word, is refused.
      if (v < low || v > high) return false;
      out.SetDataSize(FixedTypeSize(targetType));
      out.ClearValue();
      if (targetType == kInteger) {
        out.Put<int32_t>(static_cast<int32_t>(v));
      } else if (targetType == kSmallInt) {
        out.Put<int16_t>(static_cast<int16_t>(v));
      } else {
        out.Put<uint16_t>(static_cast<uint16_t>(v));
      }
      return true;
    }
    case kFloat: {
      if (!IsNumericType(value.DataType)) return false;
      double d = n.AsDouble();
      // Currency to float must survive the round trip through the double on the ten-thousandth
      // scale.
      if (n.kind == Number::Cur && static_cast<double>(static_cast<int64_t>(d * 10000.0)) != d * 10000.0) {
        return false;
      }
      out.SetDataSize(8);
      out.ClearValue();
      out.Put<double>(d);
      return true;
    }
    case kBCD: {
      if (!IsNumericType(value.DataType)) return false;
      int64_t c = 0;
      if (n.kind == Number::Flt) {
        int64_t scaled = 0;
        // A float must encode on four decimal places, decode as currency and read back to the same
        // double.
        if (!TryEncodeScaledFloat(4, n.f, scaled) || !TryDecodeScaledCurrency(scaled, c)) return false;
        if (static_cast<double>(c) / 10000.0 != n.f) return false;
      } else {
        __int128 wide = n.AsCurrency();
        if (wide > INT64_MAX || wide < INT64_MIN) return false;
        c = static_cast<int64_t>(wide);
      }
      // The amount must already fit the target scale, since rounding it would change the compared
      // value.
      if (RoundCurrency(targetScale, c) != c) return false;
      out.SetDataSize(8);
      out.ClearValue();
      out.Put<int64_t>(c);
      return true;
    }
    case kDate: {
      if (value.DataType != kTimeStamp) return false;
      double stamp = value.Get<double>();
      double day = std::floor(stamp / kDayMs);
      // Only a timestamp at exactly a day's start converts to a date.
      if (!std::isfinite(stamp) || day * kDayMs != stamp || std::fabs(day) > 2e9) return false;
      out.SetDataSize(4);
      out.ClearValue();
      out.Put<int32_t>(static_cast<int32_t>(day));
      return true;
    }
    case kTimeStamp: {
      if (value.DataType != kDate) return false;
      out.SetDataSize(8);
      out.ClearValue();
      out.Put<double>(static_cast<double>(value.Get<int32_t>()) * kDayMs);
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Converts a day count to year, month and day using whole 400-year eras, which keeps the
// arithmetic exact for days on both sides of day zero.
void DayToCivil(int32_t day, int& year, int& month, int& dayOfMonth) {
  // Days since 1970-01-01, then the civil calendar by eras of 400 years.
  int64_t z = int64_t{day} - 719163 + 719468;
  // Floor division: negative day counts fall into the era before, so doe below stays within
  // 0..146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  // The day of the year counts from March 1, which puts the leap day at the year's end.
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 0 is month 3 and mp 10 and 11 are January and February.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, since the computed year began in March.
  year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  month = static_cast<int>(m);
  dayOfMonth = static_cast<int>(d);
}

// Inverse of DayToCivil: January and February count as the end of the year before, so that year
// begins in March.
int32_t CivilToDay(int year, int month, int dayOfMonth) {
  int64_t y = int64_t{year} - (month <= 2 ? 1 : 0);
  // Floor division by 400, so years before year 0 fall into earlier eras.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + dayOfMonth - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int32_t>(era * 146097 + doe - 719468 + 719163);
}

TExpTree PrepareExpressionTree(const TExpToken* tree, const TEvalContext& context,
                               bool noPartial, bool caseInsensitive) {
  return PrepareNode(tree, context, noPartial, caseInsensitive);
}

TExpTree EvaluateAs(const TExpToken& target, const TExpToken* constantTree,
                    const TEvalContext& context) {
  // A fresh context has no Reader, so any column in the constant tree evaluates to NULL; only
  // language and sort order are carried over.
  TEvalContext noRecord;
  noRecord.LanguageId = context.LanguageId;
  noRecord.SortId = context.SortId;
  TExpTree r = TEvaluator(nullptr, noRecord).Eval(constantTree);
  // NULLs, strings and values already of the target's type are returned as evaluated.
  if (r->IsNull || r->DataType == kString || r->DataType == target.DataType) return r;
  TExpTree converted = NewExpTree();
  converted->Assign(*r);
  if (!ConvertExactly(*r, target.DataType, target.Scale, *converted)) {
    // Not representable in the column's type: the constant keeps its own type and compares
    // exactly (IntCol = 2.7 matches nothing, SmallIntCol = 70000 matches nothing).
    return r;
  }
  // Type, subtype and scale come from the target so the converted constant compares exactly like
  // the column.
  converted->DataType = target.DataType;
  converted->SubType = target.SubType;
  converted->Scale = target.Scale;
  return converted;
}

TExpTree EvaluateExpression(const TExpToken* tree, const void* record,
                            const TEvalContext& context) {
  return TEvaluator(record, context).Eval(tree);
}

// Shared by Binary, Truth and any caller testing a value pair with a comparison operator.
bool CompareForCondition(uint8_t op, const TExpToken& a, const TExpToken& b, const TEvalContext& context) {
  op &= 0x7F;
  if (op == opEqual || op == opNotEqual) {
    // Equality uses EqualByRule, so NULL = NULL is true and NULL <> 5 is true, unlike SQL
    // comparisons.
    const bool equal = EqualByRule(a, b, context);
    return op == opEqual ? equal : !equal;
  }
  // A NULL on either side makes every ordered comparison false, as an index range would.
  if (a.IsNull || b.IsNull) return false;
  auto c = CompareValues(a, b, context);
  // Types that cannot meet make every ordered comparison false.
  if (!c.has_value()) return false;
  return op == opGreater ? *c > 0 : op == opLess ? *c < 0 : op == opGreaterEqual ? *c >= 0 : *c <= 0;
}

// NULL results count as false at the top of the condition.
bool EvaluateCondition(const TExpToken* tree, const void* record, const TEvalContext& context) {
  return TEvaluator(record, context).Truth(tree, false);
}

bool ExpressionResultTrue(const TExpToken& result) {
  return !result.IsNull && IsTrue(result);
}

// Removes = and <> tests against a NULL constant, with AND nodes collapsing around what remains;
// true means node itself was freed and the caller must drop its link.
bool PruneExpressionTree(TExpToken*& node) {
  if (node == nullptr) return false;
  auto isNullConstant = [](const TExpToken* n) {
    // A parameter marked NULL is kept, since its value is set later.
    return n != nullptr && n->NodeClass == ncConstant && n->IsNull && !n->IsParameter;
  };
  if ((node->NodeClass == ncBinary || node->NodeClass == ncOption) &&
      (node->Operator == opEqual || node->Operator == opNotEqual) &&
      (isNullConstant(node->Left) || isNullConstant(node->Right))) {
    FreeExpressionTree(node);
    return true;
  }
  // Only AND is descended; a NULL test under OR or NOT stays in place.
  if (node->NodeClass == ncBinary && node->Operator == opAnd) {
    bool leftGone = PruneExpressionTree(node->Left);
    bool rightGone = PruneExpressionTree(node->Right);
    if (leftGone && rightGone) {
      FreeExpressionTree(node);
      return true;
    }
    // The survivor's contents move into the AND node in place, so the parent's link stays valid
    // and only the survivor's own token is released.
    if (leftGone || rightGone) {
      TExpToken* survivor = leftGone ? node->Right : node->Left;
      TExpToken* parent = node->Parent;
      node->Assign(*survivor);
      node->Parent = parent;
      // Children taken over from the survivor are pointed back at their new parent.
      for (TExpToken* child : {node->Left, node->Right, node->Third}) {
        if (child != nullptr) child->Parent = node;
      }
      ReleaseExpToken(survivor);
    }
  }
  return false;
}

}  // namespace tovenmarsh::engine
