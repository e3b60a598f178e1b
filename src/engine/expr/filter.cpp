// Cursor filters: compilation, optimisation levels, result building from index ranges and record
// scans, the visible set and its per-record upkeep. See filter.h for the contract.
#include "engine/expr/filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/base/engine_error.h"
#include "engine/base/engine_locale.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_typecheck.h"
#include "engine/expr/expr_types.h"
#include "engine/base/object_pool.h"
#include "platform/win1252.h"

namespace tovenmarsh::engine {

namespace {

// Compiles filter text into a typed boolean expression tree, rates how much of each tree an index
// can answer, and builds each filter's result bitmap from index-range collections and record
// scans. TFilterList keeps a live bitmap, a key-range bitmap, one result bitmap per filter and a
// visible bitmap, all sized to the record count. The visible set is live AND range (when a range
// is active) AND every active filter's result. A TFilterBuilder is made per build or evaluation:
// Level writes OptLevel into the nodes, and Node then follows those marks, using index ranges or a
// scan. Activation, deactivation, dropping and new expressions rebuild the changed filter, then
// the later filters that narrow by earlier results, then recombine; RecordWritten and
// RecordDeleted keep single bits current without a rebuild.
constexpr uint16_t kErrUnknownFilter = kErrInvalidFilterHandle;
constexpr uint16_t kErrFilterExpression = kErrFilterError;
// Column and constant data type codes as the expression nodes carry them in DataType.
constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeBoolean = 4;
constexpr uint8_t kTypeSmallInt = 5;
constexpr uint8_t kTypeInteger = 6;
constexpr uint8_t kTypeFloat = 7;
constexpr uint8_t kTypeBCD = 8;
constexpr uint8_t kTypeWord = 12;
constexpr uint8_t kTypeUInt32 = 13;

// A pooled bitmap that goes back to the pool on scope exit.
class TPooledBitmap {
 public:
  // The bitmap comes from the pool and is sized before use; copying is deleted so the destructor
  // releases it exactly once.
  explicit TPooledBitmap(uint32_t size) : bitmap_(NewRecordsBitmap()) { bitmap_->SetSize(size); }
  ~TPooledBitmap() { ReleaseRecordsBitmap(bitmap_); }
  TPooledBitmap(const TPooledBitmap&) = delete;
  TPooledBitmap& operator=(const TPooledBitmap&) = delete;
  TRecordsBitmap& operator*() { return *bitmap_; }
  TRecordsBitmap* operator->() { return bitmap_; }

