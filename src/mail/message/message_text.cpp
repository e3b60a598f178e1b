// The readable text of a raw message.
#include "mail/message/message_text.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <map>
#include <vector>

#include "mail/message/mail_message.h"
#include "mail/message/mime_codecs.h"
#include "mail/message/text_charset.h"
#include "platform/stream.h"

namespace tovenmarsh::mail {

namespace {

// Casts to unsigned char first, because std::tolower on a negative char (a byte above 127 where
// char is signed) is undefined.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Header and parameter names are stored in this lower-cased form, so later lookups can compare
// them exactly.
std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

// Equality ignoring ASCII case; the size test comes first, so std::equal never reads past the end
// of b.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// These four are the only characters Trim strips and parameter parsing skips; other control
// characters count as text.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// One line of a text: [start, end) without its line end, next = where the following line starts.
struct TLine {
  // Index of the line's first character.
  size_t start;
  // One past its last character, with the line's LF and any CR just before it left out.
  size_t end;
  // Index just after the LF, or text.size() for a last line that has none.
  size_t next;
};

// Example: in "ab\r\ncd" from 0 the LF is at 3, so the line is [0, 2) and next is 4; from 4 there
// is no LF, so the line is [4, 6) and next is 6. A lone CR does not end a line.
TLine LineAt(std::string_view text, size_t pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) return {pos, text.size(), text.size()};
  const size_t next = end + 1;
  if (end > pos && text[end - 1] == '\r') --end;
  return {pos, end, next};
}

// A MIME entity: its unfolded headers and its body.
struct TEntity {
  // Kept in header order; duplicates are all kept.
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased name, value
  std::string_view body;

  // Gives the first value with that name, or "" when there is none; keys are compared exactly, so
  // the name must already be lower-case.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

// Headers run to the first empty line (CR LF or LF endings) or to the first line that is no
// header line; an entity that starts with an empty line has none.
TEntity ParseEntity(std::string_view text) {
  TEntity entity;
  size_t pos = 0;
  while (pos < text.size()) {
    const TLine line = LineAt(text, pos);
    pos = line.next;
    const std::string_view content = text.substr(line.start, line.end - line.start);
    // An empty line ends the headers; pos already points past it, so the body starts on the
    // following line.
    if (content.empty()) {
      entity.body = text.substr(pos);
      return entity;
    }
    // A folded line joins the previous header with one blank. Before any header it falls through,
    // and because its name part starts with a blank it begins the body.
    if ((content.front() == ' ' || content.front() == '\t') && !entity.headers.empty()) {
      entity.headers.back().second.append(" ").append(Trim(content));
      continue;
    }
    // Skipped wherever it appears among the headers, not only on the first line.
    if (content.substr(0, 5) == "From ") continue;  // an mbox separator
    // A line that is no header line (missing blank line) starts the body.
    const size_t colon = content.find(':');
    // Every byte before the colon must be printable ASCII other than a blank; a line that starts
    // with ":" passes with an empty name.
    const bool named = colon != std::string_view::npos &&
                       std::all_of(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(colon),
                                   [](char c) { return c > ' ' && c < 127; });
    if (!named) {
      // Here the body starts at the offending line itself, not after it.
      entity.body = text.substr(line.start);
      return entity;
    }
    entity.headers.emplace_back(LowerText(Trim(content.substr(0, colon))), std::string(Trim(content.substr(colon + 1))));
  }
  // The headers ran to the very end, so the body is an empty view at the end of text.
  entity.body = text.substr(text.size());
  return entity;
}

// Value of a hexadecimal digit of either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" followed by two hex digits becomes one byte, e.g. "a%20b" gives "a b"; a "%" without two
// valid digits after it is copied as written.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameters of a structured value: name (lower-cased, with any "*..." suffix) -> raw value
// (quotes and escapes removed).
std::vector<std::pair<std::string, std::string>> SplitParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parsing starts after the first ";", so the media type in front is never read as a parameter;
  // with no ";" the list is empty.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past ";"
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
    const size_t nameStart = pos;
    while (pos < value.size() && value[pos] != '=' && value[pos] != ';') ++pos;
    // A segment without "=" is skipped; pos is left on its ";" or at the end, where the loop moves
    // on or stops.
    if (pos >= value.size() || value[pos] == ';') continue;
    const std::string name = LowerText(Trim(value.substr(nameStart, pos - nameStart)));
    ++pos;  // past "="
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
    std::string text;
    // In a quoted value a backslash takes the next character literally, and an unclosed quote runs
    // to the end of the value.
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        text.push_back(value[pos++]);
      }
      // Anything between the closing quote and the next ";" is dropped.
      if (pos < value.size()) ++pos;  // closing quote
      while (pos < value.size() && value[pos] != ';') ++pos;
    } else {
      const size_t start = pos;
      while (pos < value.size() && value[pos] != ';') ++pos;
      text = std::string(Trim(value.substr(start, pos - start)));
    }
    // Empty names are dropped; repeated names are all kept in order, and the caller decides which
    // one wins.
    if (!name.empty()) out.emplace_back(name, std::move(text));
    if (pos >= value.size()) break;
  }
  return out;
}

