// The expression tokenizer and recursive-descent compiler.
#include "engine/expr/expr_parser.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/engine_strings.h"
#include "engine/expr/expr_convert.h"
#include "engine/expr/expr_types.h"
#include "platform/date_time.h"
#include "platform/format_settings.h"

namespace tovenmarsh::engine {
namespace {

// Name starts are ASCII letters, underscore and the bytes 129 to 254, so a high byte can start a
// name but 128 and 255 cannot.
bool IsNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 129 && u <= 254);
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Every control byte from 1 to 32 counts as a blank, including tab, CR and LF. Zero is excluded,
// so scans stop at a zero character.
bool IsBlank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// Keywords that open a function form (the name followed by "(").
struct FunctionForm {
  const char* Name;
  uint8_t Op;
};

}  // namespace

// Counts nested constructs for the life of one parse level.
class TExpressionParser::TNestingGuard {
 public:
  // The count is undone before raising because a constructor that throws never reaches its
  // destructor. Without that step each rejected level would leave nesting_ one too high.
  explicit TNestingGuard(TExpressionParser& parser) : parser_(parser) {
    if (++parser_.nesting_ > kMaxExpressionNesting) {
      --parser_.nesting_;
      parser_.SyntaxError(TExpMessage::NestedTooDeeply);
    }
  }
  // Runs on normal exit and during unwinding, so every parse level that got past the constructor
  // gives back its count.
  ~TNestingGuard() { --parser_.nesting_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TExpressionParser& parser_;
};

TExpressionParser::TExpressionParser(void* owner, TSubSelectHook* hook)
    : Owner(owner), SubSelectHook(hook) {}

// A text with no zero gets npos from find, and substr(0, npos) keeps all of it. tokenKind_ starts
// as tkEnd, so NextToken must run once before any Parse call sees the first token.
void TExpressionParser::SetExpression(std::string_view text) {
  // The text ends at its first zero, as a zero-terminated copy would.
  size_t zero = text.find('\0');
  text_.assign(text.substr(0, zero));
  hasText_ = true;
  cursor_ = tokenStart_ = tokenEnd_ = mark_ = prevEnd_ = 0;
  tokenKind_ = tkEnd;
  nesting_ = 0;
}

// Does nothing when no text is set. nesting_ is left as it is; SetExpression is where it is reset.
void TExpressionParser::Clear() {
  if (!hasText_) return;
  text_.clear();
  hasText_ = false;
  cursor_ = tokenStart_ = tokenEnd_ = mark_ = prevEnd_ = 0;
  tokenKind_ = tkEnd;
}

// Callers depend on this never returning, for example the switch in Expect and the default case of
// ParsePrimary.
void TExpressionParser::SyntaxError(TExpMessage id, std::initializer_list<std::string_view> args) {
  RaiseEngineError(ErrorCode, ErrorName, {}, ExpressionMessage(id, Context, args));
}

void TExpressionParser::SkipBlanks() {
  while (IsBlank(At(cursor_))) ++cursor_;
}

int TExpressionParser::NextToken() {
  prevEnd_ = cursor_;
  SkipBlanks();
  if (At(cursor_) == '/' && At(cursor_ + 1) == '*') {
    size_t close = text_.find("*/", cursor_ + 2);
    if (close == std::string::npos) SyntaxError(TExpMessage::MissingCommentEnd);
    cursor_ = close + 2;
    SkipBlanks();
  }
  tokenStart_ = cursor_;
  tokenEnd_ = cursor_;
  char c = At(cursor_);
  // At the end of the text the token is empty (start equals end) and has kind tkEnd.
  if (c == '\0') {
    tokenKind_ = tkEnd;
    return tokenKind_;
  }
  // For names, numbers and one-character tokens tokenEnd_ stays equal to tokenStart_, and the
  // token's end is cursor_. TokenText reads these tokens up to cursor_ for that reason.
  if (IsNameStart(c)) {
    while (IsNameChar(At(cursor_))) ++cursor_;
    tokenKind_ = tkName;
  } else if (c == '#') {
    ++cursor_;
    while (IsDigit(At(cursor_))) ++cursor_;
    tokenKind_ = tkCharacter;
  } else if (c == '\'' || c == '"') {
    size_t p = cursor_ + 1;
    while (true) {
      if (p >= text_.size()) {
        SyntaxError(c == '\'' ? TExpMessage::MissingSingleQuote : TExpMessage::MissingDoubleQuote,
                    {std::string_view(text_).substr(tokenStart_)});
      }
      if (text_[p] == c) {
        // At is used because p + 1 can be one past the last character when the quote ends the
        // text.
        if (At(p + 1) == c) {
          p += 2;
          continue;
        }
        break;
      }
      ++p;
    }
    cursor_ = p + 1;
    tokenEnd_ = cursor_;
    tokenKind_ = tkString;
  } else if (c == '[') {
    size_t close = text_.find(']', cursor_ + 1);
    if (close == std::string::npos) {
      SyntaxError(TExpMessage::MissingRightBracket, {std::string_view(text_).substr(tokenStart_)});
    }
    cursor_ = close + 1;
    tokenEnd_ = cursor_;
    tokenKind_ = tkBracketName;
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(cursor_ + 1)))) {
    // Expression syntax always writes numbers with "." (an IN list "(1,2)" must not depend on
    // the language's decimal separator).
    tokenKind_ = tkInteger;
    while (IsDigit(At(cursor_))) ++cursor_;
    char n = At(cursor_);
    if (n == '.' || n == 'E' || n == 'e') {
      tokenKind_ = tkFloat;
      // Any run of digits, dots and E/e is taken, so "1.2.3" becomes one float token and fails
      // later in TryTextToFloat. A sign is taken only right after E or e: "1.5e-3" is one token,
      // but in "1e5-2" the scan stops before the '-'.
      while (true) {
        char d = At(cursor_);
        // For ".5" the integer loop read nothing, so cursor_ still equals tokenStart_ and no
        // previous character exists.
        char prev = cursor_ > tokenStart_ ? text_[cursor_ - 1] : '\0';
        if (IsDigit(d) || d == '.' || d == 'E' || d == 'e' ||
            ((d == '+' || d == '-') && (prev == 'E' || prev == 'e'))) {
          ++cursor_;
        } else {
          break;
        }
      }
    }
  } else {
    // Any other byte is a token by itself, and its kind is that byte. Two-character operators such
    // as "<>" and "||" are built by the parser from two tokens.
    ++cursor_;
    tokenKind_ = static_cast<unsigned char>(c);
  }
  return tokenKind_;
}

