// Number, date and currency texts under explicit format settings, and our own table of locale
// format data (in place of the system's locale information).
#include "platform/format_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/collation.h"
#include "platform/exception.h"
#include "platform/win1252.h"

namespace tovenmarsh::platform {
namespace {

thread_local const TFormatSettings* tSettings = nullptr;  // nullptr: the neutral settings

// The object SetThreadFormatSettings fills, one per thread that calls it, kept for the
// thread's life. Made on first use: in the static thread storage, which every thread's start
// clears, it cost each of the process's threads a page.
thread_local std::unique_ptr<TFormatSettings> tOwn;

// Creates the object on the first call from this thread and returns the same object afterwards, so
// an address of it kept in tSettings stays valid for the thread's life.
TFormatSettings& ThreadOwn() {
  if (!tOwn) tOwn = std::make_unique<TFormatSettings>();
  return *tOwn;
}

// The nullptr test matters before ThreadOwn first runs: tOwn.get() is then nullptr too, and a
// nullptr previous pointer would otherwise count as the thread's own object.
bool IsThreadOwn(const TFormatSettings* settings) { return settings != nullptr && settings == tOwn.get(); }

// A function-local static, built once on first use and shared by every thread; a
// default-constructed TFormatSettings is what the code treats as neutral.
const TFormatSettings& Neutral() {
  static const TFormatSettings settings;
  return settings;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed; other whitespace such as line breaks stays and makes the
// parsers below fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Case-insensitive match, under Win1252Upper, of word at text[pos]; needs pos <= text.size(). An
// empty word never matches, so an empty AM or PM string in the settings is passed over instead of
// matching everywhere.
bool SameTextPrefix(std::string_view text, size_t pos, std::string_view word) {
  if (word.empty() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Win1252Upper(text[pos + i]) != Win1252Upper(word[i])) return false;
  return true;
}

// --- locale data ------------------------------------------------------------------------------

struct LocaleData {
  uint16_t Primary;      // primary language
  uint16_t Sublanguage;  // 0: every sublanguage without its own entry
  const char* Currency;
  // Copied unchanged into the settings' CurrencyFormat and NegCurrFormat; CurrencyToText and the
  // currency parser here read neither, nor the thousand separator.
  uint8_t CurrencyFormat;
  uint8_t NegCurrFormat;
  char Thousand;
  char Decimal;
  char DateSep;
  const char* ShortDate;
  const char* LongDate;
  // TwelveHour adds " AMPM" to both time formats and HourLeadingZero writes the hour as "hh"
  // instead of "h"; see GetLocaleFormatSettings.
  bool TwelveHour;
  bool HourLeadingZero;
};

// Best-effort format data for the languages people are likely to use; the rest take the US
// defaults. \x80 is the euro sign, \xA3 the pound sign, \xA0 a no-break space in Windows-1252.
constexpr LocaleData kLocaleData[] = {
    {9, 1, "$", 0, 0, ',', '.', '/', "M/d/yyyy", "dddd, MMMM dd, yyyy", true, false},
    {9, 2, "\xA3", 0, 1, ',', '.', '/', "dd/MM/yyyy", "dd MMMM yyyy", false, true},
    {9, 3, "$", 0, 1, ',', '.', '/', "d/MM/yyyy", "dddd, d MMMM yyyy", true, false},
    {9, 4, "$", 0, 1, ',', '.', '/', "dd/MM/yyyy", "MMMM d, yyyy", true, false},
    {9, 0, "$", 0, 0, ',', '.', '/', "M/d/yyyy", "dddd, MMMM dd, yyyy", true, false},
    {7, 2, "SFr.", 2, 2, '\'', '.', '.', "dd.MM.yyyy", "dddd, d. MMMM yyyy", false, true},
    {7, 0, "\x80", 3, 8, '.', ',', '.', "dd.MM.yyyy", "dddd, d. MMMM yyyy", false, true},
    {12, 4, "SFr.", 2, 2, '\'', '.', '.', "dd.MM.yyyy", "dddd, d. MMMM yyyy", false, true},
    {12, 3, "$", 3, 15, '\xA0', ',', '-', "yyyy-MM-dd", "d MMMM, yyyy", false, true},
    {12, 0, "\x80", 3, 8, '\xA0', ',', '/', "dd/MM/yyyy", "dddd d MMMM yyyy", false, true},
    {19, 2, "\x80", 3, 8, '.', ',', '/', "d/MM/yyyy", "dddd d MMMM yyyy", false, false},
    {19, 0, "\x80", 2, 12, '.', ',', '-', "d-M-yyyy", "dddd d MMMM yyyy", false, false},
    {16, 0, "\x80", 2, 9, '.', ',', '/', "dd/MM/yyyy", "dddd d MMMM yyyy", false, false},
    {10, 0, "\x80", 3, 8, '.', ',', '/', "dd/MM/yyyy", "dddd, dd' de 'MMMM' de 'yyyy", false, false},
    {22, 1, "R$", 2, 9, '.', ',', '/', "dd/MM/yyyy", "dddd, d' de 'MMMM' de 'yyyy", false, true},
    {22, 0, "\x80", 3, 8, '.', ',', '-', "dd-MM-yyyy", "dddd, d' de 'MMMM' de 'yyyy", false, true},
    {6, 0, "kr", 2, 12, '.', ',', '-', "dd-MM-yyyy", "d. MMMM yyyy", false, true},
    {11, 0, "\x80", 3, 8, '\xA0', ',', '.', "d.M.yyyy", "d. MMMM'ta 'yyyy", false, false},
    {20, 0, "kr", 2, 12, '\xA0', ',', '.', "dd.MM.yyyy", "d. MMMM yyyy", false, true},
    {29, 0, "kr", 3, 8, '.', ',', '-', "yyyy-MM-dd", "'den 'd MMMM yyyy", false, true},
    {21, 0, "z\xB3", 3, 8, '\xA0', ',', '-', "yyyy-MM-dd", "d MMMM yyyy", false, true},
    {5, 0, "K\x9F", 3, 8, '\xA0', ',', '.', "d.M.yyyy", "d. MMMM yyyy", false, false},
    {14, 0, "Ft", 3, 8, '\xA0', ',', '.', "yyyy.MM.dd.", "yyyy. MMMM d.", false, false},
    {25, 0, "\x80", 3, 8, '\xA0', ',', '.', "dd.MM.yyyy", "d MMMM yyyy", false, false},
};

// Assigned by GetLocaleFormatSettings only when the primary language is 7; other locales keep the
// name arrays of a default TFormatSettings.
const std::array<std::string, 12> kGermanLongMonths{"Januar", "Februar", "M\xE4rz",    "April",
                                                    "Mai",    "Juni",    "Juli",       "August",
                                                    "September", "Oktober", "November", "Dezember"};
const std::array<std::string, 12> kGermanShortMonths{"Jan", "Feb", "M\xE4r", "Apr", "Mai", "Jun",
                                                     "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
const std::array<std::string, 7> kGermanLongDays{"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                                 "Donnerstag", "Freitag", "Samstag"};
const std::array<std::string, 7> kGermanShortDays{"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};

// --- numbers -------------------------------------------------------------------------------------

// Parses [sign] digits [sep digits] [E [sign] digits] into a C-form text for from_chars.
bool NormaliseFloat(std::string_view text, char decimalSeparator, std::string& out) {
  text = Trim(text);
  out.clear();
  size_t i = 0;
  // A '-' is kept and a '+' dropped, since from_chars accepts no leading '+'.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') out += '-';
    ++i;
  }
  // digits counts mantissa digits on both sides of the separator, so "5", ".5" and "5." pass while
  // a lone sign or separator fails below.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') out += text[i++], ++digits;
  // Only the settings' decimal separator is taken, turned into '.' for from_chars; thousand
  // separators are not accepted. With ',' as separator, "-1,5E3" becomes "-1.5e3".
  if (i < text.size() && text[i] == decimalSeparator) {
    out += '.';
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') out += text[i++], ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    out += 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out += text[i++];
    size_t expDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') out += text[i++], ++expDigits;
    // An exponent mark needs at least one digit, so "1E" and "1E+" fail; any text left after that
    // fails the final check.
    if (expDigits == 0) return false;
  }
  return i == text.size();
}

// Works on its own copy of s; FloatToText's output holds '.' only as its decimal point.
std::string ReplaceDecimalPoint(std::string s, char decimalSeparator) {
  for (char& c : s)
    if (c == '.') c = decimalSeparator;
  return s;
}

// --- dates ---------------------------------------------------------------------------------------

enum class DateOrder { MDY, DMY, YMD };

// The first D, M or Y letter (any case) of the short date format decides: "dd.MM.yyyy" gives DMY,
// "yyyy-MM-dd" YMD, "M/d/yyyy" MDY; a format with none of them counts as MDY.
DateOrder OrderOf(std::string_view format) {
  for (char c : format) {
    char u = Win1252Upper(c);
    if (u == 'D') return DateOrder::DMY;
    if (u == 'M') return DateOrder::MDY;
    if (u == 'Y') return DateOrder::YMD;
  }
  return DateOrder::MDY;
}

// Reads at most 9 digits, so value stays below 1,000,000,000 and fits an int; a tenth digit stays
// at pos, where the callers' separator checks stop. With no digit at pos it returns false.
bool ScanNumber(std::string_view s, size_t& pos, int& value, int& digits) {
  value = 0;
  digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) {
    value = value * 10 + (s[pos++] - '0');
    ++digits;
  }
  return digits > 0;
}

void SkipBlanks(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
}

// The current year from Now(), for dates given without a year and for the two-digit year window.
int CurrentYear() {
  int y = 0, m = 0, d = 0;
  DecodeDate(Now(), y, m, d);
  return y;
}

// A date at pos; pos moves past it.
bool ScanDate(std::string_view s, size_t& pos, TDateTime& value, const TFormatSettings& fs) {
  SkipBlanks(s, pos);
  int n[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int count = 0;
  // Up to three numbers joined by the settings' DateSeparator; reading stops at the first number
  // not followed by one, so "5/6 10:00" yields two numbers with pos at the blank.
  while (count < 3) {
    if (!ScanNumber(s, pos, n[count], digits[count])) return false;
    ++count;
    if (pos < s.size() && s[pos] == fs.DateSeparator && count < 3) {
      ++pos;
      continue;
    }
    break;
  }
  // A trailing separator (as in "yyyy.MM.dd.") is allowed.
  if (pos < s.size() && s[pos] == fs.DateSeparator) ++pos;
  // A single number is no date.
  if (count < 2) return false;
  int year, month, day, yearDigits = 4;
  DateOrder order = OrderOf(fs.ShortDateFormat);
  // With two numbers the year is the current one; only a DMY format puts the day first, so a YMD
  // format reads them as month, then day.
  if (count == 2) {
    year = CurrentYear();
    if (order == DateOrder::DMY) {
      day = n[0];
      month = n[1];
    } else {
      month = n[0];
      day = n[1];
    }
  } else {
    switch (order) {
      case DateOrder::MDY: month = n[0], day = n[1], year = n[2], yearDigits = digits[2]; break;
      case DateOrder::DMY: day = n[0], month = n[1], year = n[2], yearDigits = digits[2]; break;
      // yearDigits counts the digits written for the year, so "0095" stays year 95 while "95" goes
      // through the window below.
      default: year = n[0], month = n[1], day = n[2], yearDigits = digits[0]; break;
    }
    if (yearDigits <= 2) {
      // The century that puts the year within 50 years of this one.
      int start = CurrentYear() - 50;
      // With a current year of 2040, start is 1990 and the base 1900: "95" gives 1995, which
      // stands; "10" gives 1910, below 1990, and becomes 2010. Years land in start through start +
      // 99.
      int candidate = start / 100 * 100 + year;
      if (candidate < start) candidate += 100;
      year = candidate;
    }
  }
  // Month and day ranges are left to TryEncodeDate, which fails for a day such as 31 February.
  return TryEncodeDate(year, month, day, value);
}

// AM or PM at pos: 0 none, 1 AM, 2 PM.
int ScanAmPm(std::string_view s, size_t& pos, const TFormatSettings& fs) {
  SkipBlanks(s, pos);
  // The settings' strings are tried before the literal "AM" and "PM", so both spellings are
  // accepted whatever the locale.
  const std::string_view am[] = {fs.TimeAMString, "AM"};
  const std::string_view pm[] = {fs.TimePMString, "PM"};
  for (std::string_view word : am)
    if (SameTextPrefix(s, pos, word)) return pos += word.size(), 1;
  for (std::string_view word : pm)
    if (SameTextPrefix(s, pos, word)) return pos += word.size(), 2;
  return 0;
}

bool ScanTime(std::string_view s, size_t& pos, TDateTime& value, const TFormatSettings& fs) {
  // The AM/PM mark may stand before the time ("PM 5:30") or after it; the second scan runs only
  // when none came first.
  int ampm = ScanAmPm(s, pos, fs);
  SkipBlanks(s, pos);
  int part[3] = {0, 0, 0};
  int digits = 0;
  int count = 0;
  int ms = 0;
  while (count < 3) {
    // Each hour, minute or second part takes one or two digits, so "123" fails. A single number
    // counts as the hour: "5 PM" reads as 17:00.
    if (!ScanNumber(s, pos, part[count], digits) || digits > 2) return false;
    ++count;
    if (pos < s.size() && s[pos] == fs.TimeSeparator && count < 3) {
      ++pos;
      continue;
    }
    break;
  }
  // Milliseconds only follow a full h:m:s, after the settings' DecimalSeparator; up to three
  // digits, padded on the right: ".5" gives 500, ".05" gives 50.
  if (count == 3 && pos < s.size() && s[pos] == fs.DecimalSeparator) {
    ++pos;
    int msDigits = 0;
    if (!ScanNumber(s, pos, ms, msDigits) || msDigits > 3) return false;
    while (msDigits++ < 3) ms *= 10;
  }
  if (ampm == 0) ampm = ScanAmPm(s, pos, fs);
  int hour = part[0];
  // With a 12-hour mark the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12, 5 PM becomes
  // 17.
  if (ampm != 0) {
    if (hour < 1 || hour > 12) return false;
    if (ampm == 1 && hour == 12) hour = 0;
    if (ampm == 2 && hour < 12) hour += 12;
  }
  if (hour > 23 || part[1] > 59 || part[2] > 59) return false;
  // A time is a fraction of a day: 18:30:00 gives 66,600,000 ms / 86,400,000 = 0.770833...; the
  // largest accepted, 23:59:59.999, stays below 1.
  value = static_cast<double>(((hour * 60 + part[1]) * 60 + part[2]) * 1000 + ms) / 86400000.0;
  return true;
}

// Day numbers beyond this magnitude (some 270 million years) have no date the calendar
// arithmetic can compute without overflowing; NaN and infinities have none at all.
constexpr double kMaxDayMagnitude = 1e11;

// Called before decoding by FormatDateTime and DateTimeToText, so a value with no calendar date
// raises EConvertError instead of reaching DecodeDate; the message shows the value under neutral
// settings.
void CheckCalendarDate(TDateTime value) {
  if (!std::isfinite(value) || std::fabs(value) > kMaxDayMagnitude)
    throw EConvertError("'" + FloatToText(value, Neutral()) + "' is not a valid date and time");
}

// At least two digits with a leading zero: 5 gives "05", 12 gives "12".
std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

const TFormatSettings& NeutralFormatSettings() { return Neutral(); }

// Returns false and leaves fs untouched when the locale is not valid; language 0 yields the
// neutral settings.
bool GetLocaleFormatSettings(uint32_t lcid, TFormatSettings& fs) {
  if (!IsValidLocale(lcid)) return false;
  uint16_t language = LanguageOfLcid(lcid);
  if (language == 0) {
    fs = Neutral();
    return true;
  }
  // The low 10 bits are the primary language and the bits above the sublanguage: 0x0C07 gives
  // primary 7 and sublanguage 3.
  uint16_t primary = language & 0x3FF;
  uint16_t sub = language >> 10;
  // The defaults of a locale without data of its own.
  LocaleData data{0, 0, "$", 0, 0, ',', '.', '/', "M/d/yyyy", "dddd, MMMM dd, yyyy", true, false};
  // The first row with the same primary and either the exact sublanguage or 0 wins, so a primary's
  // specific rows must stand before its 0 row: primary 7 with sublanguage 3 passes the 7/2 row and
  // takes the 7/0 row.
  for (const LocaleData& entry : kLocaleData) {
    if (entry.Primary == primary && (entry.Sublanguage == sub || entry.Sublanguage == 0)) {
      data = entry;
      break;
    }
  }
  // Starting from a default object, every field not set below, and the name arrays unless the
  // primary is 7, keeps the defaults of TFormatSettings.
  fs = TFormatSettings();
  fs.CurrencyString = data.Currency;
  fs.CurrencyFormat = data.CurrencyFormat;
  fs.NegCurrFormat = data.NegCurrFormat;
  fs.ThousandSeparator = data.Thousand;
  fs.DecimalSeparator = data.Decimal;
  fs.CurrencyDecimals = 2;
  fs.DateSeparator = data.DateSep;
  fs.ShortDateFormat = data.ShortDate;
  fs.LongDateFormat = data.LongDate;
  fs.TimeSeparator = ':';
  fs.TimeAMString = "AM";
  fs.TimePMString = "PM";
  // A TwelveHour row without leading zero gives "h:mm AMPM" and "h:mm:ss AMPM"; a 24-hour row with
  // leading zero gives "hh:mm" and "hh:mm:ss".
  std::string hour = data.HourLeadingZero ? "hh" : "h";
  std::string suffix = data.TwelveHour ? " AMPM" : "";
  fs.ShortTimeFormat = hour + ":mm" + suffix;
  fs.LongTimeFormat = hour + ":mm:ss" + suffix;
  if (primary == 7) {
    fs.LongMonthNames = kGermanLongMonths;
    fs.ShortMonthNames = kGermanShortMonths;
    fs.LongDayNames = kGermanLongDays;
    fs.ShortDayNames = kGermanShortDays;
  }
  return true;
}

// The settings the overloads without a TFormatSettings argument use.
const TFormatSettings& ThreadFormatSettings() { return tSettings != nullptr ? *tSettings : Neutral(); }

// Copies the value into the thread's own object, so the caller's object may go away at once; the
// thread points there until a scope or loan takes over.
void SetThreadFormatSettings(const TFormatSettings& settings) {
  TFormatSettings& own = ThreadOwn();
  own = settings;
  tSettings = &own;
}

// A scope points the thread at its own copy and back at what was current before, which is
// nullptr or an outer scope's copy (left alone by anything inside) unless it is the object that
// SetThreadFormatSettings fills: only then is that object's value saved, to be put back.
TThreadFormatScope::TThreadFormatScope(const TFormatSettings& settings) : previous_(tSettings), current_(settings) {
  // When the thread pointed at its own object, its value is saved: a SetThreadFormatSettings
  // inside the scope overwrites that object, and the destructor puts the old value back.
  if (IsThreadOwn(previous_)) savedOwn_ = *previous_;
  tSettings = &current_;
}

TThreadFormatScope::~TThreadFormatScope() {
  if (savedOwn_) ThreadOwn() = *savedOwn_;
  tSettings = previous_;
}

// Unlike TThreadFormatScope no copy is made: the thread points at the caller's object, which must
// outlive the loan and whose later changes are seen.
TThreadFormatLoan::TThreadFormatLoan(const TFormatSettings& settings) : previous_(tSettings) {
  if (IsThreadOwn(previous_)) savedOwn_ = *previous_;
  tSettings = &settings;
}

TThreadFormatLoan::~TThreadFormatLoan() {
  if (savedOwn_) ThreadOwn() = *savedOwn_;
  tSettings = previous_;
}

// Accepts an optional sign, then decimal digits, or hex digits after "$" or "0x"/"0X": "-$FF"
// gives -255. Only leading and trailing blanks are allowed.
bool TryTextToInt64(std::string_view text, int64_t& value) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  // Parsed as unsigned after the sign was removed, so a second sign fails here: from_chars takes
  // neither '-' nor '+' for an unsigned value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (negative) {
    // A negative magnitude may reach 2^63: "-9223372036854775808" becomes INT64_MIN through
    // unsigned negation, with no signed overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Same text rules as TryTextToInt64, then a range check, so "$80000000" (2147483648) fails.
bool TryTextToInt32(std::string_view text, int32_t& value) {
  int64_t wide = 0;
  if (!TryTextToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

// The text must pass NormaliseFloat; from_chars then fails on values beyond the range of double,
// and the result must also be finite.
bool TryTextToFloat(std::string_view text, double& value, const TFormatSettings& fs) {
  std::string normal;
  if (!NormaliseFloat(text, fs.DecimalSeparator, normal)) return false;
  double parsed = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), parsed);
  if (ec != std::errc() || end != normal.data() + normal.size() || !std::isfinite(parsed))
    return false;
  value = parsed;
  return true;
}

bool TryTextToFloat(std::string_view text, double& value) {
  return TryTextToFloat(text, value, ThreadFormatSettings());
}

// At most 15 significant digits, without thousand separators; a decimal exponent from -5 through
// 14 gives fixed form, any other mantissa, "E" and exponent.
std::string FloatToText(double value, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", value);  // 15 significant digits
  const char* e = std::strchr(buf, 'e');
  int exponent = std::atoi(e + 1);
  std::string out;
  if (exponent >= -5 && exponent < 15) {
    // 14 - exponent decimals keep 15 significant digits: 1234.5 has exponent 3, prints with 11
    // decimals as "1234.50000000000" and trims to "1234.5".
    int decimals = 14 - exponent;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    out = buf;
    // With exponent 14 no decimals and no '.' are printed; the check keeps the zeros of an integer
    // such as 100000000000000.
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
  } else {
    std::string mantissa(buf, static_cast<size_t>(e - buf));
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
    // 1e20 trims its mantissa "1.00000000000000" to "1", giving "1E20"; 1.5e-7 gives "1.5E-7".
    out = mantissa + "E" + std::to_string(exponent);
  }
  // Done last, so the '.' of either form becomes the settings' decimal separator.
  return ReplaceDecimalPoint(out, fs.DecimalSeparator);
}

std::string FloatToText(double value) { return FloatToText(value, ThreadFormatSettings()); }

// The result is a fixed-point amount in units of 1/10000: "12.5" gives 125000.
bool TryTextToCurrency(std::string_view text, int64_t& currency, const TFormatSettings& fs) {
  text = Trim(text);
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Integer digits, then up to 4 decimals kept exactly and the 5th deciding the rounding.
  unsigned __int128 magnitude = 0;
  size_t digits = 0;
  // 128-bit arithmetic lets the four decimals and the rounding step be appended without overflow;
  // this check keeps the integer part within INT64_MAX.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i++] - '0');
    if (magnitude > static_cast<unsigned __int128>(INT64_MAX)) return false;
    ++digits;
  }
  int decimals = 0;
  bool roundUp = false;
  if (i < text.size() && text[i] == fs.DecimalSeparator) {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (decimals < 4) {
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        ++decimals;
      } else if (decimals == 4) {
        // Only the fifth decimal decides, rounding the magnitude up at 5 or more; later digits are
        // read past unused. "12.34567" gives 123456 + 1 = 123457.
        roundUp = text[i] >= '5';
        decimals = 5;
      }
      ++i;
      ++digits;
    }
  }
  if (digits == 0 || i != text.size()) return false;
  // Fewer than four decimals are scaled up: "1.5" gives 15, then 15000.
  for (int d = decimals < 4 ? decimals : 4; d < 4; ++d) magnitude *= 10;
  if (roundUp) magnitude += 1;
  // A negative amount may reach 2^63, which becomes INT64_MIN.
  unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  currency = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(magnitude))
                      : static_cast<int64_t>(magnitude);
  return true;
}

bool TryTextToCurrency(std::string_view text, int64_t& currency) {
  return TryTextToCurrency(text, currency, ThreadFormatSettings());
}

// At most four decimals, trailing zeros dropped, with the settings' decimal separator: -12345
// gives "-1.2345", 15000 "1.5", 20000 "2". No currency sign or thousand separator is added.
std::string CurrencyToText(int64_t currency, const TFormatSettings& fs) {
  // Negated in unsigned arithmetic, so INT64_MIN too has a magnitude.
  uint64_t magnitude = currency < 0 ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
  std::string out = currency < 0 ? "-" : "";
  out += std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(fraction));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += fs.DecimalSeparator;
    out += f;
  }
  return out;
}

