// Mail address helpers (contract in mail_address.h).
#include "mail/message/mail_address.h"

#include "core/str_utils.h"

namespace tovenmarsh::mail {

namespace {

enum class TKind { Atom, Quoted, Literal, Comment, Special };

struct TToken {
  TKind kind;
  std::string text;  // the unquoted content; for a special its one character
  char Special() const { return kind == TKind::Special ? text[0] : '\0'; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '.': case '"':
      return true;
    default:
      return false;
  }
}

// Reads up to the closing character; a backslash quotes the next one. An unclosed run ends at
// the text's end.
std::string Delimited(std::string_view text, size_t& i, char close) {
  std::string out;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == close) {
      ++i;
      break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Comments nest; their text keeps the inner parentheses.
std::string Comment(std::string_view text, size_t& i) {
  std::string out;
  int depth = 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      ++i;
      break;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<TToken> Tokens(std::string_view text) {
  std::vector<TToken> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '(') {
      ++i;
      tokens.push_back({TKind::Comment, Comment(text, i)});
    } else if (c == '"') {
      ++i;
      tokens.push_back({TKind::Quoted, Delimited(text, i, '"')});
    } else if (c == '[') {
      ++i;
      tokens.push_back({TKind::Literal, Delimited(text, i, ']')});
    } else if (IsSpecial(c)) {
      ++i;
      tokens.push_back({TKind::Special, std::string(1, c)});
    } else {
      const size_t start = i;
      while (i < text.size() && !IsBlank(text[i]) && !IsSpecial(text[i])) ++i;
      tokens.push_back({TKind::Atom, std::string(text.substr(start, i - start))});
    }
  }
  return tokens;
}

bool NeedsQuotes(const std::string& localPart) {
  if (localPart.empty()) return true;
  for (char c : localPart)
    if (IsBlank(c) || (IsSpecial(c) && c != '.')) return true;
  return false;
}

// An addr-spec from its tokens: blanks and comments dropped, a quoted local part kept quoted
// when it needs the quotes. Words that no "." or "@" joins stay apart by a blank (not an
// address, but not made into one either).
std::string AddrSpec(const std::vector<TToken>& tokens) {
  std::string out;
  bool joined = true;  // the next word follows a "." or "@" (or nothing)
  for (const TToken& t : tokens) {
    switch (t.kind) {
      case TKind::Comment:
        break;
      case TKind::Special:
        out += t.text;
        joined = true;
        break;
      case TKind::Atom:
      case TKind::Quoted:
      case TKind::Literal: {
        if (!joined && !out.empty()) out.push_back(' ');
        if (t.kind == TKind::Quoted && NeedsQuotes(t.text)) out += "\"" + t.text + "\"";
        else if (t.kind == TKind::Literal) out += "[" + t.text + "]";
        else out += t.text;
        joined = false;
        break;
      }
    }
  }
  return out;
}

// A display name from its phrase: words by a blank, "." kept against the word before it
// ("Dr. Mark").
std::string Phrase(const std::vector<TToken>& tokens) {
  std::string out;
  for (const TToken& t : tokens) {
    if (t.kind == TKind::Comment) continue;
    if (t.kind == TKind::Special && t.text != ".") {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      out += t.text;
      continue;
    }
    if (t.kind == TKind::Special) {
      out += t.text;
      continue;
    }
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    out += t.text;
  }
  return out;
}

std::string Comments(const std::vector<TToken>& tokens) {
  std::string out;
  for (const TToken& t : tokens) {
    if (t.kind != TKind::Comment) continue;
    const size_t first = t.text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const std::string text = t.text.substr(first, t.text.find_last_not_of(" \t\r\n") - first + 1);
    if (!out.empty()) out.push_back(' ');
    out += text;
  }
  return out;
}

// A route ("@a,@b:") in front of an angle address is dropped.
std::string WithoutRoute(std::string address) {
  if (!address.empty() && address[0] == '@') {
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) address.erase(0, colon + 1);
  }
  return address;
}

}  // namespace

std::vector<TMailboxAddress> ParseAddressList(std::string_view text) {
  const std::vector<TToken> tokens = Tokens(text);
  std::vector<TMailboxAddress> out;
  std::vector<TToken> pending;  // the tokens of the element being read
  bool angled = false;          // this element had its "<...>"
  const auto finish = [&] {
    if (!angled) {
      bool words = false;
      for (const TToken& t : pending) words = words || t.kind != TKind::Comment;
      if (words) out.push_back({Comments(pending), AddrSpec(pending)});
      else if (!Comments(pending).empty()) out.push_back({Comments(pending), ""});
    } else if (!pending.empty() && out.back().displayName.empty()) {
      // "<a@x> (Name)": the comment after the address names it.
      out.back().displayName = Comments(pending);
    }
    pending.clear();
    angled = false;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TToken& t = tokens[i];
    switch (t.Special()) {
      case ',':
      case ';':
        finish();
        break;
      case ':': {
        // A group's name (no address before it in this element): its members follow.
        bool address = angled;
        for (const TToken& p : pending) address = address || p.Special() == '@';
        if (address) {
          pending.push_back(t);
          break;
        }
        const std::string name = Phrase(pending);
        if (!name.empty()) out.push_back({name, ""});
        pending.clear();
        break;
      }
      case '<': {
        std::vector<TToken> inside;
        for (++i; i < tokens.size() && tokens[i].Special() != '>'; ++i) inside.push_back(tokens[i]);
        std::string name = Phrase(pending);
        if (name.empty()) name = Comments(pending);
        out.push_back({name, WithoutRoute(AddrSpec(inside))});
        pending.clear();
        angled = true;
        break;
      }
      default:
        // Words after an angle address belong to nothing but its comments.
        if (!angled || t.kind == TKind::Comment) pending.push_back(t);
        break;
    }
  }
  finish();
  // Empty angle addresses ("<>") name nobody.
  std::vector<TMailboxAddress> kept;
  for (TMailboxAddress& a : out)
    if (!a.address.empty() || !a.displayName.empty()) kept.push_back(std::move(a));
  return kept;
}

std::string AddressList(std::string_view text) {
  std::string result;
  for (const TMailboxAddress& entry : ParseAddressList(text)) {
    if (entry.address.empty()) continue;
    if (!result.empty()) result.push_back(',');
    result += entry.address;
  }
  return result.empty() ? std::string(text) : result;
}

void SplitMailAddress(std::string_view address, std::string& localPart, std::string& domain) {
  localPart = core::StripEnclosing(address, "<", "@");
  domain = core::StripEnclosing(address, "@", ">");
}

std::string FormatMailAddress(std::string_view displayName, std::string_view address) {
  if (address.empty()) return {};
  std::string result;
  if (!displayName.empty()) result.append("\"").append(displayName).append("\" ");
  result.append("<").append(address).append(">");
  return result;
}

std::string FormatMailAddress3(std::string_view displayName, std::string_view localPart, std::string_view domain) {
  std::string address(localPart);
  address.append("@").append(domain);
  return FormatMailAddress(displayName, address);
}

}  // namespace tovenmarsh::mail