// For strings and bracket names the delimiters are removed and a doubled ' or " becomes one, for
// either quote and in bracket names too. For example, 'it''s' gives it's. Every result is cut to
// 255 characters.
std::string TExpressionParser::TokenText() const {
  std::string out;
  if (tokenKind_ == tkEnd) return out;
  if (tokenKind_ == tkString || tokenKind_ == tkBracketName) {
    size_t begin = tokenStart_ + 1;
    size_t end = tokenEnd_ > begin ? tokenEnd_ - 1 : begin;
    std::string_view inner = std::string_view(text_).substr(begin, end - begin);
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if ((inner[i] == '\'' || inner[i] == '"') && i + 1 < inner.size() && inner[i + 1] == inner[i]) {
        ++i;
      }
    }
  } else {
    out = text_.substr(tokenStart_, cursor_ - tokenStart_);
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

// Returns the source text from mark_ to the end of the last consumed token, with CR and LF removed
// and cut to 255 characters. It is empty when mark_ is not before that end.
std::string TExpressionParser::MarkedText() const {
  std::string out;
  if (prevEnd_ > mark_) {
    for (char c : std::string_view(text_).substr(mark_, prevEnd_ - mark_)) {
      if (c != '\r' && c != '\n') out += c;
    }
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

// The node belongs to the returned TExpTree until its release() hands it to a parent link.
TExpTree TExpressionParser::MakeNode(uint8_t nodeClass, uint8_t op, std::string text) {
  TExpTree node = NewExpTree();
  node->NodeClass = nodeClass;
  node->Operator = op;
  node->Text = std::move(text);
  return node;
}

// Right is the sibling link of argument lists. For example, "x IN (1, 2)" is In -> Right 1 ->
// Right 2, and SUBSTRING, BETWEEN and type arguments link the same way. A value that already uses
// Right, such as a binary node from "1+2", would break the chain and is rejected. A value that
// uses only Left, such as "-1" or ABS(a), is accepted.
void TExpressionParser::Chain(TExpToken* tail, TExpTree value, TExpMessage id,
                              std::string_view word) {
  if (value->Right != nullptr) {
    std::string text = value->Text;
    if (id == TExpMessage::ConstantExpected) SyntaxError(id, {word, text});
    SyntaxError(id);
  }
  tail->Right = value.release();
}

// The current token's text is added as the last message argument. The switch passes at most three
// arguments, and no case needs a break because SyntaxError does not return.
void TExpressionParser::Expect(int kind, TExpMessage id,
                               std::initializer_list<std::string_view> args) {
  if (tokenKind_ == kind) return;
  std::vector<std::string_view> all(args);
  std::string token = TokenText();
  all.push_back(token);
  switch (all.size()) {
    case 1: SyntaxError(id, {all[0]});
    case 2: SyntaxError(id, {all[0], all[1]});
    default: SyntaxError(id, {all[0], all[1], all[2]});
  }
}

// Only checks the keyword; the caller consumes it.
void TExpressionParser::ExpectKeyword(std::string_view word, TExpMessage id) {
  if (!IsKeyword(word)) SyntaxError(id, {TokenText()});
}

// Uses an explicit stack, so even a very deep tree is walked without recursion. The root counts as
// height 1. Right sibling chains count as depth, so an IN list of n values adds n levels, and so
// does each operator of a left-deep "a OR b OR c".
void TExpressionParser::CheckTreeHeight(const TExpToken* root) {
  if (root == nullptr) return;
  std::vector<std::pair<const TExpToken*, int>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, height] = pending.back();
    pending.pop_back();
    if (height > kMaxExpressionHeight) SyntaxError(TExpMessage::NestedTooDeeply);
    for (const TExpToken* child : {node->Left, node->Right, node->Third}) {
      if (child != nullptr) pending.emplace_back(child, height + 1);
    }
  }
}

// Precedence from loosest to tightest is OR, AND, NOT, comparison, sum, term, sign, primary. Each
// binary loop builds left-associative trees: "a OR b OR c" becomes ((a OR b) OR c). DataType 4 is
// the BOOLEAN code in ParseDataType's table.
TExpTree TExpressionParser::ParseExpression(uint8_t flags) {
  TExpTree left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    TExpTree node = MakeNode(ncBinary, opOr, TokenText());
    node->DataType = 4;
    NextToken();
    TExpTree right = ParseAnd(flags);
    node->Left = left.release();
    node->Right = right.release();
    left = std::move(node);
  }
  // Every level checks (nesting is bounded, so a node is looked at a bounded number of
  // times), which also covers the clauses a sub-select parses through this parser.
  CheckTreeHeight(left.get());
  return left;
}