 private:
  TRecordsBitmap* bitmap_;
};

// Relies on the comparison operators lying contiguously from opEqual to opLessEqual in the
// operator numbering.
bool IsComparison(uint8_t op) { return op >= opEqual && op <= opLessEqual; }

bool IsColumnIntegerType(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord ||
         type == kTypeUInt32;
}

// kTypeInteger and any other type fall to the default branch and get the signed 32-bit limits.
void IntegerTypeLimits(uint8_t type, int64_t& low, int64_t& high) {
  switch (type) {
    case kTypeSmallInt: low = INT16_MIN; high = INT16_MAX; break;
    case kTypeWord: low = 0; high = UINT16_MAX; break;
    case kTypeUInt32: low = 0; high = UINT32_MAX; break;
    default: low = INT32_MIN; high = INT32_MAX; break;
  }
}

// The floor and ceiling of a numeric constant as 64-bit integers (saturated); false for a value
// that is not a number.
bool ConstantFloorCeil(const TExpToken& c, int64_t& floorV, int64_t& ceilV) {
  // Integer constants have floor equal to ceiling; only BCD and float values can straddle two
  // integers.
  switch (c.DataType) {
    case kTypeSmallInt: floorV = ceilV = c.Get<int16_t>(); return true;
    // A boolean constant has no numeric bounds, so no index range is derived from it.
    case kTypeBoolean: return false;
    case kTypeWord: floorV = ceilV = c.Get<uint16_t>(); return true;
    case kTypeInteger: floorV = ceilV = c.Get<int32_t>(); return true;
    case kTypeUInt32: floorV = ceilV = c.Get<uint32_t>(); return true;
    // The stored integer is divided by 10000 with truncation toward zero, then corrected: for
    // -25000, q is -2 and r is -5000, so floor is -3 and ceil is -2; for 25000, floor 2 and ceil
    // 3.
    case kTypeBCD: {
      int64_t v = c.Get<int64_t>();
      int64_t q = v / 10000;
      int64_t r = v % 10000;
      floorV = r < 0 ? q - 1 : q;
      ceilV = r > 0 ? q + 1 : q;
      return true;
    }
    case kTypeFloat: {
      double v = c.Get<double>();
      if (std::isnan(v)) return false;
      // Saturating at half the 64-bit range leaves room for the +1 and -1 that ComparisonRange
      // applies without overflow.
      auto saturate = [](double d) -> int64_t {
        if (d >= 9.0e18) return INT64_MAX / 2;
        if (d <= -9.0e18) return INT64_MIN / 2;
        return static_cast<int64_t>(d);
      };
      floorV = saturate(std::floor(v));
      ceilV = saturate(std::ceil(v));
      return true;
    }
    default: return false;
  }
}

// Builds a standalone constant node in the column's own type; the caller has already checked that
// v lies within that type's limits.
TExpTree IntegerConstant(uint8_t type, int64_t v) {
  TExpTree node = NewExpTree();
  node->NodeClass = ncConstant;
  node->DataType = type;
  node->DataSize = FixedTypeSize(type);
  switch (type) {
    case kTypeSmallInt: node->Put<int16_t>(static_cast<int16_t>(v)); break;
    case kTypeWord: node->Put<uint16_t>(static_cast<uint16_t>(v)); break;
    case kTypeUInt32: node->Put<uint32_t>(static_cast<uint32_t>(v)); break;
    default: node->Put<int32_t>(static_cast<int32_t>(v)); break;
  }
  return node;
}

// The key range that answers "column op constant" with the NULL rules of evaluation: NULL keys
// only for "= NULL" and the inverse ranges; a constant that is not exactly representable in an
// integer column becomes the nearest integer bound, or an empty or full range. The range may
// point into holder. False when the combination cannot be answered by an index.
bool ComparisonRange(uint8_t columnType, int32_t fieldChars, uint8_t op, const TExpToken& constant,
                     TIndexRange& range, std::vector<TExpTree>& holder) {
  // Starts from the default range, which the "<>" NULL case below returns unchanged as every
  // non-NULL key; each branch changes only the fields it needs.
  range = TIndexRange{};
  if (constant.IsNull || constant.DataType == kNullType) {
    switch (op) {
      case opEqual: range.IncludeNull = true; range.IncludeValues = false; return true;
      case opNotEqual: return true;  // every non-NULL key
      // An ordered comparison with NULL is never true, so the range holds neither NULL keys nor
      // values.
      default: range.IncludeValues = false; return true;  // ordered with NULL: nothing
    }
  }
  // bound may be replaced below by a truncated string head or a converted integer, both owned by
  // holder.
  const TExpToken* bound = &constant;
  bool strictLow = op == opGreater;
  bool strictHigh = op == opLess;
  if (columnType == kTypeString && constant.DataType == kTypeString && fieldChars > 0 &&
      constant.StringValue().size() > static_cast<size_t>(fieldChars)) {
    // No stored value is that long, and a key would hold only the constant's first characters:
    // v < c exactly when v <= c's head, v > c exactly when v > c's head.
    if (op == opEqual || op == opNotEqual) {
      range.IncludeValues = false;
      return true;
    }
    // The head is a detached copy with no children; keeping it in holder lets bound stay valid for
    // as long as the caller keeps holder.
    TExpTree head = NewExpTree();
    head->Assign(constant);
    head->Left = head->Right = head->Third = nullptr;
    head->SetStringValue(constant.StringValue().substr(0, static_cast<size_t>(fieldChars)));
    holder.push_back(std::move(head));
    bound = holder.back().get();
    // Both strict flags are set because only one is used: with a 3-character field and constant
    // "abcd", "<" becomes High "abc" inclusive and ">=" becomes Low "abc" exclusive.
    strictHigh = false;
    strictLow = true;
  }
  // A constant of another type is answered only for integer columns, by turning it into an integer
  // bound of the column's type.
  if (constant.DataType != columnType) {
    if (!IsColumnIntegerType(columnType)) return false;
    int64_t floorV = 0;
    int64_t ceilV = 0;
    if (!ConstantFloorCeil(constant, floorV, ceilV)) return false;
    int64_t minT = 0;
    int64_t maxT = 0;
    IntegerTypeLimits(columnType, minT, maxT);
    int64_t v = 0;
    switch (op) {
      case opEqual:
      case opNotEqual:
        // On a SmallInt column, "= 2.5" gives floor 2 and ceil 3, so no key matches; a value
        // outside the column's limits also matches nothing.
        if (floorV != ceilV || floorV < minT || floorV > maxT) {
          range.IncludeValues = false;  // matches nothing; "<>" inverts it
          return true;
        }
        v = floorV;
        break;
      case opGreater:
      case opGreaterEqual:
        // "> 2.5" becomes ">= 3" (floor + 1) and ">= 2.5" becomes ">= 3" (ceil); the new bound is
        // always inclusive.
        v = op == opGreater ? floorV + 1 : ceilV;
        if (v > maxT) {
          range.IncludeValues = false;
          return true;
        }
        // A lower bound under the type's minimum keeps the default range, since every stored value
        // satisfies it.
        if (v < minT) return true;  // every non-NULL key
        strictLow = false;
        break;
      default:
        // "< 2.5" becomes "<= 2" (ceil - 1) and "<= 2.5" becomes "<= 2" (floor).
        v = op == opLess ? ceilV - 1 : floorV;
        if (v < minT) {
          range.IncludeValues = false;
          return true;
        }
        if (v > maxT) return true;
        strictHigh = false;
        break;
    }
    // The bound is stored in the column's type so it compares directly against the keys.
    holder.push_back(IntegerConstant(columnType, v));
    bound = holder.back().get();
  }
  switch (op) {
    case opEqual:
    // "<>" uses the same single-key range as "="; Leaf marks it for inversion.
    case opNotEqual: range.Low = range.High = bound; break;
    case opGreater:
    case opGreaterEqual:
      range.Low = bound;
      range.LowInclusive = !strictLow;
      break;
    default:
      range.High = bound;
      range.HighInclusive = !strictHigh;
      break;
  }
  return true;
}

// Each character must be unchanged by the Windows-1252 upper-casing; a string with no characters
// passes.
bool IsUpperText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return platform::Win1252Upper(c) == c; });
}

// Level 2 on node and everything below it.
void MarkUnoptimised(TExpToken* node) {
  // Recurses into all three children, so every node of the subtree ends up with kOptNone.
  if (node == nullptr) return;
  node->OptLevel = kOptNone;
  MarkUnoptimised(node->Left);
  MarkUnoptimised(node->Right);
  MarkUnoptimised(node->Third);
}

