// Address headers are read in every RFC 5322 form: name-addr, a bare address with comments,
// groups, quoted names holding commas, routes; the archive's list keeps the addresses alone, its
// columns each address whole with its display name as a comment.
// Random well-formed lists and columns are checked against Python's email.utils.getaddresses.
#include "mail/message/mail_address.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mail/store/document_archive.h"
#include "support/python_oracle.h"

namespace tovenmarsh::mail {
namespace {

std::string Entries(const std::vector<TMailboxAddress>& entries) {
  std::string out;
  for (const TMailboxAddress& e : entries) out += "[" + e.displayName + "|" + e.address + "]";
  return out;
}

TEST(MailAddress, EveryFormGivesItsAddressAndName) {
  const struct {
    const char* header;
    const char* entries;
  } cases[] = {
      {"izzy@scr.atm.com (Dr. Mark K. Joseph)", "[Dr. Mark K. Joseph|izzy@scr.atm.com]"},
      {"Dr. Mark K. Joseph <izzy@scr.atm.com>", "[Dr. Mark K. Joseph|izzy@scr.atm.com]"},
      {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
       "[Mary Smith|mary@x.test][|jdoe@example.org][Who?|one@y.test]"},
      {"\"Smith, John\" <j@x.test>, ann@y.test", "[Smith, John|j@x.test][|ann@y.test]"},
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
       "[A Group|][Ed Jones|c@a.test][|joe@where.test][John|jdoe@one.test]"},
      {"undisclosed-recipients:;", "[undisclosed-recipients|]"},
      {"Team: a@x.test, b@y.test;, c@z.test", "[Team|][|a@x.test][|b@y.test][|c@z.test]"},
      {"<@relay.test,@r2.test:a@x.test>", "[|a@x.test]"},
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "[Pete|pete@silly.test]"},
      {"<a@x.test> (Ann Lee)", "[Ann Lee|a@x.test]"},
      {"Alice <a@x.test>; Bob <b@y.test>", "[Alice|a@x.test][Bob|b@y.test]"},
      {"a@x.test,, b@y.test ,", "[|a@x.test][|b@y.test]"},
      {"a @ x . test", "[|a@x.test]"},
      {"\"quoted local\"@x.test", "[|\"quoted local\"@x.test]"},
      {"\"plain\"@x.test", "[|plain@x.test]"},
      {"joe", "[|joe]"},
      {"Joe\r\n\t<joe@x.test>", "[Joe|joe@x.test]"},
      {"<>", ""},
      {"", ""},
      {"   ", ""},
      // Unclosed quotes, comments and brackets end at the text's end; nothing raises.
      {"\"Ann <a@x.test>", "[|\"Ann <a@x.test>\"]"},
      {"a@x.test (Ann", "[Ann|a@x.test]"},
      {"Ann <a@x.test", "[Ann|a@x.test]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Entries(ParseAddressList(c.header)), c.entries) << c.header;
}

TEST(MailAddress, TheArchivedListHoldsTheAddressesAlone) {
  const struct {
    std::string in, out;
  } lists[] = {
      {"izzy@scr.atm.com (Dr. Mark K. Joseph)", "izzy@scr.atm.com"},
      {"a@x, Bob <b@y>", "a@x,b@y"},  // a bare address beside a named one is kept
      {"\"Lee, Ann\" <ann@x>, (Bob) bob@y", "ann@x,bob@y"},
      {"Team: a@x, b@y;", "a@x,b@y"},
      {"undisclosed-recipients:;", "undisclosed-recipients:;"},  // no address: unchanged
  };
  for (const auto& c : lists) EXPECT_EQ(AddressList(c.in), c.out) << c.in;
}

// A document row holds every address of every form, each with its display name as a comment
// (the name's words are found by a search; the pages show AddressList of the column).
TEST(MailAddress, ArchivedRowsHoldEveryAddressWithItsName) {
  const struct {
    const char* from;
    const char* to;
    const char* rowFrom;
    const char* rowTo;
    const char* fromAddresses;
    const char* fromDomain;
  } cases[] = {
      {"izzy@scr.atm.com (Dr. Mark K. Joseph)", "a@x.test", "izzy@scr.atm.com (Dr. Mark K. Joseph)", "a@x.test",
       "izzy@scr.atm.com", "scr.atm.com"},
      {"\"Mark Joseph\" <izzy@scr.atm.com>", "A <a@x.test>, b@y.test (B)", "izzy@scr.atm.com (Mark Joseph)",
       "a@x.test (A),b@y.test (B)", "izzy@scr.atm.com", "scr.atm.com"},
      {"=?utf-8?q?Lee=2C_Ann?= <ann@acme.test>", "Team: a@x.test, b@y.test;", "ann@acme.test (Lee Ann)",
       "a@x.test,b@y.test", "ann@acme.test", "acme.test"},
      {"ann@acme.test, bob@other.test", "undisclosed-recipients:;", "ann@acme.test,bob@other.test",
       "undisclosed-recipients:;", "ann@acme.test,bob@other.test", "acme.test"},
      // What would end the comment or split the list becomes a blank.
      {"\"Pete (the \\\"chap\\\"), Jr.\" <pete@silly.test>", "a@x.test", "pete@silly.test (Pete the chap Jr.)",
       "a@x.test", "pete@silly.test", "silly.test"},
      // A name that shows another address is words, never a second address.
      {"\"Bank <service@bank.test>\" <x@phish.test>", "a@x.test", "x@phish.test (Bank service@bank.test)", "a@x.test",
       "x@phish.test", "phish.test"},
  };
  for (const auto& c : cases) {
    const std::string message =
        std::string("From: ") + c.from + "\r\nTo: " + c.to + "\r\nSubject: s\r\n\r\nbody\r\n";
    const TDocumentRow row = BuildDocumentRow(message, "", "f");
    EXPECT_EQ(row.from, c.rowFrom) << c.from;
    EXPECT_EQ(row.to, c.rowTo) << c.to;
    EXPECT_EQ(AddressList(row.from), c.fromAddresses) << c.from;
    EXPECT_EQ(row.fromdomain, c.fromDomain) << c.from;
    EXPECT_EQ(row.replyto, c.fromAddresses) << c.from;
  }
}

// A column too narrow for everything: names give way first (shortened at a blank, or left out),
// then whole addresses from the end; an address is never cut.
TEST(MailAddress, AddressColumnsKeepAddressesWholeAndNamesAsRoomAllows) {
  const std::string a = "ann@acme.test", b = "bob@other.test";
  const std::string header = "\"Ann Marie Lee\" <" + a + ">, Bob Stone <" + b + ">";
  const struct {
    size_t width;
    std::string text;
    size_t kept;
    bool shortened;
  } cases[] = {
      {250, a + " (Ann Marie Lee)," + b + " (Bob Stone)", 2, false},
      {a.size() + b.size() + 1 + 16 + 12, a + " (Ann Marie Lee)," + b + " (Bob Stone)", 2, false},
      {a.size() + b.size() + 1 + 16 + 11, a + " (Ann Marie Lee)," + b + " (Bob)", 2, true},
      {a.size() + b.size() + 1 + 16, a + " (Ann Marie Lee)," + b, 2, true},
      {a.size() + b.size() + 1 + 14, a + " (Ann Marie)," + b, 2, true},
      {a.size() + b.size() + 1 + 6, a + " (Ann)," + b, 2, true},
      {a.size() + b.size() + 1 + 5, a + "," + b, 2, true},
      {a.size() + b.size() + 1, a + "," + b, 2, true},
      {a.size() + b.size(), a + " (Ann Marie)", 1, true},
      {a.size(), a, 1, true},
      {a.size() - 1, "", 0, true},
  };
  for (const auto& c : cases) {
    const TAddressField field = AddressFieldText(header, c.width);
    EXPECT_EQ(field.text, c.text) << c.width;
    EXPECT_LE(field.text.size(), c.width);
    EXPECT_EQ(field.addresses, 2u);
    EXPECT_EQ(field.addressesKept, c.kept) << c.width;
    EXPECT_EQ(field.namesShortened, c.shortened) << c.width;
  }
  // A text without an address stays text, cut to the column and said so.
  const TAddressField noAddress = AddressFieldText("undisclosed-recipients:;", 10);
  EXPECT_EQ(noAddress.text, "undisclose");
  EXPECT_EQ(noAddress.addressesKept, 0u);
  EXPECT_TRUE(noAddress.namesShortened);
}

// Names and addresses of random well-formed lists, as Python's email package reads them.
const char kAddressOracle[] = R"PY(
from email.utils import getaddresses
def oracle(records):
    out = []
    for r in records:
        pairs = getaddresses([r.decode('latin-1')])
        out.append(''.join('[%s|%s]' % p for p in pairs if p[1]).encode('latin-1'))
    return out
)PY";

// Random well-formed address headers of one to four mailboxes and groups.
std::vector<std::string> RandomAddressHeaders(unsigned seed, int count) {
  std::mt19937 random(seed);
  const std::vector<std::string> words = {"Ann", "Lee", "Bob", "O'Neil", "Dr.", "van", "Zoe-Mai", "J."};
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const auto address = [&] {
    static const std::vector<std::string> locals = {"ann", "bob.lee", "x_y", "first+tag", "q"};
    static const std::vector<std::string> domains = {"acme.test", "mail.example.org", "a.b.c.test"};
    return pick(locals) + "@" + pick(domains);
  };
  const auto name = [&] {
    std::string n = pick(words);
    for (int k = static_cast<int>(random() % 3); k > 0; --k) n += " " + pick(words);
    return n;
  };
  const auto mailbox = [&]() -> std::string {
    switch (random() % 5) {
      case 0: return address();
      case 1: return address() + " (" + name() + ")";
      case 2: return "\"" + name() + ", " + name() + "\" <" + address() + ">";
      case 3: return "<" + address() + ">";
      default: {
        std::string n = name();
        // An atom phrase may not hold a "'"-less dot run at its start in Python's reading.
        if (n.find('.') != std::string::npos || n.find('\'') != std::string::npos) n = "\"" + n + "\"";
        return n + " <" + address() + ">";
      }
    }
  };
  std::vector<std::string> headers;
  for (int i = 0; i < count; ++i) {
    std::string header;
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
      if (!header.empty()) header += random() % 2 ? ", " : ",\r\n\t";
      if (random() % 6 == 0) {
        header += "Team " + std::to_string(i) + ": " + mailbox() + ", " + mailbox() + ";";
      } else {
        header += mailbox();
      }
    }
    headers.push_back(header);
  }
  return headers;
}