TExpTree TExpressionParser::ParseAnd(uint8_t flags) {
  TExpTree left = ParseNot(flags);
  while (IsKeyword("AND")) {
    TExpTree node = MakeNode(ncBinary, opAnd, TokenText());
    node->DataType = 4;
    NextToken();
    TExpTree right = ParseNot(flags);
    node->Left = left.release();
    node->Right = right.release();
    left = std::move(node);
  }
  return left;
}

// Only one NOT is taken, and it binds looser than comparisons: "NOT a = b" is NOT (a = b).
TExpTree TExpressionParser::ParseNot(uint8_t flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  TExpTree node = MakeNode(ncUnary, opNot, TokenText());
  node->DataType = 4;
  NextToken();
  node->Left = ParseComparison(flags).release();
  return node;
}

// "<>", "<=" and ">=" come from two tokens, so blanks between them are allowed ("< =" parses), and
// the node text records them with a space. One comparison is built at most, and it is returned
// right after its right operand.
TExpTree TExpressionParser::ParseComparison(uint8_t flags) {
  TExpTree left = ParseSum(flags);
  uint8_t op = 0;
  std::string text;
  if (TokenIs('=')) {
    op = opEqual;
    text = "=";
    NextToken();
  } else if (TokenIs('<')) {
    NextToken();
    if (TokenIs('>')) {
      op = opNotEqual;
      text = "< >";
      NextToken();
    } else if (TokenIs('=')) {
      op = opLessEqual;
      text = "< =";
      NextToken();
    } else {
      op = opLess;
      text = "<";
    }
  } else if (TokenIs('>')) {
    NextToken();
    if (TokenIs('=')) {
      op = opGreaterEqual;
      text = "> =";
      NextToken();
    } else {
      op = opGreater;
      text = ">";
    }
  }
  if (op != 0) {
    TExpTree node = MakeNode(ncBinary, op, std::move(text));
    node->DataType = 4;
    TExpTree right = ParseSum(flags);
    node->Left = left.release();
    node->Right = right.release();
    return node;
  }
  // NOT here is the infix form after an operand, as in "x NOT LIKE 'a%'". The prefix form is
  // handled by ParseNot.
  if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("IS") ||
      IsKeyword("NOT")) {
    return ParsePredicate(std::move(left), flags);
  }
  return left;
}