// Turns a constant-first comparison round when it is the root or stands under NOTs only.
void TurnConstantFirst(TExpToken* node) {
  // NOTs are skipped because turning the comparison beneath them does not change what the NOT
  // negates.
  while (node != nullptr && node->NodeClass == ncUnary && node->Operator == opNot) {
    node = node->Left;
  }
  if (node == nullptr || node->NodeClass != ncBinary || !IsComparison(node->Operator)) return;
  if (node->Left == nullptr || node->Right == nullptr) return;
  // Only a constant on the left with a non-constant on the right is turned; two constants stay as
  // written.
  if (node->Left->NodeClass != ncConstant || node->Right->NodeClass == ncConstant) return;
  std::swap(node->Left, node->Right);
  // The operator is mirrored so "5 < x" becomes "x > 5"; "=" and "<>" are symmetric and keep their
  // operator.
  switch (node->Operator) {
    case opGreater: node->Operator = opLess; break;
    case opLess: node->Operator = opGreater; break;
    case opGreaterEqual: node->Operator = opLessEqual; break;
    case opLessEqual: node->Operator = opGreaterEqual; break;
    default: break;
  }
}

}  // namespace

// The expression tree is freed only when the filter owns it; the result bitmap is always returned
// to the pool.
TFilter::~TFilter() {
  if (OwnsExpression) FreeExpressionTree(Expression);
  ReleaseRecordsBitmap(Result);
}

// Walks a filter's tree and narrows candidate bitmaps to the matches.
class TFilterBuilder {
 public:
  TFilterBuilder(TFilterList& list, TFilter& filter) : list_(list), host_(list.host_), filter_(filter) {}

  // Which index answers a comparison on this left operand, or -1.
  int IndexFor(const TExpToken* left, bool caseInsensitive, bool nullTest) {
    // Only a column or UPPER(column) on the left can be answered; anything else gives -1.
    if (left == nullptr) return -1;
    if (left->NodeClass == ncColumn && left->FieldNo > 0) {
      int index = host_.FindIndex(left->FieldNo, caseInsensitive);
      // A NULL test does not compare letters, so an index of the other case sensitivity is
      // accepted as a fallback.
      if (index < 0 && nullTest) index = host_.FindIndex(left->FieldNo, !caseInsensitive);
      return index;
    }
    // UPPER(column) is answered by the column's case-insensitive index, but never for a NULL test.
    if (IsUpperOfColumn(left) && left->Left->FieldNo > 0 && !nullTest) {
      return host_.FindIndex(left->Left->FieldNo, true);
    }
    return -1;
  }

  // The index and ranges that answer a leaf node; false when it cannot be answered.
  struct TLeaf {
    int Index = -1;
    // Invert means the collected keys are complemented within the candidates, as for "<>", NOT IN
    // and NOT BETWEEN.
    bool Invert = false;
    bool Union = false;  // IN lists: the ranges are ORed
    std::vector<TIndexRange> Ranges;
    // Owns constant nodes that Ranges point to, so it must outlive every use of Ranges.
    std::vector<TExpTree> Holder;
  };