// Type and subtype before any parameters, e.g. "Text/HTML; charset=x" gives "text/html"; with no
// ";" the whole value is used.
std::string MediaType(std::string_view value) {
  const size_t end = value.find(';');
  return LowerText(Trim(value.substr(0, end)));
}

// Undoes a transfer encoding. Encodings not handled here (7bit, 8bit, binary or none) return the
// body unchanged.
std::string Decode(std::string_view body, std::string_view transferEncoding) {
  const std::string encoding = LowerText(Trim(transferEncoding));
  if (encoding != "base64" && encoding != "quoted-printable" && encoding != "x-uuencode" && encoding != "uuencode") {
    return std::string(body);
  }
  platform::TMemoryStream out;
  if (encoding == "base64") {
    Base64Decode(body, out);
  } else if (encoding == "quoted-printable") {
    QPDecode(body, out);
  } else {
    // Only the lines between "begin" and "end" carry data.
    size_t from = 0;
    size_t to = body.size();
    // A "begin " counts only at the start of a line; without one, decoding starts at the first
    // byte.
    const size_t begin = body.find("begin ");
    if (begin != std::string_view::npos && (begin == 0 || body[begin - 1] == '\n')) from = LineAt(body, begin).next;
    for (size_t pos = from; pos < body.size();) {
      const TLine line = LineAt(body, pos);
      // The first line reading "end" after the start marks the end of the data; without one the
      // data runs to the end of the body.
      if (Trim(body.substr(line.start, line.end - line.start)) == "end") {
        to = line.start;
        break;
      }
      pos = line.next;
    }
    UUDecode(body.substr(from, to - from), out);
  }
  return out.Bytes();
}

// The bodies of a multipart's parts, between delimiter lines "--boundary" up to the closing
// "--boundary--" (or the end of the text when it is missing); the preamble is dropped.
std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  const std::string delimiter = "--" + std::string(boundary);
  size_t partStart = std::string_view::npos;
  size_t pos = 0;
  while (pos < body.size()) {
    const TLine line = LineAt(body, pos);
    const std::string_view text = body.substr(line.start, line.end - line.start);
    // A line is a delimiter when it starts with "--" and the boundary and nothing but blanks
    // follows, optionally after "--" for the closing one; a line such as "--boundaryX" is no
    // delimiter.
    if (text.size() >= delimiter.size() && text.substr(0, delimiter.size()) == delimiter) {
      std::string_view rest = text.substr(delimiter.size());
      const bool closing = rest.substr(0, 2) == "--";
      if (closing) rest.remove_prefix(2);
      if (Trim(rest).empty()) {
        // The first delimiter only opens a part, so the preamble before it is dropped.
        if (partStart != std::string_view::npos) {
          // The line end before the delimiter belongs to the delimiter.
          size_t partEnd = line.start;
          // One LF and then one CR are removed, e.g. "hello\r\n--b" yields "hello"; only that
          // single line end goes.
          if (partEnd > partStart && body[partEnd - 1] == '\n') --partEnd;
          if (partEnd > partStart && body[partEnd - 1] == '\r') --partEnd;
          parts.push_back(body.substr(partStart, std::max(partEnd, partStart) - partStart));
        }
        // Text after the closing delimiter (the epilogue) is never examined.
        if (closing) return parts;
        partStart = line.next;
      }
    }
    pos = line.next;
  }
  // With no closing delimiter the open part runs to the end; with no delimiter at all there are no
  // parts.
  if (partStart != std::string_view::npos && partStart <= body.size()) parts.push_back(body.substr(partStart));
  return parts;
}

void AppendText(std::string& out, const std::string& text) {
  // Blank texts add nothing, and the CR LF CR LF separator goes only between two texts, never in
  // front of the first.
  if (Trim(text).empty()) return;
  if (!out.empty()) out.append("\r\n\r\n");
  out.append(text);
}

// Declared ahead because MultipartText and EntityText call each other.
std::string EntityText(const TEntity& entity, std::string_view defaultType, int depth);