// Every predicate needs pfExtended. The keywords read so far are collected in text, for example
// "NOT BETWEEN" or "IS NOT NULL", and become the node's text.
TExpTree TExpressionParser::ParsePredicate(TExpTree left, uint8_t flags) {
  if ((flags & pfExtended) == 0) SyntaxError(TExpMessage::ExtendedNotAllowed);
  std::string text = TokenText();
  bool negated = false;
  if (IsKeyword("NOT")) {
    NextToken();
    // After an infix NOT only BETWEEN, LIKE or IN may follow, so "x NOT IS NULL" is rejected.
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) {
      SyntaxError(TExpMessage::UnknownSymbolIn, {TokenText()});
    }
    negated = true;
    text += " " + TokenText();
  }
  // "x IS NULL" compiles to "x = NULL", and "IS NOT NULL" to "<>". Evaluation then tests for NULL
  // through its NULL rules for those two operators.
  if (IsKeyword("IS")) {
    NextToken();
    uint8_t op = opEqual;
    if (IsKeyword("NOT")) {
      text += " " + TokenText();
      op = opNotEqual;
      NextToken();
    }
    if (!IsKeyword("NULL")) SyntaxError(TExpMessage::UnknownSymbolFound, {TokenText()});
    text += " " + TokenText();
    NextToken();
    TExpTree node = MakeNode(ncBinary, op, text);
    node->DataType = 4;
    TExpTree null = MakeNode(ncConstant, 0, "NULL");
    null->IsNull = true;
    node->Left = left.release();
    node->Right = null.release();
    return node;
  }
  if (IsKeyword("LIKE")) {
    NextToken();
    TExpTree node = MakeNode(ncPredicate, negated ? opNotLike : opLike, text);
    node->DataType = 4;
    TExpTree pattern = ParseSum(flags);
    node->Left = left.release();
    node->Right = pattern.release();
    return node;
  }
  // ParseSum stops before AND, so the AND between the bounds is not read as a logical AND. The
  // bounds hang from the node as Right = low and low->Right = high. Each bound must be a single
  // node, so "x BETWEEN a+1 AND 5" is rejected.
  if (IsKeyword("BETWEEN")) {
    NextToken();
    TExpTree node = MakeNode(ncPredicate, negated ? opNotBetween : opBetween, text);
    node->DataType = 4;
    node->Left = left.release();
    TExpTree low = ParseSum(flags);
    ExpectKeyword("AND", TExpMessage::BetweenAnd);
    NextToken();
    TExpTree high = ParseSum(flags);
    // The raw pointer is taken before low is moved into Chain, because high is linked after it.
    TExpToken* lowNode = low.get();
    Chain(node.get(), std::move(low), TExpMessage::ConstantExpected,
          negated ? "NOT BETWEEN" : "BETWEEN");
    Chain(lowNode, std::move(high), TExpMessage::ConstantExpected,
          negated ? "NOT BETWEEN" : "BETWEEN");
    return node;
  }
  // IN
  NextToken();
  if (!TokenIs('(')) {
    SyntaxError(negated ? TExpMessage::NotInLeftParen : TExpMessage::InLeftParen, {TokenText()});
  }
  NextToken();
  // The hook parses the sub-select with this same parser, and it must leave the current token on
  // the closing ')', which is checked right after.
  if (IsKeyword("SELECT")) {
    if ((flags & pfSubSelects) == 0 || SubSelectHook == nullptr) {
      SyntaxError(TExpMessage::SubSelectNotAllowed);
    }
    TExpTree node = MakeNode(ncPredicate, negated ? opNotInSelect : opInSelect, text);
    node->DataType = 4;
    node->Left = left.release();
    TExpTree sub = MakeNode(ncSubSelect, 0, TokenText());
    {
      // Sub-selects nest through the hook: they count like parentheses.
      TNestingGuard guard(*this);
      sub->SubQuery = SubSelectHook->CreateSubSelect(Owner, *this);
    }
    node->Right = sub.release();
    Expect(')', TExpMessage::InRightParen);
    NextToken();
    return node;
  }
  // "x IN ()" is rejected here, before any value is parsed.
  if (TokenIs(')')) SyntaxError(TExpMessage::InEmpty);
  TExpTree node = MakeNode(ncPredicate, negated ? opNotIn : opIn, text);
  node->DataType = 4;
  node->Left = left.release();
  const char* word = negated ? "NOT IN" : "IN";
  TExpToken* tail = node.get();
  // tail moves to each new value, so the values link in source order through Right.
  while (true) {
    TExpTree value = ParseSum(flags);
    TExpToken* valueNode = value.get();
    Chain(tail, std::move(value), TExpMessage::ConstantExpected, word);
    tail = valueNode;
    if (!TokenIs(',')) break;
    NextToken();
  }
  Expect(')', TExpMessage::InRightParen);
  NextToken();
  return node;
}

// "||" compiles to the same opAdd as "+". The node takes the left operand's DataType without
// reconciling the two sides; for example, 1 + 2.5 gets 6 from the integer on the left.
TExpTree TExpressionParser::ParseSum(uint8_t flags) {
  TExpTree left = ParseTerm(flags);
  while (true) {
    uint8_t op = 0;
    std::string text;
    if (TokenIs('+')) {
      op = opAdd;
      text = "+";
    } else if (TokenIs('-')) {
      op = opSubtract;
      text = "-";
    } else if (TokenIs('|')) {
      // This call consumes the first '|', and the NextToken below consumes the second.
      NextToken();
      if (!TokenIs('|')) SyntaxError(TExpMessage::SecondConcatenation, {TokenText()});
      op = opAdd;
      text = "||";
    } else {
      return left;
    }
    NextToken();
    TExpTree node = MakeNode(ncBinary, op, std::move(text));
    node->DataType = left->DataType;
    TExpTree right = ParseTerm(flags);
    node->Left = left.release();
    node->Right = right.release();
    left = std::move(node);
  }
}

TExpTree TExpressionParser::ParseTerm(uint8_t flags) {
  TExpTree left = ParseSigned(flags);
  while (TokenIs('*') || TokenIs('/')) {
    TExpTree node = MakeNode(ncBinary, TokenIs('*') ? opMultiply : opDivide, TokenText());
    node->DataType = left->DataType;
    NextToken();
    TExpTree right = ParseSigned(flags);
    node->Left = left.release();
    node->Right = right.release();
    left = std::move(node);
  }
  return left;
}

// Only one sign is taken. In "- -1" the second '-' reaches ParsePrimary and raises
// UnknownSymbolFound. The sign binds tighter than '*': "-a*b" is (-a)*b.
TExpTree TExpressionParser::ParseSigned(uint8_t flags) {
  if (!TokenIs('+') && !TokenIs('-')) return ParsePrimary(flags);
  TExpTree node = MakeNode(ncUnary, TokenIs('-') ? opNegate : opPositive, TokenText());
  NextToken();
  TExpTree operand = ParsePrimary(flags);
  node->DataType = operand->DataType;
  node->Left = operand.release();
  return node;
}