  // Accepts IS NULL, plain or option comparisons with a non-parameter constant on the right, IN
  // lists and BETWEEN, each over a column or UPPER(column); every other shape returns false and is
  // left to a scan.
  bool Leaf(const TExpToken* node, TLeaf& leaf) {
    const TExpToken* left = node->Left;
    if (left == nullptr) return false;
    bool upper = IsUpperOfColumn(left);
    if (!upper && left->NodeClass != ncColumn) return false;
    const TExpToken* column = upper ? left->Left : left;
    uint8_t columnType = column->DataType;
    // Characters a string field holds (its node size counts the terminator).
    int32_t fieldChars = columnType == kTypeString ? column->DataSize - 1 : 0;
    uint8_t op = node->Operator;
    // "x IS NULL" collects only NULL keys and "x IS NOT NULL" only value keys.
    if (node->NodeClass == ncUnary && (op == opIsNull || op == opIsNotNull)) {
      if (upper) return false;
      leaf.Index = IndexFor(left, false, true);
      TIndexRange r;
      r.IncludeNull = op == opIsNull;
      r.IncludeValues = op == opIsNotNull;
      leaf.Ranges.push_back(r);
      return leaf.Index >= 0;
    }
    if ((node->NodeClass == ncBinary || node->NodeClass == ncOption) && IsComparison(op)) {
      const TExpToken* c = node->Right;
      // Parameter constants and non-constant right sides are not turned into ranges.
      if (c == nullptr || c->NodeClass != ncConstant || c->IsParameter) return false;
      bool option = node->NodeClass == ncOption;
      bool ci = option && node->CaseInsensitive;
      int32_t partial = option ? node->PartialLength : 0;
      // The option form (case-insensitive or partial) is answered only for "=" and "<>".
      if (option && op != opEqual && op != opNotEqual) return false;
      if (partial > 0 && columnType != kTypeString) return false;
      if (partial > 0 && fieldChars > 0 && partial > fieldChars) {
        // A prefix longer than the field matches nothing ("<>" matches everything).
        leaf.Index = IndexFor(left, upper || ci, false);
        TIndexRange none;
        none.IncludeValues = false;
        leaf.Invert = op == opNotEqual;
        leaf.Ranges.push_back(none);
        return leaf.Index >= 0;
      }
      if (upper && op != opEqual && op != opNotEqual) return false;
      // An ordered comparison of strings is answered only when the host reports plain byte order;
      // otherwise it is scanned.
      if (!option && columnType == kTypeString && c->DataType == kTypeString && !c->IsNull &&
          op != opEqual && op != opNotEqual && !host_.PlainByteOrder()) {
        return false;
      }
      leaf.Index = IndexFor(left, upper || ci, false);
      if (leaf.Index < 0) return false;
      TIndexRange r;
      if (!ComparisonRange(columnType, fieldChars, op, *c, r, leaf.Holder)) return false;
      // Compared as written: an UPPER result never equals a constant with lower-case letters.
      if (upper && !ci && !c->IsNull && c->DataType == kTypeString && !IsUpperText(c->StringValue())) {
        r.IncludeValues = false;
      }
      r.PartialLength = partial;
      // "<> NULL" is not inverted because ComparisonRange already gave every non-NULL key for it.
      leaf.Invert = op == opNotEqual && !(c->IsNull || c->DataType == kNullType);
      leaf.Ranges.push_back(r);
      return true;
    }
    if (node->NodeClass == ncPredicate && (op == opIn || op == opNotIn)) {
      if (upper) return false;
      leaf.Index = IndexFor(left, false, false);
      if (leaf.Index < 0) return false;
      // Each IN item becomes an equality range and the ranges are ORed; NOT IN inverts the union.
      leaf.Union = true;
      leaf.Invert = op == opNotIn;
      // The list items are chained through their Right links.
      for (const TExpToken* item = node->Right; item != nullptr; item = item->Right) {
        if (item->NodeClass != ncConstant || item->IsParameter) return false;
        TIndexRange r;
        if (!ComparisonRange(columnType, fieldChars, opEqual, *item, r, leaf.Holder)) return false;
        leaf.Ranges.push_back(r);
      }
      return true;
    }
    if (node->NodeClass == ncPredicate && (op == opBetween || op == opNotBetween)) {
      if (upper) return false;
      const TExpToken* low = node->Right;
      const TExpToken* high = low != nullptr ? low->Right : nullptr;
      if (low == nullptr || high == nullptr || low->NodeClass != ncConstant ||
          high->NodeClass != ncConstant || low->IsParameter || high->IsParameter) {
        return false;
      }
      if (columnType == kTypeString && !host_.PlainByteOrder()) return false;
      leaf.Index = IndexFor(left, false, false);
      if (leaf.Index < 0) return false;
      TIndexRange a;
      TIndexRange b;
      // BETWEEN is split into ">= low" and "<= high" and merged: on an integer column, BETWEEN 1.5
      // AND 4.5 gives Low 2 and High 4, both inclusive.
      if (!ComparisonRange(columnType, fieldChars, opGreaterEqual, *low, a, leaf.Holder) ||
          !ComparisonRange(columnType, fieldChars, opLessEqual, *high, b, leaf.Holder)) {
        return false;
      }
      TIndexRange r;
      // If either side matches no value, the merged range matches none either.
      r.IncludeValues = a.IncludeValues && b.IncludeValues;
      r.Low = a.Low;
      r.LowInclusive = a.LowInclusive;
      r.High = b.High;
      r.HighInclusive = b.HighInclusive;
      leaf.Invert = op == opNotBetween;
      leaf.Ranges.push_back(r);
      return true;
    }
    return false;
  }

  // Returns kOptFull when an index answers the whole node, kOptPartial for an AND with one
  // answered side, kOptNone otherwise, and records the level in each visited node.
  uint8_t Level(TExpToken* node, uint8_t parentOp, bool checkSelectivity) {
    if (node == nullptr) return kOptNone;
    uint8_t level = kOptNone;
    uint8_t op = node->Operator;
    // NOT and the sign operators take their operand's level.
    if (node->NodeClass == ncUnary && (op == opNot || op == opNegate || op == opPositive)) {
      level = Level(node->Left, op, checkSelectivity);
    } else if (node->NodeClass == ncBinary && op == opAnd) {
      uint8_t l = Level(node->Left, op, checkSelectivity);
      uint8_t r = Level(node->Right, op, checkSelectivity);
      if (l == kOptFull && r == kOptFull) {
        level = kOptFull;
      } else if (l == kOptNone && r == kOptNone) {
        level = kOptNone;
      } else {
        level = kOptPartial;
        // Swaps so that Node evaluates the operand with the smaller level value first; Node's AND
        // then passes its result as the other side's candidates.
        if (r < l) std::swap(node->Left, node->Right);  // the better side is answered first
      }
    } else if (node->NodeClass == ncBinary && op == opOr) {
      uint8_t l = Level(node->Left, op, checkSelectivity);
      uint8_t r = Level(node->Right, op, checkSelectivity);
      // An OR is answered only when both sides are; one unanswered side makes the whole OR a scan.
      level = l == kOptFull && r == kOptFull ? kOptFull : kOptNone;
    } else {
      TLeaf leaf;
      if (Leaf(node, leaf)) {
        level = kOptFull;
        // Only under a parent operator, and only for a single non-inverted range: with 1000
        // records, a range of 950 keys exceeds 900 and the leaf is left to the scan.
        if (checkSelectivity && parentOp != opNone && !leaf.Invert && leaf.Ranges.size() == 1) {
          int64_t keys = host_.CountRange(leaf.Index, leaf.Ranges[0]);
          if (keys > static_cast<int64_t>(host_.RecordCount() * 9ull / 10)) level = kOptNone;
        }
      }
    }
    // A kOptNone node has its whole subtree marked, so Node scans it without looking at the
    // children.
    if (level == kOptNone) MarkUnoptimised(node);
    node->OptLevel = level;
    return level;
  }