std::string CurrencyToText(int64_t currency) { return CurrencyToText(currency, ThreadFormatSettings()); }

// Blanks before and after the date are allowed; anything else left over fails.
bool TryTextToDate(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  size_t pos = 0;
  TDateTime v = 0;
  if (!ScanDate(text, pos, v, fs)) return false;
  SkipBlanks(text, pos);
  if (pos != text.size()) return false;
  value = v;
  return true;
}

bool TryTextToTime(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  size_t pos = 0;
  TDateTime v = 0;
  if (!ScanTime(text, pos, v, fs)) return false;
  SkipBlanks(text, pos);
  if (pos != text.size()) return false;
  value = v;
  return true;
}

// A date may be followed by a time; when the text does not start with a date, the whole text is
// tried from its start as a time alone.
bool TryTextToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  size_t pos = 0;
  TDateTime date = 0;
  if (ScanDate(text, pos, date, fs)) {
    SkipBlanks(text, pos);
    if (pos == text.size()) {
      value = date;
      return true;
    }
    TDateTime time = 0;
    // Once a date was read, the rest must be a valid time; there is no fallback to time-only
    // parsing.
    if (!ScanTime(text, pos, time, fs)) return false;
    SkipBlanks(text, pos);
    if (pos != text.size()) return false;
    // For a negative day number the time fraction is subtracted, so its magnitude still carries
    // the time: day -1 with 0.25 gives -1.25.
    value = date < 0 ? date - time : date + time;
    return true;
  }
  return TryTextToTime(text, value, fs);
}