// Takes at most one qualifier level. "t.name" gives TableName "t", FieldName "name" and text
// "t.name". "t.*" needs pfAllColumns, and the part after the dot may be a name, a quoted string or
// a bracket name.
TExpTree TExpressionParser::ParseColumnAfterName(std::string first, uint8_t flags) {
  // The current token is the one after the first name.
  if (!TokenIs('.')) {
    TExpTree node = MakeNode(ncColumn, 0, first);
    node->FieldName = std::move(first);
    return node;
  }
  NextToken();
  std::string second;
  if (TokenIs(tkName) || TokenIs(tkString) || TokenIs(tkBracketName)) {
    second = TokenText();
  } else if (TokenIs('*')) {
    if ((flags & pfAllColumns) == 0) SyntaxError(TExpMessage::AllColumnsNotAllowed);
    second = "*";
  } else {
    SyntaxError(TExpMessage::CorrelationSymbol, {TokenText()});
  }
  NextToken();
  TExpTree node = MakeNode(ncColumn, 0, first + "." + second);
  node->TableName = std::move(first);
  node->FieldName = std::move(second);
  return node;
}

TExpTree TExpressionParser::ParsePrimary(uint8_t flags) {
  // Every primary counts one level. A parenthesis recurses through ParseExpression back into here,
  // so the depth of the native recursion is limited by kMaxExpressionNesting.
  TNestingGuard guard(*this);
  switch (tokenKind_) {
    case tkName: {
      // The name as TokenText gives it, without making a string of it.
      const std::string_view word =
          std::string_view(text_).substr(tokenStart_, std::min<size_t>(cursor_ - tokenStart_, 255));
      if (AggregateCode(word) != 0 || IsKeyword("LOWER") || IsKeyword("UPPER") ||
          IsKeyword("SUBSTRING") || IsKeyword("REPLACE") || IsKeyword("POS") ||
          IsKeyword("OCCURS") || IsKeyword("CAST") || IsKeyword("TRIM") ||
          IsKeyword("EXTRACT") || IsKeyword("ABS") || IsKeyword("ROUND") || IsKeyword("IF")) {
        return ParseFunction(flags);
      }
      if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
        TExpTree node = MakeNode(ncConstant, 0, TokenText());
        node->DataType = 4;
        // A boolean constant is a two-byte int16 that holds 1 or 0.
        node->SetDataSize(2);
        node->Put<int16_t>(IsKeyword("TRUE") ? 1 : 0);
        NextToken();
        return node;
      }
      if (IsKeyword("NULL")) {
        // The NULL constant is marked only by IsNull; no DataType is assigned.
        TExpTree node = MakeNode(ncConstant, 0, "NULL");
        node->IsNull = true;
        NextToken();
        return node;
      }
      if (IsKeyword("CURRENT_DATE") || IsKeyword("CURRENT_TIME") ||
          IsKeyword("CURRENT_TIMESTAMP")) {
        TExpTree node = MakeNode(ncConstant, 0, TokenText());
        // The clock is read when the expression is parsed, so the value stays fixed in the tree
        // for every later evaluation. Now's whole part counts days and its fraction is the time of
        // day. kTimeOnlyDay is added to the whole days.
        double now = platform::Now();
        int32_t day = static_cast<int32_t>(std::floor(now)) + kTimeOnlyDay;
        int32_t ms = static_cast<int32_t>(std::llround((now - std::floor(now)) * 86400000.0));
        // Rounding can produce a full day, for example a fraction of 0.999999999 gives 86400000.
        // The clamp keeps such a time inside the same day.
        if (ms >= 86400000) ms = 86399999;
        if (IsKeyword("CURRENT_DATE")) {
          node->DataType = 2;
          node->SetDataSize(4);
          node->Put<int32_t>(day);
        } else if (IsKeyword("CURRENT_TIME")) {
          node->DataType = 10;
          node->SetDataSize(4);
          node->Put<int32_t>(ms);
        } else {
          node->DataType = 11;
          node->SetDataSize(8);
          // The timestamp is the day times 86400000 plus the milliseconds, stored as a double.
          // Types 2, 10 and 11 are the DATE, TIME and TIMESTAMP codes in ParseDataType's table.
          node->Put<double>(static_cast<double>(day) * 86400000.0 + ms);
        }
        NextToken();
        return node;
      }
      std::string name = TokenText();
      NextToken();
      // A name that is not a known function but is followed by '(' is rejected instead of being
      // read as a column.
      if (TokenIs('(')) SyntaxError(TExpMessage::UnknownFunction, {name});
      return ParseColumnAfterName(std::move(name), flags);
    }
    case tkBracketName: {
      std::string name = TokenText();
      NextToken();
      return ParseColumnAfterName(std::move(name), flags);
    }
    case tkString: {
      std::string value = TokenText();
      NextToken();
      // A quoted string followed by '.' is a table qualifier, as in "my table".col, and not a
      // constant.
      if (TokenIs('.')) return ParseColumnAfterName(std::move(value), flags);
      if (value.empty()) {
        // An empty string is NULL (of no type).
        TExpTree node = MakeNode(ncConstant, 0, "NULL");
        node->IsNull = true;
        return node;
      }
      TExpTree node = MakeNode(ncConstant, 0, value);
      node->DataType = 1;
      node->SetStringValue(value);
      return node;
    }
    case tkCharacter: {
      std::string text = TokenText();
      // The tokenizer always starts this token with '#', so this check only catches a token kind
      // given to the wrong text.
      if (text.empty() || text[0] != '#') SyntaxError(TExpMessage::CharacterInternal);
      int code = 0;
      for (size_t i = 1; i < text.size(); ++i) {
        code = code * 10 + (text[i] - '0');
        // The check runs after every digit, so the code can never grow past 255 times 10 plus 9
        // and cannot overflow. For example, #300 fails at its third digit.
        if (code > 255) SyntaxError(TExpMessage::CharacterRange);
      }
      // A lone "#" has no digits and is rejected here.
      if (text.size() < 2) SyntaxError(TExpMessage::CharacterRange);
      TExpTree node = MakeNode(ncConstant, 0, text);
      node->DataType = 1;
      // One character code followed by a zero terminator.
      node->SetDataSize(2);
      node->Data[0] = static_cast<uint8_t>(code);
      node->Data[1] = 0;
      NextToken();
      return node;
    }
    case tkInteger: {
      std::string text = TokenText();
      int32_t value = 0;
      if (!platform::TryTextToInt32(text, value)) SyntaxError(TExpMessage::IntegerInvalid, {text});
      TExpTree node = MakeNode(ncConstant, 0, text);
      node->DataType = 6;
      node->SetDataSize(4);
      node->Put<int32_t>(value);
      NextToken();
      return node;
    }
    case tkFloat: {
      std::string text = TokenText();
      double value = 0;
      // The neutral format settings make '.' the decimal separator whatever the language's
      // settings are, matching the tokenizer's number rule.
      if (!platform::TryTextToFloat(text, value, platform::NeutralFormatSettings())) {
        SyntaxError(TExpMessage::FloatInvalid, {text});
      }
      TExpTree node = MakeNode(ncConstant, 0, text);
      node->DataType = 7;
      node->SetDataSize(8);
      node->Put<double>(value);
      NextToken();
      return node;
    }
    case '(': {
      NextToken();
      // Parentheses make no node of their own; the inner tree is returned as it is.
      TExpTree inner = ParseExpression(flags);
      Expect(')', TExpMessage::RightParen);
      NextToken();
      return inner;
    }
    case '*': {
      if ((flags & pfAllColumns) == 0) SyntaxError(TExpMessage::AllColumnsNotAllowed);
      TExpTree node = MakeNode(ncColumn, 0, "*");
      node->FieldName = "*";
      NextToken();
      return node;
    }
    case '?': {
      if ((flags & pfParameters) == 0) SyntaxError(TExpMessage::ParametersNotAllowed);
      TExpTree node = MakeNode(ncConstant, 0, "?");
      // Only the parameter mark is set here; the constant gets no value.
      node->IsParameter = true;
      NextToken();
      return node;
    }
    default: SyntaxError(TExpMessage::UnknownSymbolFound, {TokenText()});
  }
}