  // Narrows bits (the candidates) to the records matching node. False when a record could not
  // be read.
  bool Node(TExpToken* node, TRecordsBitmap& bits) {
    uint8_t op = node->Operator;
    // A node rated kOptNone is evaluated by reading each candidate record.
    if (node->OptLevel == kOptNone) return Scan(node, bits);
    if (node->NodeClass == ncUnary && op == opNot) {
      // NOT evaluates its operand on a copy of the candidates, inverts that copy and ANDs it back:
      // candidates {1,2,3} with operand matches {2} leave {1,3}.
      TPooledBitmap operand(bits.Size());
      operand->Assign(bits);
      if (!Node(node->Left, *operand)) return false;
      operand->Invert();
      bits.AndWith(*operand);  // the inverse stays within the candidates
      return true;
    }
    if (node->NodeClass == ncUnary && (op == opNegate || op == opPositive)) {
      return Node(node->Left, bits);
    }
    if (node->NodeClass == ncBinary && op == opAnd) {
      // The left side's matches become the right side's candidates, so the right side is evaluated
      // on fewer records; a read failure stops at once.
      return Node(node->Left, bits) && Node(node->Right, bits);
    }
    if (node->NodeClass == ncBinary && op == opOr) {
      // Both OR sides start from the same candidates, one in bits and one in the copy, and their
      // matches are ORed.
      TPooledBitmap right(bits.Size());
      right->Assign(bits);
      if (!Node(node->Left, bits) || !Node(node->Right, *right)) return false;
      bits.OrWith(*right);
      return true;
    }
    TLeaf leaf;
    // A leaf that no longer yields a range at build time falls back to scanning.
    if (!Leaf(node, leaf)) return Scan(node, bits);
    TPooledBitmap found(bits.Size());
    found->ClearAll();
    if (leaf.Union) {
      for (const TIndexRange& r : leaf.Ranges) host_.CollectRange(leaf.Index, r, *found);
    } else {
      Collect(leaf.Index, leaf.Ranges[0], *found);
    }
    // The found set is inverted before the AND, so "<>" keeps candidates outside the collected
    // keys.
    if (leaf.Invert) found->Invert();
    bits.AndWith(*found);  // index keys of deleted or out-of-range records never get through
    return true;
  }

  // One range, through its complement when that is the smaller collection.
  void Collect(int index, const TIndexRange& r, TRecordsBitmap& found) {
    // The complement path needs the filter's permission, no tuning override, plain byte order and
    // no partial-length range.
    if (filter_.AllowComplement && !list_.Tuning.DisableComplement && host_.PlainByteOrder() &&
        r.PartialLength == 0) {
      int64_t inside = host_.CountRange(index, r);
      int64_t total = host_.KeyCount(index);
      // With 1000 keys and 800 inside the range, the 200 outside are collected instead and the
      // result inverted.
      if (total - inside < inside) {
        TIndexRange nulls;
        // Collects the NULL or value keys that r leaves out.
        nulls.IncludeNull = !r.IncludeNull;
        nulls.IncludeValues = !r.IncludeValues;
        host_.CollectRange(index, nulls, found);
        if (r.IncludeValues && r.Low != nullptr) {
          TIndexRange below;
          below.High = r.Low;
          // The keys under r's low end, with inclusivity flipped: for ">= 5" this collects "< 5".
          below.HighInclusive = !r.LowInclusive;
          host_.CollectRange(index, below, found);
        }
        if (r.IncludeValues && r.High != nullptr) {
          TIndexRange above;
          above.Low = r.High;
          above.LowInclusive = !r.HighInclusive;
          host_.CollectRange(index, above, found);
        }
        // After inversion found holds every position not collected; Node's AND with the candidates
        // removes positions that are not candidates.
        found.Invert();
        return;
      }
    }
    host_.CollectRange(index, r, found);
  }

  // "column op constant" over a column whose read only fills the value: each candidate is read
  // into one node kept for the scan instead of a node made and freed per record.
  struct TColumnTest {
    const FieldDesc* Field = nullptr;
    const TExpToken* Column = nullptr;
    const TExpToken* Constant = nullptr;
    // Keeps the operand order so "5 < x" is compared as written.
    bool ColumnLeft = true;
    uint8_t Op = 0;
    // One node reused for every candidate's field value.
    TExpTree Value;
  };
  // Succeeds only for a non-callback binary comparison between a column and a constant (either
  // order), over one of the listed fixed-size field types whose record field exists with the same
  // type.
  bool MakeColumnTest(const TExpToken* node, TColumnTest& test) {
    if (filter_.IsCallback || node == nullptr || node->NodeClass != ncBinary) return false;
    const uint8_t op = node->Operator & 0x7F;
    if (op != opEqual && op != opNotEqual && op != opGreater && op != opLess && op != opGreaterEqual &&
        op != opLessEqual) {
      return false;
    }
    const TExpToken* left = node->Left;
    const TExpToken* right = node->Right;
    if (left == nullptr || right == nullptr) return false;
    test.ColumnLeft = left->NodeClass == ncColumn;
    test.Column = test.ColumnLeft ? left : right;
    test.Constant = test.ColumnLeft ? right : left;
    if (test.Column->NodeClass != ncColumn || test.Constant->NodeClass != ncConstant ||
        test.Column->FieldName == "*") {
      return false;
    }
    switch (test.Column->DataType) {
      case fldInt16:
      case fldUInt16:
      case fldInt32:
      case fldBool:
      case fldDate:
      case fldTime:
      case fldFloat:
      case fldTimeStamp: break;
      default: return false;
    }
    test.Field = host_.RecordSource().FieldByNumber(test.Column->FieldNo);
    if (test.Field == nullptr || test.Field->FieldType != test.Column->DataType) return false;
    test.Op = op;
    // The value node copies the column's fields, is cut loose from the tree and marked constant,
    // so the comparison treats the read value as a literal.
    test.Value = NewExpTree();
    test.Value->AssignFields(*test.Column);
    test.Value->Left = test.Value->Right = test.Value->Third = nullptr;
    test.Value->Parent = nullptr;
    test.Value->NodeClass = ncConstant;
    return true;
  }
  // Size, NULL flag and value are reset before each read so nothing carries over from the previous
  // record; a failed read sets ok to false.
  bool ColumnAccepts(TColumnTest& test, const void* record, bool& ok) {
    TExpToken& value = *test.Value;
    value.DataSize = test.Column->DataSize;
    value.IsNull = false;
    value.ClearValue();
    if (!host_.RecordSource().ReadField(record, *test.Field, value)) {
      ok = false;
      return false;
    }
    return test.ColumnLeft ? CompareForCondition(test.Op, value, *test.Constant, list_.context_)
                           : CompareForCondition(test.Op, *test.Constant, value, list_.context_);
  }

