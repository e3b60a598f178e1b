// Tree helpers of SQL planning.
#include "sql/query_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/expr/expr_types.h"
#include "engine/format/field_desc.h"

namespace tovenmarsh::sql {

using engine::TExpToken;
using engine::TExpTree;

// Depth-first over Left, Right and Third; each column node with a SourceRef adds its table once,
// so tables keep the order they were first met.
void TablesOf(const TExpToken* tree, std::vector<TSourceTable*>& tables) {
  if (tree == nullptr) return;
  if (tree->NodeClass == engine::ncColumn && tree->SourceRef != nullptr) {
    auto* t = static_cast<TSourceTable*>(tree->SourceRef);
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
  }
  TablesOf(tree->Left, tables);
  TablesOf(tree->Right, tables);
  TablesOf(tree->Third, tables);
}

// field[0] is the null flag and field+1 takes `width` bytes. For width 6 and text "ab  \0x", the
// terminator gives length 4 and trimming blanks gives 2, so field becomes 1,'a','b',0,0,0,0.
void CopyStoredText(const uint8_t* text, size_t width, uint8_t* field) {
  const void* end = std::memchr(text, 0, width);
  size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - text) : width;
  while (length > 0 && text[length - 1] == ' ') --length;
  // Capping at width-1 keeps the field's last byte zero as a terminator.
  length = std::min<size_t>(length, width - 1u);
  std::memset(field + 1, 0, width);
  std::memcpy(field + 1, text, length);
  // The flag is set only after the copy, so a text that is all blanks is stored as null.
  field[0] = length > 0 ? 1 : 0;
}

// Stops at the first ncSubSelect found in any branch.
bool HoldsSubSelect(const TExpToken* tree) {
  if (tree == nullptr) return false;
  if (tree->NodeClass == engine::ncSubSelect) return true;
  return HoldsSubSelect(tree->Left) || HoldsSubSelect(tree->Right) || HoldsSubSelect(tree->Third);
}

bool RefersTo(const TExpToken* tree, const TSourceTable* table) {
  if (tree == nullptr) return false;
  // A match means the same TSourceTable object, compared by pointer.
  if (tree->NodeClass == engine::ncColumn && tree->SourceRef == table) return true;
  return RefersTo(tree->Left, table) || RefersTo(tree->Right, table) || RefersTo(tree->Third, table);
}

namespace {

// A constant of dataType that holds value in its own size.
template <class T>
TExpTree ConstantNode(uint8_t dataType, T value) {
  TExpTree node = engine::NewExpTree();
  node->NodeClass = engine::ncConstant;
  node->DataType = dataType;
  // BooleanNode stores an int16_t, so boolean constants have data size 2, as AndTrees also sets.
  node->SetDataSize(static_cast<int32_t>(sizeof(T)));
  node->Put<T>(value);
  return node;
}

}  // namespace

TExpTree IntegerNode(int32_t value) { return ConstantNode<int32_t>(engine::fldInt32, value); }

TExpTree FloatNode(double value) { return ConstantNode<double>(engine::fldFloat, value); }

TExpTree BooleanNode(bool value) { return ConstantNode<int16_t>(engine::fldBool, value ? 1 : 0); }

// If both trees are empty, the result is empty too.
TExpTree AndTrees(TExpTree left, TExpTree right) {
  if (!left) return right;
  if (!right) return left;
  TExpTree node = engine::NewExpTree();
  node->NodeClass = engine::ncBinary;
  node->Operator = engine::opAnd;
  node->Text = "AND";
  node->DataType = engine::fldBool;
  node->SetDataSize(2);
  // The node takes ownership of both subtrees through release.
  node->Left = left.release();
  node->Right = right.release();
  return node;
}

// The outputs may already be set when false is returned, so callers read them only after true.
bool KeyBounds(const TExpToken* c, const TExpToken*& column, const TExpToken*& low, const TExpToken*& high) {
  if (c == nullptr) return false;
  if (c->NodeClass == engine::ncBinary && c->Operator == engine::opEqual) {
    column = c->Left;
    low = high = c->Right;
    // A Right on the equality's value means more than one value, which is no single key.
    if (low != nullptr && low->Right != nullptr) return false;
  } else if (c->NodeClass == engine::ncPredicate && c->Operator == engine::opBetween) {
    column = c->Left;
    low = c->Right;
    high = low != nullptr ? low->Right : nullptr;
    if (high != nullptr && high->Right != nullptr) return false;
  } else {
    return false;
  }
  if (column == nullptr || column->NodeClass != engine::ncColumn || column->SourceRef == nullptr ||
      !engine::IsIntegerType(column->DataType)) {
    return false;
  }
  auto constant = [&](const TExpToken* v) {
    // A parameter counts with the value bound for this run (plans are made at every run).
    return v != nullptr && v->NodeClass == engine::ncConstant && !v->IsNull && v->Data != nullptr &&
           v->Left == nullptr && v->DataType == column->DataType;
  };
  // Both bounds must be constants of exactly the column's type. Take int32 x BETWEEN 3 AND 9: low
  // is 3, low->Right is 9 and is high, so the result is true. For "=", low and high are the same
  // node.
  return constant(low) && constant(high) && (low == high || low->Right == high);
}

}  // namespace tovenmarsh::sql
