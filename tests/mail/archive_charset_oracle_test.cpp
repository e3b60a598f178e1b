// The archived text of a message (its document row's subject and content) against Python's
// email package: Python decodes the subject and every text part, the result is written in
// Windows-1252 with '?' for what it lacks, and the archive must hold the same subject and the
// same words, over Python's own MIME test corpus and over messages its email package writes in
// today's charsets and encodings.
//
// Principled exclusions, where the archive reads more leniently than Python's codecs:
// - a part labelled ISO-8859-1 is read as Windows-1252 (mail programs send 0x80..0x9F under
//   that name); Python would read control characters there;
// - a part with no charset or US-ASCII is read as UTF-8 when it is valid UTF-8, else as
//   Windows-1252; Python would read '?' for every 8-bit byte;
// - of a part in a charset the archive does not read (KOI8-R, ISO-8859-2, ...) only the ASCII
//   words are compared: the archive keeps those and writes '?' for every other byte;
// - a no-break space parts words; a byte-order mark is dropped.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/store/document_archive.h"
#include "support/python_oracle.h"

namespace tovenmarsh::mail {
namespace {

using testing::ReadWholeFile;
using testing::RunPythonOracle;

// Records: name, raw message, our subject, our content; answers one report per message (empty
// when it agrees).
const char kCompare[] = R"PY(
import email, re
from email import policy
from html.parser import HTMLParser
LATIN1 = {'iso-8859-1', 'iso8859-1', 'iso_8859-1', 'latin1', 'latin-1', 'l1', 'cp819'}
READ = {'utf-8', 'utf8', 'iso-8859-15', 'windows-1252', 'cp1252'}
UNLABELLED = {None, 'us-ascii', 'ascii'}
class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out, self.skip = [], 0
    def handle_starttag(self, tag, attrs):
        if tag in ('script', 'style'): self.skip += 1
    def handle_endtag(self, tag):
        if tag in ('script', 'style') and self.skip: self.skip -= 1
    def handle_data(self, data):
        if not self.skip: self.out.append(data)
def leaf_text(p):
    raw = p.get_payload(decode=True) or b''
    cs = p.get_content_charset()
    if cs in LATIN1: t = raw.decode('cp1252', 'replace')
    elif cs in READ: t = raw.decode(cs, 'replace')
    elif cs in UNLABELLED:
        try: t = raw.decode('utf-8')
        except UnicodeDecodeError: t = raw.decode('cp1252', 'replace')
    else: t = raw.decode('ascii', 'replace')
    if p.get_content_type() == 'text/html':
        h = Text(); h.feed(t); h.close(); t = ' '.join(h.out)
    return t.replace('\ufeff', '').replace('\xa0', ' ')
def visit(p, out):
    ct = p.get_content_type()
    if p.is_multipart():
        subs = p.get_payload()
        if ct == 'multipart/alternative' and subs:
            plain = [s for s in subs if s.get_content_type() == 'text/plain']
            subs = plain if plain else subs[-1:]
        for s in subs: visit(s, out)
    elif p.get_content_maintype() == 'text':
        out.append(leaf_text(p))
def cp(text): return text.encode('cp1252', 'replace').decode('cp1252')
def words(text): return set(re.findall(r'\w{3,}', text))
def blanks(text): return ' '.join(text.split())
def oracle(recs):
    res = []
    for i in range(0, len(recs), 4):
        name, raw, subject, content = recs[i:i + 4]
        problems = []
        m = email.message_from_bytes(raw, policy=policy.default)
        want = blanks(cp(str(m['subject'] or '')))
        got = blanks(subject.decode('cp1252', 'replace'))
        if want != got: problems.append('subject %r, Python %r' % (got, want))
        out = []
        visit(email.message_from_bytes(raw, policy=policy.compat32), out)
        expected = words(cp(' '.join(out)))
        ours = content.decode('cp1252', 'replace')
        if '\ufffd' in ours: problems.append('a byte that holds no character')
        have = words(ours)
        missing = sorted(expected - have)[:3]
        if missing: problems.append('missing %r' % missing)
        foreign = sorted(w for w in have - expected if not w.isascii())[:3]
        if foreign: problems.append('not in Python\'s text %r' % foreign)
        res.append(('; '.join(problems)).encode())
    return res
)PY";

// Messages as Python's email package writes them: subjects and text in several charsets,
// base64 and quoted-printable, plain and HTML with character references, alternatives.
const char kWrite[] = R"PY(
import random
from email.message import EmailMessage
from email.policy import SMTP
WORDS = ['Gr\u00fc\u00dfe', 'Stra\u00dfe', 'caf\u00e9', '\u20ac', '\u2603', 'plain', 'na\u00efve', '\u0153uvre',
         '\u00bfqu\u00e9', '\u201cquoted\u201d', 'Se\u00f1or', '\u00c5ngstr\u00f6m', '\u4e2d\u6587', 'x' * 12]
def oracle(recs):
    out = []
    for r in recs:
        rnd = random.Random(int(r))
        say = lambda n: ' '.join(rnd.choice(WORDS) for _ in range(n))
        m = EmailMessage(policy=SMTP)
        m['From'] = 'a@example.org'
        m['To'] = 'b@example.org'
        m['Subject'] = say(rnd.randint(1, 6))
        charset = rnd.choice(['utf-8', 'iso-8859-15', 'iso-8859-1'])
        body = '\n'.join(say(rnd.randint(1, 12)) for _ in range(rnd.randint(1, 6))) + '\n'
        try: body.encode(charset)
        except UnicodeEncodeError: charset = 'utf-8'
        cte = rnd.choice(['base64', 'quoted-printable', '8bit'])
        m.set_content(body, charset=charset, cte=cte)
        kind = rnd.randint(0, 2)
        if kind == 1:
            m.add_alternative('<p>' + say(4).replace('\u00e9', '&eacute;') + ' &euro; &#8364;</p>', subtype='html')
        elif kind == 2:
            m.add_attachment(say(3), subtype='plain', charset='utf-8', filename='n.txt')
        out.append(m.as_bytes())
    return out
)PY";