TExpTree TExpressionParser::ParseFunction(uint8_t flags) {
  using M = TExpMessage;
  std::string name = TokenText();
  uint8_t aggregate = AggregateCode(name);
  // COUNT is typed 6 (INTEGER); every other aggregate takes its argument's DataType. The argument
  // is a sum, so a comparison or AND inside an aggregate is not accepted.
  if (aggregate != 0) {
    if ((flags & pfAggregates) == 0) SyntaxError(M::AggregatesNotAllowed);
    NextToken();
    Expect('(', M::AggregateLeftParen, {name});
    NextToken();
    TExpTree node = MakeNode(ncFunction, aggregate, name);
    node->FieldName = name;
    TExpTree argument = ParseSum(flags);
    node->DataType = aggregate == opCount ? 6 : argument->DataType;
    node->Left = argument.release();
    Expect(')', M::AggregateRightParen, {name});
    NextToken();
    return node;
  }

  // open consumes the function name and the '(' after it.
  auto open = [&](M id) {
    NextToken();
    Expect('(', id);
    NextToken();
  };
  auto close = [&](M id) {
    Expect(')', id);
    NextToken();
  };
  auto keyword = [&](const char* word, M id) {
    ExpectKeyword(word, id);
    NextToken();
  };

  if (IsKeyword("LOWER") || IsKeyword("UPPER")) {
    bool upper = IsKeyword("UPPER");
    TExpTree node = MakeNode(ncFunction, upper ? opUpper : opLower, name);
    node->DataType = 1;
    open(upper ? M::UpperLeftParen : M::LowerLeftParen);
    node->Left = ParseSum(flags).release();
    close(upper ? M::UpperRightParen : M::LowerRightParen);
    return node;
  }
  if (IsKeyword("SUBSTRING")) {
    TExpTree node = MakeNode(ncFunction, opSubstring, name);
    node->DataType = 1;
    open(M::SubstringLeftParen);
    node->Left = ParseSum(flags).release();
    keyword("FROM", M::SubstringFrom);
    // The FROM and FOR values are primaries linked as node->Right and then from->Right, while Left
    // holds the string. A parenthesized binary value such as "(1+1)" still uses Right and is
    // rejected by Chain.
    TExpTree from = ParsePrimary(flags);
    TExpToken* fromNode = from.get();
    Chain(node.get(), std::move(from), M::SubstringFromConstant, {});
    if (IsKeyword("FOR")) {
      NextToken();
      Chain(fromNode, ParsePrimary(flags), M::SubstringForConstant, {});
    }
    close(M::SubstringRightParen);
    return node;
  }
  // In "REPLACE(search WITH replacement IN source)" the source goes to Left, and search links to
  // replacement through Right. The stored order differs from the written order.
  if (IsKeyword("REPLACE")) {
    TExpTree node = MakeNode(ncFunction, opReplace, name);
    node->DataType = 1;
    open(M::ReplaceLeftParen);
    TExpTree search = ParseSum(flags);
    keyword("WITH", M::ReplaceWith);
    TExpTree with = ParseSum(flags);
    keyword("IN", M::ReplaceIn);
    node->Left = ParsePrimary(flags).release();
    TExpToken* searchNode = search.get();
    Chain(node.get(), std::move(search), M::ReplaceSearchArgument, {});
    Chain(searchNode, std::move(with), M::ReplaceWithArgument, {});
    close(M::ReplaceRightParen);
    return node;
  }
  // The source goes to Left and the searched text to Right. The result is typed 6.
  if (IsKeyword("POS") || IsKeyword("OCCURS")) {
    bool pos = IsKeyword("POS");
    TExpTree node = MakeNode(ncFunction, pos ? opPos : opOccurs, name);
    node->DataType = 6;
    open(pos ? M::PosLeftParen : M::OccursLeftParen);
    TExpTree search = ParseSum(flags);
    keyword("IN", pos ? M::PosIn : M::OccursIn);
    node->Left = ParsePrimary(flags).release();
    node->Right = search.release();
    close(pos ? M::PosRightParen : M::OccursRightParen);
    return node;
  }
  if (IsKeyword("CAST")) {
    TExpTree node = MakeNode(ncFunction, opCast, name);
    open(M::CastLeftParen);
    // The target type is parsed into this same node, so DataType, SubType and any length arguments
    // chained from Right describe what the CAST produces.
    node->Left = ParseExpression(flags).release();
    keyword("AS", M::CastAs);
    ParseDataType(*node, false);
    close(M::CastRightParen);
    return node;
  }
  // In "TRIM(kind char FROM source)" the source goes to Left and the character to Right. The kind
  // is required.
  if (IsKeyword("TRIM")) {
    TExpTree node = MakeNode(ncFunction, 0, name);
    node->DataType = 1;
    open(M::TrimLeftParen);
    if (IsKeyword("LEADING")) {
      node->Operator = opTrimLeading;
    } else if (IsKeyword("TRAILING")) {
      node->Operator = opTrimTrailing;
    } else if (IsKeyword("BOTH")) {
      node->Operator = opTrimBoth;
    } else {
      SyntaxError(M::TrimKind, {TokenText()});
    }
    NextToken();
    TExpTree character = ParsePrimary(flags);
    keyword("FROM", M::TrimFrom);
    node->Left = ParseSum(flags).release();
    node->Right = character.release();
    close(M::TrimRightParen);
    return node;
  }
  if (IsKeyword("EXTRACT")) {
    TExpTree node = MakeNode(ncFunction, 0, name);
    node->DataType = 6;
    open(M::ExtractLeftParen);
    static constexpr const char* kParts[] = {"YEAR", "MONTH", "DAY", "DAYOFWEEK",
                                             "HOUR", "MINUTE", "SECOND"};
    // The operator is opExtractYear plus the part's position in kParts, so the operator codes must
    // follow kParts' order. A zero operator left by MakeNode means no part matched.
    for (int i = 0; i < 7; ++i) {
      if (IsKeyword(kParts[i])) node->Operator = static_cast<uint8_t>(opExtractYear + i);
    }
    if (node->Operator == 0) SyntaxError(M::ExtractPart, {TokenText()});
    NextToken();
    keyword("FROM", M::ExtractFrom);
    node->Left = ParsePrimary(flags).release();
    close(M::ExtractRightParen);
    return node;
  }
  // The result is typed 6 whatever the argument's type is.
  if (IsKeyword("ABS")) {
    TExpTree node = MakeNode(ncFunction, opAbs, name);
    node->DataType = 6;
    open(M::AbsLeftParen);
    node->Left = ParseSum(flags).release();
    close(M::AbsRightParen);
    return node;
  }
  if (IsKeyword("ROUND")) {
    TExpTree node = MakeNode(ncFunction, opRound, name);
    node->DataType = 7;
    open(M::RoundLeftParen);
    node->Left = ParseSum(flags).release();
    // TO is optional; when it is present its value sits in Right, and otherwise Right stays null.
    if (IsKeyword("TO")) {
      NextToken();
      node->Right = ParseSum(flags).release();
    }
    close(M::RoundRightParen);
    return node;
  }
  // IF
  TExpTree node = MakeNode(ncFunction, opIf, name);
  open(M::IfLeftParen);
  node->Left = ParseExpression(flags).release();
  keyword("THEN", M::IfThen);
  node->Right = ParseSum(flags).release();
  keyword("ELSE", M::IfElse);
  node->Third = ParseSum(flags).release();
  // An IF takes the type of its THEN branch; the ELSE branch is not compared with it.
  node->DataType = node->Right->DataType;
  close(M::IfRightParen);
  return node;
}