  // Reads the candidates and keeps those the node (or the callback) accepts.
  bool Scan(const TExpToken* node, TRecordsBitmap& bits) {
    TColumnTest test;
    const bool columnTest = MakeColumnTest(node, test);
    uint32_t position = 0;
    int32_t counter = 0;
    // A run of candidates is read from the file at once: its first read asks for the whole
    // run, the others find their records cached. Each record is counted into one run only.
    const uint32_t limit = std::max<uint32_t>(1, host_.ReadAheadLimit());
    uint32_t runEnd = 0;
    host_.ScanStart();
    while (bits.FindNext(position, 1, counter)) {
      const void* record = nullptr;
      bool deleted = false;
      uint32_t ahead = 1;
      // A new run starts only past the previous run's end: with a limit of 8 and bits at 10, 11,
      // 12 and 14, record 10 asks for 3, records 11 and 12 ask for 1, and 14 starts another run.
      if (position > runEnd) {
        while (ahead < limit && position + ahead <= bits.Size() && bits.IsSet(position + ahead)) ++ahead;
        runEnd = position + ahead - 1;
      }
      // A failed read aborts the whole build with false.
      if (!host_.ReadRecord(position, record, deleted, ahead)) return false;
      bool ok = true;
      // Deleted records are always rejected; the column test is used when MakeColumnTest
      // succeeded, otherwise the full condition or callback.
      bool accept = !deleted && (columnTest ? ColumnAccepts(test, record, ok) : Accepts(node, position, record, ok));
      if (!ok) return false;
      if (!accept) bits.ClearBit(position);
    }
    return true;
  }

  bool Accepts(const TExpToken* node, uint32_t n, const void* record, bool& ok) {
    // A callback filter decides with its data set, the record and its number; the node is not
    // used.
    if (filter_.IsCallback) return filter_.Callback(filter_.DataSet, record, n);
    // The flag is cleared before each evaluation so an earlier failure cannot reject this record.
    list_.context_.ReadFailed = false;
    const bool accepted = EvaluateCondition(node, record, list_.context_);
    if (list_.context_.ReadFailed) {
      ok = false;
      return false;
    }
    return accepted;
  }

 private:
  TFilterList& list_;
  TFilterHost& host_;
  TFilter& filter_;
};

// Three pooled bitmaps are taken, and the evaluation context gets the table's language and sort
// ids and a field reader over its records.
TFilterList::TFilterList(TFilterHost& host)
    : host_(host), visible_(NewRecordsBitmap()), range_(NewRecordsBitmap()), live_(NewRecordsBitmap()) {
  context_.LanguageId = host.LanguageId();
  context_.SortId = host.SortId();
  context_.Reader = MakeFieldReader(host.RecordSource());
}

TFilterList::~TFilterList() {
  // The filters, with their result bitmaps, are destroyed before the list's own bitmaps are
  // released.
  filters_.clear();
  ReleaseRecordsBitmap(visible_);
  ReleaseRecordsBitmap(range_);
  ReleaseRecordsBitmap(live_);
}