std::string EntityTextOf(std::string_view text, std::string_view defaultType, int depth) {
  return EntityText(ParseEntity(text), defaultType, depth);
}

std::string MultipartText(const TEntity& entity, const std::string& type, int depth) {
  // Without a boundary parameter no parts can be found, so the multipart yields "".
  const std::string boundary = HeaderParameter(entity.Header("content-type"), "boundary");
  if (boundary.empty()) return {};
  const std::vector<std::string_view> bodies = SplitMultipart(entity.body, boundary);
  // Inside a digest, a part without Content-Type is an enclosed message; in any other multipart it
  // is plain text.
  const std::string childDefault = type == "multipart/digest" ? "message/rfc822" : "text/plain";
  std::string out;
  // Every other subtype, including mixed, related, digest and signed, skips this branch and joins
  // the texts of all its parts in order.
  if (type == "multipart/alternative") {
    // One rendering of the same content: the plain one when it has text, else the last (the
    // richest) that has.
    std::string fallback;
    // Blank renderings are skipped. The first one typed text/plain, either explicitly or by
    // default, is returned at once; otherwise the last non-blank one is kept, and "" when all are
    // blank.
    for (const std::string_view body : bodies) {
      const TEntity child = ParseEntity(body);
      const std::string text = EntityText(child, childDefault, depth + 1);
      if (Trim(text).empty()) continue;
      std::string childType = MediaType(child.Header("content-type"));
      if (childType.empty()) childType = childDefault;
      if (childType == "text/plain") return text;
      fallback = text;
    }
    return fallback;
  }
  // multipart/signed: the signature part is not text and drops out by its type.
  for (const std::string_view body : bodies) AppendText(out, EntityTextOf(body, childDefault, depth + 1));
  return out;
}

std::string EntityText(const TEntity& entity, std::string_view defaultType, int depth) {
  // Each multipart or enclosed message adds one level, so depths 0 through kMaxMimeDepth are
  // walked and anything deeper yields "".
  if (depth > kMaxMimeDepth) return {};
  std::string type = MediaType(entity.Header("content-type"));
  // A missing or slashless type falls back to the default chosen by the enclosing multipart.
  if (type.empty() || type.find('/') == std::string::npos) type = std::string(defaultType);
  // rfind(prefix, 0) == 0 is a prefix test, since rfind looks for a match starting only at
  // position 0.
  if (type.rfind("multipart/", 0) == 0) return MultipartText(entity, type, depth);
  if (type == "message/rfc822" || type == "message/news" || type == "message/global") {
    // The enclosed message is transfer-decoded first and then parsed as a new entity with its own
    // headers.
    const std::string inner = Decode(entity.body, entity.Header("content-transfer-encoding"));
    return EntityTextOf(inner, "text/plain", depth + 1);
  }
  // Any leaf that is not text (images, applications, signatures) contributes nothing.
  if (type.rfind("text/", 0) != 0) return {};
  const std::string charset = HeaderParameter(entity.Header("content-type"), "charset");
  // Transfer decoding comes before charset conversion, and conversion before HTML stripping, so
  // HtmlToText receives Windows-1252 bytes.
  const std::string text = ToWin1252(Decode(entity.body, entity.Header("content-transfer-encoding")), charset);
  if (type == "text/html" || type == "text/xhtml") return HtmlToText(text);
  return text;
}

// ---- HTML

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
  // pos must not exceed text.size(), because the length test subtracts it unsigned; both callers
  // pass a position inside the text.
  return text.size() - pos >= prefix.size() && SameText(text.substr(pos, prefix.size()), prefix);
}

// Elements after which the text goes on in a new line.
bool IsBlockElement(std::string_view name) {
  // Compared ignoring case. End tags count too, because the name is read after the "/", so
  // "<p>a</p>" gives CR LF, "a", CR LF.
  static const char* const kBlocks[] = {"br", "p", "div", "tr", "li", "ul", "ol", "table", "h1", "h2", "h3", "h4", "h5", "h6",
                                        "blockquote", "pre", "hr", "title", "dd", "dt", "dl", "td", "th", "body", "html", "head"};
  for (const char* block : kBlocks) {
    if (SameText(name, block)) return true;
  }
  return false;
}

void AppendCodePoint(std::string& out, unsigned long code) {
  // A no-break space parts words like a blank: the word index splits at blanks only.
  if (code == 0xA0) {
    out.push_back(' ');
  } else {
    // Code point 0 is turned into U+FFFD before conversion.
    AppendAsWin1252(out, code == 0 ? 0xFFFD : static_cast<uint32_t>(code));
  }
}

