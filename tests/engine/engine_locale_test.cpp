// Locale comparisons of the engine: language 0 is exact and compares full lengths without
// touching its inputs; languages compare under the collation; collation maps are cached;
// format settings switch per thread and come back after a failure; the language list.
#include "engine/base/engine_locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/start/engine_library.h"
#include "engine/base/languages.h"

namespace tovenmarsh::engine {
namespace {

// One row of the comparison table: language and sort order select the rule, A is compared with B,
// and Expected is the sign of the result (-1, 0 or 1).
struct StrCase {
  uint16_t Language, Sort;
  const char* A;
  bool CaseInsensitive;
  const char* B;
  int Expected;
};

// Language 0 puts "a" after "B", as their byte values do (0x61 against 0x42), while 1033 orders
// them alphabetically and gives -1; sort order 1 changes the result only for languages that offer
// it, so 1036 with sort 1 still gives 1.
TEST(EngineLocale, CompareStrCases) {
  const StrCase cases[] = {
      {0, 0, "a", false, "B", 1},
      {0, 0, "abc", true, "ABC", 0},
      {0, 0, "abc", false, "abcd", -1},
      {0, 0, "\xE4", true, "\xC4", 0},        // the frozen table folds accented letters
      {0, 0, "\xDF", true, "SS", 1},           // sharp s has no capital
      {1033, 0, "a", false, "B", -1},
      {1033, 0, "a", false, "A", -1},          // lower before upper
      {1033, 0, "a", true, "A", 0},
      {1033, 0, "caf\xE9", false, "cafe", 0},  // accents ignored
      {1033, 0, "Stra\xDF" "e", true, "STRASSE", 0},
      {1031, 0, "M\xFCller", true, "Muller", 0},
      {1031, 0, "M\xFCller", true, "Mueller", 1},
      {1031, 1, "M\xFCller", true, "Mueller", 0},  // phone book: u umlaut is ue
      {1031, 1, "M\xFCller", true, "Muller", -1},
      {2055, 1, "\xC4rger", true, "Aerger", 0},
      {1036, 1, "\xC4rger", true, "Aerger", 1},    // sort 1 is German only
      {1033, 0, "-", false, "0", -1},               // symbols, digits, letters
      {1033, 0, "9", false, "a", -1},
      {1033, 0, "\xC6" "ble", true, "AEBLE", 0},
  };
  // The message names language, sort order and both texts so a failing row can be found among the
  // cases.
  for (const StrCase& c : cases)
    EXPECT_EQ(LocaleCompareStr(c.Language, c.Sort, c.A, c.CaseInsensitive, 0, c.B), c.Expected)
        << c.Language << "/" << c.Sort << " '" << c.A << "' vs '" << c.B << "'";
}

TEST(EngineLocale, FullLengthsAndInputsUntouched) {
  // Two memos that differ only beyond 256 characters are not equal.
  std::string a(256, 'x'), b(512, 'x');
  // With length 0 both strings are compared whole: 256 x's against 512 x's gives -1 because the
  // shorter runs out first, and swapping them gives 1.
  EXPECT_EQ(LocaleCompareStr(0, 0, a, false, 0, b), -1);
  EXPECT_EQ(LocaleCompareStr(0, 0, b, true, 0, a), 1);
  // Case folding must work on its own copy: the string compared case-insensitively here has to
  // keep its original bytes afterwards.
  std::string lower = "abc\xE4";
  const std::string before = lower;
  EXPECT_EQ(LocaleCompareStr(0, 0, lower, true, 0, "ABC\xC4"), 0);
  EXPECT_EQ(lower, before);
  // A length compares only that many characters (past the end counts as 0).
  EXPECT_EQ(LocaleCompareStr(0, 0, "abcX", false, 3, "abcY"), 0);
  // With length 3, "ab" supplies only two characters; the missing third counts as 0 and sorts
  // below 'c', so the result is -1.
  EXPECT_EQ(LocaleCompareStr(0, 0, "ab", false, 3, "abc"), -1);
  // Under 1033 case still decides when not folded: lower case sorts first, so "abc" is below
  // "ABC"; folding case gives 0.
  EXPECT_EQ(LocaleCompareStr(1033, 0, "abcX", false, 3, "ABCY"), -1);
  EXPECT_EQ(LocaleCompareStr(1033, 0, "abcX", true, 3, "ABCY"), 0);
}

// The flag reverses the order: the second bytes 2 and 3 decide, giving -1 without it and 1 with
// it. Length 1 looks only at the equal first bytes, a null first key compares as greater, and
// length 0 on the same key gives 0.
TEST(EngineLocale, CompareKeyBytes) {
  const uint8_t a[] = {1, 2, 0xFF}, b[] = {1, 3, 0};
  EXPECT_EQ(CompareKeyBytes(a, b, 3, false), -1);
  EXPECT_EQ(CompareKeyBytes(a, b, 3, true), 1);
  EXPECT_EQ(CompareKeyBytes(a, b, 1, false), 0);
  EXPECT_EQ(CompareKeyBytes(nullptr, b, 3, false), 1);
  EXPECT_EQ(CompareKeyBytes(a, a, 0, false), 0);
}

TEST(EngineLocale, CharMapsAreCached) {
  // Char maps need the engine library initialized; the test finalizes it again at its end.
  InitializeEngineLibrary();
  TCharMap identity, german;
  GetCharMap(0, 0, identity);
  // Language 0 maps each byte to itself.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[static_cast<size_t>(i)], i);
  TLanguageCharMapsList cache;
  bool built = false;
  // The out-parameter built reports whether the map was computed; the second request for the same
  // language and sort order comes from the cache, equals the first and leaves one entry.
  cache.GetCharMap(1031, 0, german, &built);
  EXPECT_TRUE(built);
  TCharMap again;
  cache.GetCharMap(1031, 0, again, &built);
  EXPECT_FALSE(built);
  EXPECT_EQ(again, german);
  EXPECT_EQ(cache.Count(), 1);
  // The map lists every byte once, in the locale's character order.
  std::vector<bool> seen(256, false);
  // Every one of the 256 byte values must appear, so the map is a permutation.
  for (uint8_t c : german) seen[c] = true;
  for (bool s : seen) EXPECT_TRUE(s);
  // Adjacent entries never compare greater under the locale, which makes the map a sort order for
  // single bytes.
  for (size_t i = 1; i < 256; ++i)
    EXPECT_LE(LocaleCompareChar(1031, 0, static_cast<char>(german[i - 1]), static_cast<char>(german[i])), 0);
  FinalizeEngineLibrary();
}

TEST(EngineLocale, SettingsComeBackAfterAFailure) {
  // A snapshot taken before the switch, so the comparison after the throw can show the settings
  // came back.
  TLanguageSettings before;
  SaveLanguageSettings(before);
  // The callback runs under 1031's format settings, sees a comma decimal separator and a day-first
  // date format, then throws; the exception must still leave WithTableLocale.
  EXPECT_THROW(WithTableLocale(1031, 0,
                               [] {
                                 TLanguageSettings now;
                                 SaveLanguageSettings(now);
                                 EXPECT_EQ(now.DecimalSeparator, ',');
                                 EXPECT_EQ(now.ShortDateFormat, "dd.MM.yyyy");
                                 throw std::runtime_error("conversion failed");
                                 return 0;
                               }),
               std::runtime_error);
  TLanguageSettings after;
  SaveLanguageSettings(after);
  // Equal to the snapshot, so the switch is undone on the failure path as well.
  EXPECT_EQ(after, before);
  TLanguageSettings neutral;
  // Language 0 gives the neutral settings: year-first dates with '-' and no currency symbol.
  LoadLanguageSettings(0, 0, neutral);
  EXPECT_EQ(neutral.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(neutral.DateSeparator, '-');
  EXPECT_EQ(neutral.CurrencyString, "");
  TLanguageSettings us;
  LoadLanguageSettings(1033, 0, us);
  EXPECT_EQ(us.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(us.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(us.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(us.CurrencyString, "$");
  TLanguageSettings other;
  LoadLanguageSettings(1078, 0, other);  // a language without data of its own: the defaults
  // The fallback matches 1033's date format.
  EXPECT_EQ(other.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(other.DateSeparator, '/');
  // Without a copy: the same settings, the neutral ones shared, others loaded into the room.
  for (const uint16_t language : {uint16_t{0}, uint16_t{1031}, uint16_t{1033}, uint16_t{1078}}) {
    // Any failure in this iteration is tagged with the language.
    SCOPED_TRACE(language);
    TLanguageSettings loaded;
    LoadLanguageSettings(language, 0, loaded);
    std::optional<TLanguageSettings> room;
    const TLanguageSettings& got = LanguageSettingsFor(language, 0, room);
    EXPECT_EQ(got, loaded);
    EXPECT_EQ(room.has_value(), language != 0);
    if (language == 0) {
      // For language 0 the reference is the platform's shared neutral object itself.
      EXPECT_EQ(&got, &platform::NeutralFormatSettings());
    }
  }
}

TEST(EngineLocale, LocaleIds) {
  // 1031 is 0x407: sublanguage 1 shifted left by 10 (0x400) plus primary 7.
  EXPECT_EQ(MakeLanguageId(7, 1), 1031);
  // From 0x109 only the low 8 bits, 9, survive, giving 0x409 = 1033.
  EXPECT_EQ(MakeLanguageId(0x109, 1), 1033);  // primary kept to 8 bits
  // The sort order goes above bit 16: 0x10000 plus 0x407 is 0x10407.
  EXPECT_EQ(MakeLocaleId(1031, 1), 0x10407u);
}

TEST(Languages, ListAndLookups) {
  // 99 entries, ANSI Standard first with id 0.
  EXPECT_EQ(LanguageCount(), 99);
  EXPECT_STREQ(LanguageAt(0).Name, "ANSI Standard");
  EXPECT_EQ(LanguageAt(0).Id, 0);
  EXPECT_STREQ(LanguageAt(98).Name, "Vietnamese");
  EXPECT_STREQ(LanguageAt(48).Name, "German (Standard)");
  EXPECT_STREQ(LanguageAt(52).Name, "German (Liechtenstein)");
  struct Case {
    const char* Name;
    uint16_t Id;
  } cases[] = {{"english (usa)", 1033},     {"English (UK)", 2057},
               {"German (Standard)", 1031}, {"GERMAN (SWISS)", 2055},
               {"Portuguese (Standard)", 2070}, {"Portuguese (Brazilian)", 1046},
               {"Serbian (Cyrillic)", 3098}, {"Spanish (Puerto Rico)", 20490},
               {"Ukranian", 1058},           {"ANSI Standard", 0},
               {"Klingon", 0}};
  // Name lookup ignores case; an unknown name returns 0 like ANSI Standard, so only LanguageExists
  // tells a missing name apart.
  for (const Case& c : cases) EXPECT_EQ(LanguageIdOfName(c.Name), c.Id) << c.Name;
  EXPECT_TRUE(LanguageExists("afrikaans"));
  EXPECT_FALSE(LanguageExists("Klingon"));
  // Identifiers are unique, so positions and ids map one to one.
  for (int i = 0; i < LanguageCount(); ++i) EXPECT_EQ(LanguagePositionOfId(LanguageAt(i).Id), i);
}

TEST(Languages, SortOrders) {
  // The list starts with "stale" to show that SortOrdersOfLanguage replaces its contents instead
  // of appending.
  std::vector<std::string> list{"stale"};
  SortOrdersOfLanguage(LanguagePositionOfId(LanguageIdOfName("German (Swiss)")), list);
  EXPECT_EQ(list, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
  SortOrdersOfLanguage(LanguagePositionOfId(LanguageIdOfName("French (Swiss)")), list);
  EXPECT_EQ(list, (std::vector<std::string>{"Default Order"}));
  // Exactly five languages, all at positions 48 to 52, offer a second sort order.
  int germans = 0;
  for (int i = 0; i < LanguageCount(); ++i) {
    SortOrdersOfLanguage(i, list);
    if (list.size() == 2) {
      ++germans;
      EXPECT_GE(i, 48);
      EXPECT_LE(i, 52);
    }
  }
  EXPECT_EQ(germans, 5);
  // Sort order names match without regard to case; an order a language does not offer yields 0,
  // the default, while SortOrderExists reports it as absent.
  EXPECT_EQ(SortOrderIdOfName(1031, "German Phone Book Order"), 1);
  EXPECT_EQ(SortOrderIdOfName(1031, "default order"), 0);
  EXPECT_EQ(SortOrderIdOfName(1036, "German Phone Book Order"), 0);
  EXPECT_TRUE(SortOrderExists(5127, "german phone book order"));
  EXPECT_FALSE(SortOrderExists(1036, "German Phone Book Order"));
  EXPECT_TRUE(SortOrderExists(1036, "Default Order"));
}

}  // namespace
}  // namespace tovenmarsh::engine