std::vector<std::unique_ptr<TFilter>>::iterator TFilterList::Find(TFilter* filter) {
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [filter](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
  // An unknown filter pointer raises kErrUnknownFilter with the table name.
  if (it == filters_.end()) RaiseEngineError(kErrUnknownFilter, host_.TableName());
  return it;
}

TExpTree TFilterList::CompileText(std::string_view text, bool noPartial, bool caseInsensitive) {
  // Dates and numbers in the text are read with the table's language settings.
  return WithTableLocale(host_.LanguageId(), host_.SortId(), [&] {
    return CompileInLocale(text, noPartial, caseInsensitive);
  });
}

// Parses one expression, checks its types against the table's columns, requires a boolean result,
// puts constant-first comparisons column-first and hands the tree to PrepareExpressionTree.
TExpTree TFilterList::CompileInLocale(std::string_view text, bool noPartial, bool caseInsensitive) {
  std::string table = host_.TableName();
  TExpressionParser parser;
  parser.ErrorCode = kErrFilterExpression;
  parser.ErrorName = table;
  parser.Context = "filter expression";
  parser.SetExpression(text);
  // Loads the first token, which ParseExpression reads from.
  parser.NextToken();
  // Text after the first complete expression is not examined.
  TExpTree tree = parser.ParseExpression(pfFilter);
  TTypeCheckSettings settings;
  settings.ErrorCode = kErrFilterExpression;
  settings.Context = "filter expression";
  settings.Resolver = MakeColumnResolver(host_.RecordSource());
  CheckExpressionTypes(settings, true, nullptr, tree.get());
  if (tree->DataType != kTypeBoolean) {
    RaiseEngineError(kErrFilterExpression, table, {},
                     "filter expression must be a boolean expression");
  }
  // Turned before preparation so that Leaf, which needs the column on the left, can answer "5 < x"
  // as "x > 5".
  TurnConstantFirst(tree.get());
  return PrepareExpressionTree(tree.get(), context_, noPartial, caseInsensitive);
}

uint8_t TFilterList::CanOptimizeFilter(TExpToken* node, uint8_t parentOp, bool checkSelectivity) {
  if (node == nullptr) return kOptNone;
  // A forced scan or a query-result host marks the whole tree kOptNone.
  if (Tuning.ForceScan || host_.QueryResultOnly()) {
    MarkUnoptimised(node);
    return kOptNone;
  }
  // A throwaway filter lets the builder run Level, which uses only the host, without a real
  // filter.
  TFilter probe;
  probe.Cursor = this;
  TFilterBuilder builder(*this, probe);
  return builder.Level(node, parentOp, checkSelectivity);
}

void TFilterList::ComputeLevel(TFilter& filter) {
  // Callback filters are never optimised; whole filters are rated without the selectivity check.
  filter.OptLevel = filter.IsCallback ? kOptNone : CanOptimizeFilter(filter.Expression, opNone, false);
}

TFilter* TFilterList::AddFilter(void* dataSet, std::string_view expressionText, bool noPartial,
                                bool caseInsensitive, bool allowComplement, bool narrowByEarlier,
                                TFilterCallback callback, bool ownsTree, TExpToken* tree) {
  // Reaching kMaxFilters raises kErrTooManyFilters.
  if (filters_.size() >= static_cast<size_t>(kMaxFilters)) {
    RaiseEngineError(kErrTooManyFilters, host_.TableName());
  }
  auto filter = std::make_unique<TFilter>();
  filter->Cursor = this;
  filter->DataSet = dataSet;
  filter->AllowComplement = allowComplement;
  filter->NarrowByEarlier = narrowByEarlier;
  // Text with a set data pointer wins over a tree, and a tree over a callback; with none of them
  // the call returns nullptr and adds nothing.
  if (expressionText.data() != nullptr) {
    filter->Expression = CompileText(expressionText, noPartial, caseInsensitive).release();
    filter->OwnsExpression = true;
  } else if (tree != nullptr) {
    filter->Expression = tree;
    filter->OwnsExpression = ownsTree;
  } else if (callback) {
    filter->Callback = std::move(callback);
    filter->IsCallback = true;
  } else {
    return nullptr;
  }
  // The result bitmap is created empty; AddFilter builds nothing.
  filter->Result = NewRecordsBitmap();
  ComputeLevel(*filter);
  filters_.push_back(std::move(filter));
  return filters_.back().get();
}

void TFilterList::DropFilter(TFilter* filter) {
  if (filter == nullptr) {
    filters_.clear();
  } else {
    auto it = Find(filter);
    // The position is taken before erasing, so RebuildFrom starts at the filter that moves into
    // the freed slot, whose narrowing set changed.
    size_t index = static_cast<size_t>(it - filters_.begin());
    filters_.erase(it);
    UpdateFiltered();
    RebuildFrom(index);
  }
  UpdateFiltered();
  Recombine();
}

void TFilterList::ActivateFilter(TFilter* filter) {
  if (filter == nullptr) {
    // A null filter activates every filter and rebuilds everything.
    for (auto& f : filters_) f->Active = true;
    UpdateFiltered();
    FullRebuild();
    return;
  }
  auto it = Find(filter);
  filter->Active = true;
  bool wasFiltered = filtered_;
  UpdateFiltered();
  // When the list was unfiltered its bitmaps were shrunk to zero, and a size that no longer
  // matches the record count is stale, so both cases rebuild everything.
  if (!wasFiltered || live_->Size() != host_.RecordCount()) {
    FullRebuild();
    return;
  }
  // Only this filter is built; a read failure falls back to a full rebuild.
  if (!BuildFilter(*filter)) {
    FullRebuild();
    return;
  }
  // Later filters that narrow by earlier results now see this filter's result and are rebuilt.
  RebuildFrom(static_cast<size_t>(it - filters_.begin()) + 1);
  Recombine();
}

void TFilterList::SetFilterExpression(TExpToken* tree, TFilter* filter) {
  if (tree == nullptr) return;
  auto it = Find(filter);
  // Only an active filter may take a new expression.
  if (!filter->Active) RaiseEngineError(kErrUnknownFilter, host_.TableName());
  if (filter->OwnsExpression) FreeExpressionTree(filter->Expression);
  filter->Expression = tree;
  filter->OwnsExpression = true;
  // The tree is taken over and owned, and a callback filter becomes an expression filter.
  filter->IsCallback = false;
  ComputeLevel(*filter);
  if (!filtered_ || !BuildFilter(*filter)) {
    FullRebuild();
    return;
  }
  RebuildFrom(static_cast<size_t>(it - filters_.begin()) + 1);
  Recombine();
}

void TFilterList::DeactivateFilter(TFilter* filter) {
  if (filter == nullptr) {
    // Deactivating all keeps every result; only the visible set is recombined.
    for (auto& f : filters_) f->Active = false;
    UpdateFiltered();
    Recombine();
    return;
  }
  auto it = Find(filter);
  filter->Active = false;
  UpdateFiltered();
  // Later narrowing filters no longer include this one and are rebuilt.
  RebuildFrom(static_cast<size_t>(it - filters_.begin()) + 1);
  Recombine();
}

void TFilterList::UpdateFiltered() {
  bool any = std::any_of(filters_.begin(), filters_.end(),
                         [](const std::unique_ptr<TFilter>& f) { return f->Active; });
  // Physical order keeps the list filtered with no active filter; otherwise every bitmap shrinks
  // to zero and the count clears.
  filtered_ = any || host_.PhysicalOrder();
  if (!filtered_) {
    visible_->SetSize(0);
    range_->SetSize(0);
    live_->SetSize(0);
    visibleCount_ = 0;
  }
}

// Every bitmap, including each filter's result, is kept the same size.
void TFilterList::SizeBitmaps(uint32_t n) {
  visible_->SetSize(n);
  range_->SetSize(n);
  live_->SetSize(n);
  for (auto& f : filters_) f->Result->SetSize(n);
}

// Candidates are live AND range AND, for a narrowing filter below kOptFull, the results of earlier
// active filters; full filters depend only on live and range, so RebuildFrom skips them.
bool TFilterList::BuildFilter(TFilter& filter) {
  TRecordsBitmap& bits = *filter.Result;
  bits.SetSize(live_->Size());
  bits.Assign(*live_);
  if (host_.RangeActive()) bits.AndWith(*range_);
  if (filter.OptLevel != kOptFull && filter.NarrowByEarlier) {
    for (auto& earlier : filters_) {
      if (earlier.get() == &filter) break;
      if (earlier->Active) bits.AndWith(*earlier->Result);
    }
  }
  TFilterBuilder builder(*this, filter);
  // A callback filter has no tree and is always scanned.
  if (filter.IsCallback) return builder.Scan(nullptr, bits);
  return builder.Node(filter.Expression, bits);
}

bool TFilterList::BuildAll() {
  uint32_t count = host_.RecordCount();
  SizeBitmaps(count);
  // With no records the bitmaps are sized to zero and nothing is collected.
  if (count == 0) return true;
  range_->ClearAll();
  if (host_.RangeActive()) {
    host_.CollectKeyRange(*range_);
  } else {
    range_->SetAll();
  }
  live_->ClearAll();
  host_.CollectLive(*live_);
  for (auto& f : filters_) {
    // Stops at the first read failure; false makes FullRebuild run BuildAll again.
    if (f->Active && !BuildFilter(*f)) return false;
  }
  return true;
}

void TFilterList::FullRebuild() {
  // The guard stops nested rebuilds, and NoRebuild turns them off.
  if (!filtered_ || rebuilding_ || NoRebuild) return;
  // The flag is cleared by the destructor, also when a build raises.
  struct TRebuilding {
    bool& Flag;
    explicit TRebuilding(bool& flag) : Flag(flag) { Flag = true; }
    ~TRebuilding() { Flag = false; }
  } rebuilding(rebuilding_);
  // A table change under the rebuild starts it again; nothing partial is shown.
  while (!BuildAll()) {
  }
  Recombine();
}

void TFilterList::RebuildFrom(size_t index) {
  // Only active narrowing filters below kOptFull are rebuilt; any failure falls back to a full
  // rebuild.
  if (!filtered_) return;
  for (size_t i = index; i < filters_.size(); ++i) {
    TFilter& f = *filters_[i];
    if (f.Active && f.NarrowByEarlier && f.OptLevel != kOptFull && !BuildFilter(f)) {
      FullRebuild();
      return;
    }
  }
}

// Visible becomes live AND range (when active) AND every active filter's result, then the set bits
// are counted.
void TFilterList::Recombine() {
  if (!filtered_) return;
  visible_->SetSize(live_->Size());
  visible_->Assign(*live_);
  if (host_.RangeActive()) visible_->AndWith(*range_);
  for (auto& f : filters_) {
    if (f->Active) visible_->AndWith(*f->Result);
  }
  visibleCount_ = visible_->CountSet();
}

// Goes through the builder's Accepts, so a callback filter uses its callback and an expression
// filter evaluates its tree.
bool TFilterList::EvaluateRecord(TFilter& filter, uint32_t n, const void* record, bool& ok) {
  TFilterBuilder builder(*this, filter);
  return builder.Accepts(filter.Expression, n, record, ok);
}

void TFilterList::RecordWritten(uint32_t n, const void* record) {
  // Record number 0 is ignored; the bitmaps grow to cover n, so with 100 records a write to 101
  // sizes them to 101.
  if (!filtered_ || n == 0) return;
  uint32_t count = std::max(host_.RecordCount(), n);
  if (count != live_->Size()) SizeBitmaps(count);
  bool visible = true;
  // The range bit is kept current even with no active range, but only an active range hides the
  // record.
  if (host_.RecordInKeyRange(n, record)) {
    range_->SetBit(n);
  } else {
    range_->ClearBit(n);
    if (host_.RangeActive()) visible = false;
  }
  live_->SetBit(n);
  for (auto& f : filters_) {
    if (!f->Active) continue;
    bool ok = true;
    // Each filter holds the bit of n exactly when n passes it alone; the visible set ANDs them.
    if (EvaluateRecord(*f, n, record, ok) && ok) {
      f->Result->SetBit(n);
    } else {
      f->Result->ClearBit(n);
      visible = false;
    }
  }
  // The count changes only when the visible bit flips, so writing the same record twice counts it
  // once.
  if (visible && !visible_->IsSet(n)) {
    visible_->SetBit(n);
    ++visibleCount_;
  } else if (!visible && visible_->IsSet(n)) {
    visible_->ClearBit(n);
    --visibleCount_;
  }
}

void TFilterList::RecordDeleted(uint32_t n) {
  // Numbers beyond the live bitmap's size are ignored.
  if (!filtered_ || n == 0 || n > live_->Size()) return;
  range_->ClearBit(n);
  live_->ClearBit(n);
  for (auto& f : filters_) {
    if (f->Active) f->Result->ClearBit(n);
  }
  // Only a record that was visible leaves the count.
  if (visible_->IsSet(n)) {
    visible_->ClearBit(n);
    --visibleCount_;
  }
}

}  // namespace tovenmarsh::engine