// The named references of the characters the code page holds (names compare exactly).
constexpr const char* kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
// Named references outside U+00A0..U+00FF that still have a Windows-1252 byte, paired with their
// Unicode code points.
constexpr std::pair<const char*, unsigned long> kTypographicNames[] = {
    {"euro", 0x20AC},   {"sbquo", 0x201A},  {"fnof", 0x0192},  {"bdquo", 0x201E}, {"hellip", 0x2026},
    {"dagger", 0x2020}, {"Dagger", 0x2021}, {"circ", 0x02C6},  {"permil", 0x2030}, {"Scaron", 0x0160},
    {"lsaquo", 0x2039}, {"OElig", 0x0152},  {"Zcaron", 0x017D}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bull", 0x2022},  {"ndash", 0x2013}, {"mdash", 0x2014},
    {"tilde", 0x02DC},  {"trade", 0x2122},  {"scaron", 0x0161}, {"rsaquo", 0x203A}, {"oelig", 0x0153},
    {"zcaron", 0x017E}, {"Yuml", 0x0178}};

// The code point of a named reference; 0 when the name is not one of the code page's.
unsigned long NamedReference(std::string_view name) {
  // The Latin-1 name at index i stands for U+00A0 + i, e.g. "copy" at index 9 gives 0xA9. Names
  // match with case, so "Eacute" and "eacute" differ.
  for (size_t i = 0; i < std::size(kLatin1Names); ++i) {
    if (name == kLatin1Names[i]) return 0xA0 + i;
  }
  for (const auto& [entity, code] : kTypographicNames) {
    if (name == entity) return code;
  }
  return 0;
}

// A character reference at pos ("&"): appended decoded, answers the position after it; unknown
// references are kept as written.
size_t CharacterReference(std::string_view html, size_t pos, std::string& out) {
  // The name runs over letters, digits and "#", up to 32 characters after the "&".
  size_t end = pos + 1;
  while (end < html.size() && end - pos <= 32 && (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '#')) ++end;
  const std::string_view name = html.substr(pos + 1, end - pos - 1);
  // A closing ";" is optional; when present it is consumed as well.
  const size_t after = end < html.size() && html[end] == ';' ? end + 1 : end;
  if (name.size() > 1 && name[0] == '#') {
    unsigned long code = 0;
    bool ok = true;
    // "&#233;" is decimal 233 and "&#xE9;" is the same in hex; every character after "#" or "#x"
    // must be a digit of that base.
    const bool hex = name[1] == 'x' || name[1] == 'X';
    for (size_t i = hex ? 2 : 1; i < name.size() && ok; ++i) {
      const int digit = hex ? HexValue(name[i]) : (std::isdigit(static_cast<unsigned char>(name[i])) ? name[i] - '0' : -1);
      if (digit < 0) ok = false;
      // Clamped at each step, so a long run of digits cannot overflow and ends as U+10FFFF.
      code = std::min<unsigned long>(code * (hex ? 16 : 10) + static_cast<unsigned long>(std::max(digit, 0)), 0x10FFFF);
    }
    // "&#;" and "&#x;" have no digits and fall through to the named lookups, which do not match
    // them.
    if (ok && name.size() > (hex ? 2u : 1u)) {
      AppendCodePoint(out, code);
      return after;
    }
  }
  if (const unsigned long code = NamedReference(name); code != 0) {
    AppendCodePoint(out, code);
    return after;
  }
  // These compare ignoring case and are tried after the case-exact tables, so "AMP" or "NBSP"
  // still decode.
  static const std::pair<const char*, char> kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
  for (const auto& [entity, c] : kNamed) {
    if (SameText(name, entity)) {
      out.push_back(c);
      return after;
    }
  }
  // For an unknown reference only the "&" is emitted and scanning resumes just after it, so the
  // name follows as ordinary text.
  out.push_back('&');
  return pos + 1;
}

}  // namespace

