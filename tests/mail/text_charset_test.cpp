// Mail text in the archive's code page: text in the charsets mail is written in today comes out
// as Windows-1252 with '?' for what the code page lacks, checked against a table and against
// Python's codecs; encoded words of any charset and encoding are decoded, as Python's email
// package decodes them.
#include "mail/message/encoded_words.h"
#include "mail/message/text_charset.h"

#include <gtest/gtest.h>

#include <random>

#include "support/python_oracle.h"

namespace tovenmarsh::mail {
namespace {

using testing::Hex;
using testing::RunPythonOracle;

TEST(TextCharset, ConvertsEachCharsetIntoTheCodePage) {
  const struct {
    const char* name;
    std::string text, charset, out;
  } cases[] = {
      {"UTF-8", "Stra\xC3\x9F" "e \xE2\x82\xAC", "utf-8", "Stra\xDF" "e \x80"},
      {"UTF-8 label in capitals", "\xC3\xA9t\xC3\xA9", "UTF-8", "\xE9t\xE9"},
      {"label in quotes", "\xC3\xA9", "\"utf8\"", "\xE9"},
      {"outside the code page", "snow \xE2\x98\x83 man", "utf-8", "snow ? man"},
      {"astral character", "\xF0\x9F\x98\x80!", "utf-8", "?!"},
      {"broken sequence", "a\xC3(b", "utf-8", "a?(b"},
      {"cut at the end", "ab\xE2\x82", "utf-8", "ab?"},
      {"encoded surrogate", "\xED\xA0\x80x", "utf-8", "???x"},
      {"byte-order mark", "\xEF\xBB\xBFhi", "utf-8", "hi"},
      {"ISO-8859-1", "caf\xE9", "iso-8859-1", "caf\xE9"},
      {"ISO-8859-1 as mail programs send it", "\x93quoted\x94", "ISO-8859-1", "\x93quoted\x94"},
      {"Windows-1252", "\x80 \x9F", "windows-1252", "\x80 \x9F"},
      {"byte without a character", "a\x81" "b", "windows-1252", "a?b"},
      {"ISO-8859-15", "\xA4 \xBC \xE9", "iso-8859-15", "\x80 \x8C \xE9"},
      {"no charset, UTF-8 bytes", "gr\xC3\xBC\xC3\x9F" "e", "", "gr\xFC\xDF" "e"},
      {"no charset, 8-bit bytes", "gr\xFC\xDF" "e", "", "gr\xFC\xDF" "e"},
      {"US-ASCII with UTF-8 bytes", "\xC3\xBC", "us-ascii", "\xFC"},
      {"charset not read", "\xF0\xD2\xC9", "koi8-r", "???"},
      {"ASCII in any charset", "plain text", "x-whatever", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToWin1252(c.text, c.charset), c.out) << c.name;
}

// Random text of Latin-1, typographic and other characters, written in each charset by
// Python: read back, it is what Python's own codecs make of it in Windows-1252.
TEST(TextCharset, ReadsTextAsPythonsCodecs) {
  const char kOracle[] = R"PY(
import random
CHARS = 'aZ09 .,\u00e9\u00df\u00fc\u00c4\u00a0\u20ac\u201c\u201d\u0160\u0153\u0178\u2603\u03b1\u4e2d\U0001f600\u00a4\u00bc'
def oracle(recs):
    out = []
    for r in recs:
        rnd = random.Random(int(r))
        text = ''.join(rnd.choice(CHARS) for _ in range(rnd.randint(1, 40)))
        charset = rnd.choice(['utf-8', 'iso-8859-15', 'windows-1252'])
        raw = text.encode(charset, 'replace')
        want = raw.decode(charset, 'replace').encode('cp1252', 'replace')
        out += [charset.encode(), raw, want]
    return out
)PY";
  std::vector<std::string> seeds;
  for (int i = 0; i < 300; ++i) seeds.push_back(std::to_string(i));
  const std::vector<std::string> got = RunPythonOracle(kOracle, seeds);
  ASSERT_EQ(got.size(), 3 * seeds.size());
  for (size_t i = 0; i < got.size(); i += 3) {
    EXPECT_EQ(Hex(ToWin1252(got[i + 1], got[i])), Hex(got[i + 2])) << got[i] << " " << Hex(got[i + 1]);
  }
}

TEST(EncodedWords, DecodesAnyCharsetAndEncoding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"=?utf-8?b?R3LDvMOfZQ==?=", "Gr\xFC\xDF" "e"},
      {"=?UTF-8?Q?Stra=C3=9Fe?= im Netz", "Stra\xDF" "e im Netz"},
      {"=?Utf-8?B?R3LDvMOf?=", "Gr\xFC\xDF"},
      {"=?iso-8859-1?q?caf=e9_noir?=", "caf\xE9 noir"},  // lower-case digits and letter
      {"=?ISO-8859-15?Q?=A4?=", "\x80"},
      {"=?windows-1252?Q?=93x=94?=", "\x93x\x94"},
      {"=?utf-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Gr\xFC\xDF" "e"},  // with a language
      // Adjacent words are one text, even when a character is split between them.
      {"=?utf-8?q?Stra=C3?= =?utf-8?q?=9Fe?=", "Stra\xDF" "e"},
      {"=?utf-8?q?a?=\t =?iso-8859-1?q?=E9?=", "a\xE9"},
      {"Re: =?utf-8?q?x?= und =?utf-8?q?y?= ", "Re: x und y "},
      {"=?utf-8?q?snow_=E2=98=83?=", "snow ?"},
      {"=?koi8-r?b?8NLJ?=", "???"},
      // Only look like words.
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"=?utf-8?q?open", "=?utf-8?q?open"},
      {"=??q?x?=", "=??q?x?="},
      {"a=?b", "a=?b"},
      // Text outside words: UTF-8 when it is, else the code page's bytes.
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xFC\xDF" "e"},
      {"caf\xE9", "caf\xE9"},
      {"short", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(DecodeHeaderText(c.in)), Hex(c.out)) << c.in;
}