// The first NextToken consumes the type keyword. When '(' is absent and the arguments are
// optional, the method returns with the token after the keyword. Arguments are parsed as primaries
// under pfFilter, not the caller's flags, and link as node.Right then first->Right. With
// secondOptional, DECIMAL(10) takes its precision alone.
void TExpressionParser::ParseTypeArguments(TExpToken& node, bool two, bool secondOptional,
                                           TExpMessage leftParen, TExpMessage comma,
                                           TExpMessage rightParen, bool optional) {
  NextToken();
  if (!TokenIs('(')) {
    if (optional) return;
    SyntaxError(leftParen, {TokenText()});
  }
  NextToken();
  TExpTree first = ParsePrimary(pfFilter);
  TExpToken* firstNode = first.get();
  Chain(&node, std::move(first), TExpMessage::LengthInteger, {});
  if (two) {
    if (TokenIs(',')) {
      NextToken();
      Chain(firstNode, ParsePrimary(pfFilter), TExpMessage::ScaleInteger, {});
    } else if (!(secondOptional && TokenIs(')'))) {
      SyntaxError(comma, {TokenText()});
    }
  }
  Expect(')', rightParen);
  NextToken();
}

void TExpressionParser::ParseDataType(TExpToken& node, bool typeOptional) {
  using M = TExpMessage;
  struct Simple {
    const char* Name;
    uint8_t Type;
    uint8_t SubType;
  };
  // AUTOINC shares INTEGER's type code and MONEY shares FLOAT's; SubType tells them apart. These
  // simple types leave node.Right as it is.
  static constexpr Simple kSimple[] = {
      {"SMALLINT", 5, 0}, {"WORD", 12, 0},       {"INTEGER", 6, 0}, {"AUTOINC", 6, 29},
      {"MONEY", 7, 21},   {"DATE", 2, 0},        {"TIME", 10, 0},   {"TIMESTAMP", 11, 0},
      {"BOOLEAN", 4, 0},
  };
  for (const Simple& s : kSimple) {
    if (IsKeyword(s.Name)) {
      node.DataType = s.Type;
      node.SubType = s.SubType;
      NextToken();
      return;
    }
  }
  // A type's arguments are leaves linked from node.Right; any previous ones go first.
  if (node.Right != nullptr) FreeExpressionTree(node.Right);
  if (IsKeyword("DECIMAL") || IsKeyword("NUMERIC") || IsKeyword("FLOAT")) {
    bool decimal = IsKeyword("DECIMAL");
    bool numeric = IsKeyword("NUMERIC");
    // NUMERIC and FLOAT both give type 7, and only DECIMAL gives 8.
    node.DataType = decimal ? 8 : 7;
    node.SubType = 0;
    // One argument (DECIMAL(10)) gives the precision alone, with no decimals.
    ParseTypeArguments(node, true, true, M::DataTypeExpected,
                       decimal ? M::DecimalComma : numeric ? M::NumericComma : M::FloatComma,
                       decimal   ? M::DecimalRightParen
                       : numeric ? M::NumericRightParen
                                 : M::FloatRightParen,
                       true);
    return;
  }
  if (IsKeyword("CHARACTER") || IsKeyword("CHAR")) {
    node.DataType = 1;
    node.SubType = 0;
    ParseTypeArguments(node, false, false, M::CharLeftParen, M::CharLeftParen, M::CharRightParen,
                       false);
    return;
  }
  if (IsKeyword("VARCHAR")) {
    node.DataType = 1;
    node.SubType = 0;
    ParseTypeArguments(node, false, false, M::VarcharLeftParen, M::VarcharLeftParen,
                       M::VarcharRightParen, false);
    return;
  }
  if (IsKeyword("BYTES")) {
    node.DataType = 9;
    node.SubType = 0;
    ParseTypeArguments(node, false, false, M::BytesRightParen, M::BytesRightParen,
                       M::BytesRightParen, true);
    return;
  }
  if (IsKeyword("BLOB")) {
    node.DataType = 3;
    node.SubType = 0;
    ParseTypeArguments(node, true, false, M::BlobLeftParen, M::BlobComma, M::BlobRightParen,
                       false);
    return;
  }
  // When typeOptional is set and no type keyword matches, the token is not consumed and the node
  // keeps its DataType and SubType.
  if (!typeOptional) SyntaxError(M::DataTypeExpected, {TokenText()});
}

}  // namespace tovenmarsh::engine