std::string HeaderParameter(std::string_view value, std::string_view name) {
  const std::string wanted = LowerText(name);
  std::string plain;
  bool havePlain = false;
  std::map<int, std::pair<std::string, bool>> sections;  // number -> text, encoded
  for (const auto& [key, text] : SplitParameters(value)) {
    if (key == wanted) {
      // When the plain parameter repeats, the first one wins.
      if (!havePlain) plain = text;
      havePlain = true;
      continue;
    }
    // Only keys made of the wanted name followed by "*" are RFC 2231 forms, e.g. "filename*",
    // "filename*0" or "filename*1*"; "filenamex" is not.
    if (key.size() <= wanted.size() || key.compare(0, wanted.size(), wanted) != 0 || key[wanted.size()] != '*') continue;
    std::string_view suffix = std::string_view(key).substr(wanted.size() + 1);
    bool encoded = false;
    if (!suffix.empty() && suffix.back() == '*') {
      encoded = true;
      suffix.remove_suffix(1);
    }
    int number = 0;
    if (suffix.empty()) {
      encoded = true;  // name*=charset'language'text
    } else {
      // Section numbers have at most four digits, so stoi cannot overflow; any other suffix is
      // ignored.
      if (suffix.size() > 4 || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      number = std::stoi(std::string(suffix));
    }
    // When a section number repeats, the first one is kept.
    sections.try_emplace(number, text, encoded);
  }
  // Any RFC 2231 section takes precedence over a plain value of the same name.
  if (sections.empty()) return plain;
  std::string joined;
  int expected = 0;
  for (const auto& [number, section] : sections) {
    // The map iterates in number order, and joining stops at the first gap: sections 0, 1 and 3
    // give 0 and 1 only, and a value without section 0 gives "".
    if (number != expected++) break;  // a gap ends the value
    std::string_view text = section.first;
    if (section.second) {
      // Only section 0 carries charset and language, and both are discarded, e.g.
      // "us-ascii'en'This%20is" gives "This is"; without two quotes the text is kept whole.
      if (number == 0) {
        // charset'language' before the text of the first section.
        const size_t first = text.find('\'');
        const size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
        if (second != std::string_view::npos) text.remove_prefix(second + 1);
      }
      // Encoded sections are percent-decoded byte by byte; unencoded ones are appended as written.
      joined += PercentDecode(text);
    } else {
      joined += text;
    }
  }
  return joined;
}

std::string HtmlToText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  while (pos < html.size()) {
    const char c = html[pos];
    if (c == '&') {
      pos = CharacterReference(html, pos, out);
      continue;
    }
    // Text, including line ends, is copied byte for byte; runs of blanks are not collapsed.
    if (c != '<') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (StartsWithNoCase(html, pos, "<!--")) {
      // An unclosed comment hides everything after it.
      const size_t end = html.find("-->", pos + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // A "<" that opens no tag is text.
    const size_t nameStart = pos + 1 + (pos + 1 < html.size() && html[pos + 1] == '/' ? 1 : 0);
    // nameStart skips the "/" of an end tag. Text like "a < b" or "<3" stays as it is, because a
    // tag needs a letter, "!" or "?" after "<" or "</".
    if (nameStart >= html.size() || !(std::isalpha(static_cast<unsigned char>(html[nameStart])) || html[nameStart] == '!' || html[nameStart] == '?')) {
      out.push_back(c);
      ++pos;
      continue;
    }
    // For "<!DOCTYPE" or "<?xml" the name is empty, because "!" and "?" are not name characters,
    // so such tags are dropped without a line break.
    size_t nameEnd = nameStart;
    while (nameEnd < html.size() && (std::isalnum(static_cast<unsigned char>(html[nameEnd])) || html[nameEnd] == '-' || html[nameEnd] == ':')) ++nameEnd;
    const std::string_view name = html.substr(nameStart, nameEnd - nameStart);
    // The tag ends at the first ">" outside quoted attribute values.
    size_t end = nameEnd;
    char quote = 0;
    // A tag without a closing ">" swallows the rest of the input.
    while (end < html.size()) {
      const char t = html[end];
      if (quote != 0) {
        if (t == quote) quote = 0;
      } else if (t == '"' || t == '\'') {
        quote = t;
      } else if (t == '>') {
        break;
      }
      ++end;
    }
    pos = end < html.size() ? end + 1 : html.size();
    const bool closing = html[nameStart - 1] == '/';
    // The end tag is matched ignoring case, and its ">" ends the skip; with no end tag the rest of
    // the input is dropped.
    if (!closing && (SameText(name, "script") || SameText(name, "style"))) {
      // Their content is no text; it runs to the matching end tag.
      const std::string endTag = "</" + LowerText(name);
      size_t scan = pos;
      while (scan < html.size() && !StartsWithNoCase(html, scan, endTag)) ++scan;
      const size_t close = scan < html.size() ? html.find('>', scan) : std::string_view::npos;
      pos = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    // Each opening or closing block tag adds one CR LF, so nested blocks can leave several line
    // ends in a row.
    if (IsBlockElement(name)) out.append("\r\n");
  }
  return out;
}

// The whole message is the top entity at depth 0, read as plain text when it has no Content-Type.
std::string MessageText(std::string_view message) { return EntityTextOf(message, "text/plain", 0); }

}  // namespace tovenmarsh::mail