TEST(MailAddress, RandomListsAreReadAsPythonReadsThem) {
  const std::vector<std::string> headers = RandomAddressHeaders(5322, 300);
  const std::vector<std::string> expected = testing::RunPythonOracle(kAddressOracle, headers);
  ASSERT_EQ(expected.size(), headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    std::vector<TMailboxAddress> ours;
    for (TMailboxAddress& e : ParseAddressList(headers[i]))
      if (!e.address.empty()) ours.push_back(std::move(e));
    EXPECT_EQ(Entries(ours), expected[i]) << headers[i];
  }
}

// Python reads a column as the same addresses, in order, as a prefix of the header's, each with
// its name's words or their start; nothing is longer than the column.
TEST(MailAddress, RandomAddressColumnsReadBackAsPythonReadsThem) {
  const std::vector<std::string> headers = RandomAddressHeaders(1, 300);
  std::mt19937 random(7);
  std::vector<std::string> columns;
  std::vector<TAddressField> fields;
  for (const std::string& header : headers) {
    const size_t width = 20 + random() % 120;
    fields.push_back(AddressFieldText(header, width));
    EXPECT_LE(fields.back().text.size(), width) << header;
    columns.push_back(fields.back().text);
  }
  const std::vector<std::string> read = testing::RunPythonOracle(kAddressOracle, columns);
  ASSERT_EQ(read.size(), headers.size());
  // A name as the column may hold it: blanks for what is not a word's, one blank in a run.
  const auto words = [](const std::string& name) {
    std::string out;
    for (const char c : name) {
      const bool blank = std::string_view("()\\,\";<> \t\r\n").find(c) != std::string_view::npos;
      if (!blank) out.push_back(c);
      else if (!out.empty() && out.back() != ' ') out.push_back(' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  for (size_t i = 0; i < headers.size(); ++i) {
    std::vector<TMailboxAddress> original;
    for (TMailboxAddress& e : ParseAddressList(headers[i]))
      if (!e.address.empty()) original.push_back(std::move(e));
    ASSERT_EQ(fields[i].addresses, original.size()) << headers[i];
    // Python's [name|address] pairs of the column, one by one.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t at = 0; (at = read[i].find('[', at)) != std::string::npos;) {
      const size_t bar = read[i].find('|', at), end = read[i].find(']', bar);
      pairs.emplace_back(read[i].substr(at + 1, bar - at - 1), read[i].substr(bar + 1, end - bar - 1));
      at = end;
    }
    ASSERT_EQ(pairs.size(), fields[i].addressesKept) << headers[i] << " -> " << columns[i];
    for (size_t k = 0; k < pairs.size(); ++k) {
      EXPECT_EQ(pairs[k].second, original[k].address) << columns[i];
      const std::string full = words(original[k].displayName);
      const bool wordStart = pairs[k].first.empty() || pairs[k].first == full ||
                             full.rfind(pairs[k].first + " ", 0) == 0;
      EXPECT_TRUE(wordStart) << pairs[k].first << " of " << full << " in " << columns[i];
      if (!fields[i].namesShortened) {
        EXPECT_EQ(pairs[k].first, full) << columns[i];
      }
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::mail
