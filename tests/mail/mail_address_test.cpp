// Address headers are read in every RFC 5322 form: name-addr, a bare address with comments,
// groups, quoted names holding commas, routes; the archive's list keeps the addresses alone.
// Random well-formed lists are checked against Python's email.utils.getaddresses.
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

// A document row holds the addresses alone, whatever form the message's header wrote them in.
TEST(MailAddress, ArchivedRowsHoldTheAddressesOfEveryForm) {
  const struct {
    const char* from;
    const char* to;
    const char* rowFrom;
    const char* rowTo;
    const char* fromDomain;
  } cases[] = {
      {"izzy@scr.atm.com (Dr. Mark K. Joseph)", "a@x.test", "izzy@scr.atm.com", "a@x.test", "scr.atm.com"},
      {"Dr. Mark K. Joseph <izzy@scr.atm.com>", "A <a@x.test>, b@y.test (B)", "izzy@scr.atm.com", "a@x.test,b@y.test",
       "scr.atm.com"},
      {"=?utf-8?q?Lee=2C_Ann?= <ann@acme.test>", "Team: a@x.test, b@y.test;", "ann@acme.test", "a@x.test,b@y.test",
       "acme.test"},
      {"ann@acme.test, bob@other.test", "undisclosed-recipients:;", "ann@acme.test,bob@other.test",
       "undisclosed-recipients:;", "acme.test"},
  };
  for (const auto& c : cases) {
    const std::string message =
        std::string("From: ") + c.from + "\r\nTo: " + c.to + "\r\nSubject: s\r\n\r\nbody\r\n";
    const TDocumentRow row = BuildDocumentRow(message, "", "f");
    EXPECT_EQ(row.from, c.rowFrom) << c.from;
    EXPECT_EQ(row.to, c.rowTo) << c.to;
    EXPECT_EQ(row.fromdomain, c.fromDomain) << c.from;
    EXPECT_EQ(row.replyto, c.rowFrom) << c.from;
  }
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

TEST(MailAddress, RandomListsAreReadAsPythonReadsThem) {
  std::mt19937 random(5322);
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
  for (int i = 0; i < 300; ++i) {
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
  const std::vector<std::string> expected = testing::RunPythonOracle(kAddressOracle, headers);
  ASSERT_EQ(expected.size(), headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    std::vector<TMailboxAddress> ours;
    for (TMailboxAddress& e : ParseAddressList(headers[i]))
      if (!e.address.empty()) ours.push_back(std::move(e));
    EXPECT_EQ(Entries(ours), expected[i]) << headers[i];
  }
}

}  // namespace
}  // namespace tovenmarsh::mail