std::vector<std::string> CompareWithPython(const std::vector<std::pair<std::string, std::string>>& messages) {
  std::vector<std::string> records;
  for (const auto& [name, raw] : messages) {
    const TDocumentRow row = BuildDocumentRow(raw, "", "f");
    records.insert(records.end(), {name, raw, row.description, row.content});
  }
  return RunPythonOracle(kCompare, records);
}

void ExpectAgreement(const std::vector<std::pair<std::string, std::string>>& messages) {
  const std::vector<std::string> reports = CompareWithPython(messages);
  ASSERT_EQ(reports.size(), messages.size());
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i], "") << messages[i].first;
}

std::string WithCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

TEST(ArchiveCharsets, ArchivesPythonsTestCorpusAsPythonReadsIt) {
  const std::filesystem::path folder = "/usr/lib/python3.11/test/test_email/data";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "install libpython3.11-testsuite (scripts/setup.sh)";
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg_", 0) != 0 || entry.path().extension() != ".txt") continue;
    messages.emplace_back(name, WithCRLF(ReadWholeFile(entry.path().string())));
  }
  ASSERT_GT(messages.size(), 40u);
  ExpectAgreement(messages);
}

TEST(ArchiveCharsets, ArchivesWhatPythonWritesInTodaysCharsets) {
  std::vector<std::string> seeds;
  for (int i = 0; i < 150; ++i) seeds.push_back(std::to_string(i));
  const std::vector<std::string> raws = RunPythonOracle(kWrite, seeds);
  ASSERT_EQ(raws.size(), seeds.size());
  std::vector<std::pair<std::string, std::string>> messages;
  for (size_t i = 0; i < raws.size(); ++i) messages.emplace_back("seed " + seeds[i], raws[i]);
  ExpectAgreement(messages);
}

// The comparison itself sees a fault: a UTF-8 text kept in its bytes (as before) is reported.
TEST(ArchiveCharsets, TheComparisonSeesTextInTheWrongCodePage) {
  const std::string raw = "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nDie Stra\xC3\x9F" "e\r\n";
  TDocumentRow row = BuildDocumentRow(raw, "", "f");
  EXPECT_NE(row.content.find("Stra\xDF" "e"), std::string::npos);
  const std::vector<std::string> reports =
      RunPythonOracle(kCompare, {"kept as bytes", raw, row.description, "Die Stra\xC3\x9F" "e\r\n"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0], "");
}

}  // namespace
}  // namespace tovenmarsh::mail
