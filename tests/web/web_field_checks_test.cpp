// The checks of names and numbers typed into the administration forms: tables of good and bad
// domain names, local parts and numbers, each bad one with the message that names its field.
#include <string>

#include <gtest/gtest.h>

#include "web/app/web_field_checks.h"

namespace tovenmarsh::web {
namespace {

// Each row pairs a name with whether it is a domain name. The rows cover the 63-character label
// limit (63 "a" pass, 64 fail), empty labels at either end or in the middle, hyphens at a label's
// edge, and characters other than letters, digits and hyphens. One of those is an embedded NUL,
// which stays in the string because its length of 12 is given.
TEST(FieldChecks, DomainNamesAreLabelsOfLettersDigitsAndHyphens) {
  const struct {
    std::string name;
    bool good;
  } cases[] = {
      {"example.com", true},
      {"a", true},
      {"mail-1.Example.TEST", true},
      {"xn--bcher-kva.example", true},
      {"123.example", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {"not a domain!!", false},
      {"", false},
      {".example.com", false},
      {"example.com.", false},
      {"example..com", false},
      {"-example.com", false},
      {"example-.com", false},
      {"exa_mple.com", false},
      {"ex\xe9mple.com", false},
      {std::string("exa\0mple.com", 12), false},
      {"example.com;x", false},
      // 253 characters at most: four labels of 63 and one of 1 make 257.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd') + ".e",
       false},
  };
  // The predicate and the check that makes the message must agree on every row: an empty message
  // means good. For a bad name only the start of the message is fixed, because rfind at position 0
  // matches only at the front; the field's label appears in double quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(IsDomainName(c.name), c.good) << c.name;
    const std::string message = CheckDomainName("Name", c.name);
    EXPECT_EQ(message.empty(), c.good) << c.name;
    if (!c.good) {
      EXPECT_EQ(message.rfind("\"Name\" must be a domain name", 0), 0u) << message;
    }
  }
}

// Local parts pass up to 64 characters made of letters, digits and the listed specials, split by
// single dots. Leading, trailing or doubled dots, "@", quotes, ";", ",", angle brackets, spaces,
// CR LF and non-ASCII bytes each fail.
TEST(FieldChecks, LocalPartsAreDotAtoms) {
  const struct {
    std::string name;
    bool good;
  } cases[] = {
      {"ann", true},
      {"first.last", true},
      {"o'neil", true},
      {"a+tag", true},
      {"!#$%&'*+-/=?^_`{|}~", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"bad name with spaces", false},
      {"bad name with spaces@x", false},
      {"", false},
      {".ann", false},
      {"ann.", false},
      {"a..b", false},
      {"ann@example.com", false},
      {"\"quoted\"", false},
      {"a;b", false},
      {"a,b", false},
      {"<ann>", false},
      {"ann\r\nRCPT", false},
      {"b\xfcrger", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalPart(c.name), c.good) << c.name;
    const std::string message = CheckLocalPart("Forward User", c.name);
    EXPECT_EQ(message.empty(), c.good) << c.name;
    if (!c.good) {
      EXPECT_EQ(message.rfind("\"Forward User\" must be what comes before the @", 0), 0u);
    }
  }
}

// Bounds are inclusive: 1 and 100 pass for 1..100. "+5", "5 ", "5.0" and "0x10" fail, leading
// zeros as in "007" pass, "-1" passes only where min allows it, and "9999999999" fails against max
// 2147483647.
TEST(FieldChecks, WholeNumbersInTheirRange) {
  const struct {
    const char* text;
    int min, max;
    bool good;
  } cases[] = {
      {"5", 1, 100, true},     {"1", 1, 100, true},      {"100", 1, 100, true},
      {"0", 1, 100, false},    {"101", 1, 100, false},   {"many", 1, 100, false},
      {"ten", 1, 99, false},   {"", 1, 100, false},      {"5 ", 1, 100, false},
      {"+5", 1, 100, false},   {"5.0", 1, 100, false},   {"0x10", 0, 100, false},
      {"-1", 0, 100, false},   {"-1", -5, 5, true},      {"0", 0, 10000, true},
      {"9999999999", 0, 2147483647, false},             {"007", 1, 10, true},
  };
  for (const auto& c : cases) {
    const std::string message = CheckWholeNumber("Relay retries", c.text, c.min, c.max);
    EXPECT_EQ(message.empty(), c.good) << c.text;
    if (!c.good) {
      // Every failure gets the one sentence naming the field and the range, so "0", "many" and ""
      // all give "... from 1 to 100.".
      EXPECT_EQ(message, "Enter \"Relay retries\" as a whole number from " + std::to_string(c.min) +
                             " to " + std::to_string(c.max) + ".");
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::web