bool TryTextToDate(std::string_view text, TDateTime& value) {
  return TryTextToDate(text, value, ThreadFormatSettings());
}
bool TryTextToTime(std::string_view text, TDateTime& value) {
  return TryTextToTime(text, value, ThreadFormatSettings());
}
bool TryTextToDateTime(std::string_view text, TDateTime& value) {
  return TryTextToDateTime(text, value, ThreadFormatSettings());
}

// Walks the format left to right, matching letters case-insensitively in runs; quoted text and
// unknown characters are copied, and the compound tokens recurse with formats from the settings.
std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs) {
  CheckCalendarDate(value);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, ms);
  // Whether the hour clock is 12-hour: any am/pm token in the format.
  bool twelve = false;
  // Decided once for the whole format, so an h standing before the AMPM mark already prints in
  // 12-hour form.
  for (size_t i = 0; i < format.size(); ++i)
    if (SameTextPrefix(format, i, "AM/PM") || SameTextPrefix(format, i, "A/P") ||
        SameTextPrefix(format, i, "AMPM"))
      twelve = true;
  std::string out;
  bool lastWasHour = false;
  size_t i = 0;
  // Counts how many letters equal to c, in any case, start at i.
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < format.size() && Win1252Upper(format[i + n]) == c) ++n;
    return n;
  };
  while (i < format.size()) {
    char c = format[i];
    char u = Win1252Upper(c);
    if (c == '"' || c == '\'') {
      // An unclosed quote copies the rest of the format; i then passes the end and the loop stops.
      size_t close = format.find(c, i + 1);
      if (close == std::string_view::npos) close = format.size();
      out.append(format.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    // A lowercase first letter gives lowercase output, any other spelling uppercase; AMPM instead
    // uses the settings' strings.
    if (SameTextPrefix(format, i, "AM/PM")) {
      out += hour < 12 ? (c == 'a' ? "am" : "AM") : (c == 'a' ? "pm" : "PM");
      i += 5;
      continue;
    }
    if (SameTextPrefix(format, i, "A/P")) {
      out += hour < 12 ? (c == 'a' ? "a" : "A") : (c == 'a' ? "p" : "P");
      i += 3;
      continue;
    }
    if (SameTextPrefix(format, i, "AMPM")) {
      out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
      i += 4;
      continue;
    }
    size_t n;
    switch (u) {
      // d gives the day, dd two digits, ddd and dddd the short and long day names, ddddd the short
      // date format and six or more the long one.
      case 'D':
        n = run('D');
        if (n == 1) out += std::to_string(day);
        else if (n == 2) out += Two(day);
        else if (n == 3) out += fs.ShortDayNames[static_cast<size_t>(DayOfWeek(value) - 1)];
        else if (n == 4) out += fs.LongDayNames[static_cast<size_t>(DayOfWeek(value) - 1)];
        else if (n == 5) out += FormatDateTime(fs.ShortDateFormat, value, fs);
        else out += FormatDateTime(fs.LongDateFormat, value, fs);
        i += n;
        lastWasHour = false;
        continue;
      case 'M':
        n = run('M');
        // m or mm after an hour token stands for minutes, as in "h:mm"; separators and literal
        // characters between keep lastWasHour, only d, m, y, n and s tokens reset it.
        if (lastWasHour && n <= 2) {
          out += n == 1 ? std::to_string(minute) : Two(minute);
        } else if (n == 1) {
          out += std::to_string(month);
        } else if (n == 2) {
          out += Two(month);
        } else if (n == 3) {
          out += fs.ShortMonthNames[static_cast<size_t>(month - 1)];
        } else {
          out += fs.LongMonthNames[static_cast<size_t>(month - 1)];
        }
        i += n;
        lastWasHour = false;
        continue;
      case 'Y': {
        // y and yy give the year's last two digits, three or more letters four digits: 2009 gives
        // "09" and "2009".
        n = run('Y');
        char buf[16];
        if (n <= 2) std::snprintf(buf, sizeof buf, "%02d", year % 100);
        else std::snprintf(buf, sizeof buf, "%04d", year);
        out += buf;
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'H': {
        n = run('H');
        int h = hour;
        // In 12-hour form hours 0 and 12 both print as 12, and 13 as 1.
        if (twelve) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += n == 1 ? std::to_string(h) : Two(h);
        i += n;
        lastWasHour = true;
        continue;
      }
      case 'N':
        n = run('N');
        out += n == 1 ? std::to_string(minute) : Two(minute);
        i += n;
        lastWasHour = false;
        continue;
      case 'S':
        n = run('S');
        out += n == 1 ? std::to_string(second) : Two(second);
        i += n;
        lastWasHour = false;
        continue;
      case 'Z': {
        n = run('Z');
        char buf[16];
        // z prints milliseconds unpadded, zzz and longer as three digits: 7 gives "7" and "007".
        if (n >= 3) std::snprintf(buf, sizeof buf, "%03d", ms);
        else std::snprintf(buf, sizeof buf, "%d", ms);
        out += buf;
        i += n;
        continue;
      }
      case 'T':
        n = run('T');
        // t is the short time format, tt and longer the long one.
        out += FormatDateTime(n == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, value, fs);
        i += n;
        continue;
      // '/' and ':' become the settings' separators, so a format written with them follows the
      // locale.
      case '/':
        out += fs.DateSeparator;
        ++i;
        continue;
      case ':':
        out += fs.TimeSeparator;
        ++i;
        continue;
      default:
        out += c;
        ++i;
        continue;
    }
  }
  return out;
}

// The short date format; TimeToText uses the long time format.
std::string DateToText(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime(fs.ShortDateFormat, value, fs);
}

std::string TimeToText(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime(fs.LongTimeFormat, value, fs);
}

std::string DateTimeToText(TDateTime value, const TFormatSettings& fs) {
  // Checked before the DecodeTime below, which works on the value directly.
  CheckCalendarDate(value);
  std::string out = DateToText(value, fs);
  int hour = 0, minute = 0, second = 0, ms = 0;
  DecodeTime(value, hour, minute, second, ms);
  // The time is left out when hours, minutes and seconds are all zero; milliseconds alone don't
  // count, so midnight plus 500 ms prints as a date only.
  if (hour != 0 || minute != 0 || second != 0) out += " " + TimeToText(value, fs);
  return out;
}

// These overloads use the thread's current settings.
std::string DateToText(TDateTime value) { return DateToText(value, ThreadFormatSettings()); }
std::string TimeToText(TDateTime value) { return TimeToText(value, ThreadFormatSettings()); }
std::string DateTimeToText(TDateTime value) { return DateTimeToText(value, ThreadFormatSettings()); }

}  // namespace tovenmarsh::platform