// Subjects written by Python's email package in every charset and encoding it chooses, and
// folded over several lines, read back as Python reads them.
TEST(EncodedWords, DecodesSubjectsAsPythonsEmailPackage) {
  const char kOracle[] = R"PY(
import random
from email.header import Header
from email.message import Message
from email import message_from_bytes, policy
WORDS = ['Gr\u00fc\u00dfe', 'Stra\u00dfe', 'caf\u00e9', '\u20ac', '\u2603', 'plain', 'na\u00efve',
         '\u0153uvre', '\u00bfqu\u00e9?', '\u201cquoted\u201d', 'x' * 30]
def oracle(recs):
    out = []
    for r in recs:
        rnd = random.Random(int(r))
        text = ' '.join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 8)))
        charset = rnd.choice(['utf-8', 'iso-8859-15', 'iso-8859-1'])
        try:
            text.encode(charset)
        except UnicodeEncodeError:
            charset = 'utf-8'
        m = Message()
        m['Subject'] = Header(text, charset)
        raw = m.as_bytes()
        parsed = message_from_bytes(raw, policy=policy.default)
        out += [raw.split(b':', 1)[1].replace(b'\n', b'').strip(), str(parsed['Subject']).encode('cp1252', 'replace')]
    return out
)PY";
  std::vector<std::string> seeds;
  for (int i = 0; i < 200; ++i) seeds.push_back(std::to_string(i));
  const std::vector<std::string> got = RunPythonOracle(kOracle, seeds);
  ASSERT_EQ(got.size(), 2 * seeds.size());
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(DecodeHeaderText(got[i]), got[i + 1]) << got[i];
  }
}

}  // namespace
}  // namespace tovenmarsh::mail
