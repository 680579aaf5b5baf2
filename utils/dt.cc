// UTC calendar arithmetic on date and date-time texts (see dt.h). The civil
// calendar conversions are done here on integers (proleptic Gregorian), so no
// time zone, locale or C library time routine is involved.
#include "utils/dt.h"

#include <chrono>
#include <limits>
#include <vector>

#include "utils/error.h"
#include "utils/util.h"

namespace utils {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;
constexpr int64_t kUnixEpochSeconds = kUnixEpochDays * kSecondsPerDay;  // 62135596800

// Division in C++ truncates toward zero, so moments before the epoch need a correction: -1 / 86400
// is 0 with remainder -1, which becomes day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date (y, m in 1..12, d in 1..31).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the other month offsets fixed.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March, which is 0. The fraction yields the days before each
  // month: 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself, era is 4 and doe is 135080, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y;
  int m, d;
};

// The inverse of DaysFromCivil, using the same years that start in March.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, so the last day of a leap year does not spill into
  // the next. For doe 146096 this is 145999 / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 were counted with the previous year, so the civil year is one higher.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads n digits at text[pos]; -1 when one is not a digit.
int64_t Digits(std::string_view text, size_t pos, size_t n) {
  // The caller must have checked that text reaches pos + n; there is no bounds check here.
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::optional<int64_t> ParseDatePart(std::string_view text) {
  // Looks at the first 10 characters only, so ParseDateTime can pass its whole text. The size test
  // must come first, as it guards the indexing.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int64_t y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
  // The month is checked before DaysInMonth uses it as an index. Year 0000 is accepted and gives
  // negative seconds: 0000-12-31 is -86400.
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(m)))
    return std::nullopt;
  return (DaysFromCivil(y, m, d) + kUnixEpochDays) * kSecondsPerDay;
}

// a + b, clamped to the int64 range.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a * b, clamped to the int64 range.
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// Appends v (>= 0) in decimal, zero-padded to at least width digits.
void AppendPadded(std::string* out, uint64_t v, int width) {
  // A uint64 has at most 20 digits, so 24 is enough as long as width stays within it. Digits are
  // stored lowest first and written out in reverse.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out->push_back(buf[--n]);
}

std::string YearText(int64_t y) {
  std::string s;
  s.reserve(20);
  if (y < 0) s.push_back('-');
  // Negating as unsigned gives the right magnitude even for the lowest int64. The sign is not part
  // of the width here: -5 becomes "-0005".
  AppendPadded(&s, y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y), 4);
  return s;
}

// "<year>-MM-DD", and " HH:MM:SS" when with_time (sod: seconds of the day).
std::string CivilText(const Civil& c, bool with_time, int64_t sod) {
  std::string s = YearText(c.y);
  s.push_back('-');
  AppendPadded(&s, static_cast<uint64_t>(c.m), 2);
  s.push_back('-');
  AppendPadded(&s, static_cast<uint64_t>(c.d), 2);
  if (with_time) {
    s.push_back(' ');
    AppendPadded(&s, static_cast<uint64_t>(sod / 3600), 2);
    s.push_back(':');
    AppendPadded(&s, static_cast<uint64_t>(sod / 60 % 60), 2);
    s.push_back(':');
    AppendPadded(&s, static_cast<uint64_t>(sod % 60), 2);
  }
  return s;
}

int64_t NowAbsSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() + kUnixEpochSeconds;
}

int64_t OrZero(std::optional<int64_t> v) { return v.value_or(0); }

}  // namespace

std::optional<int64_t> ParseDateTime(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto day = ParseDatePart(text);
  if (!day) return std::nullopt;
  int64_t h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // Digits returns -1 for a non-digit, which the lower bounds catch. Second 60 is rejected, so
  // leap seconds are unreadable.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return *day + h * 3600 + mi * 60 + s;
}

std::optional<int64_t> ParseDate(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return ParseDatePart(text);
}

std::string FormatDateTime(int64_t abs_seconds) {
  int64_t days = FloorDiv(abs_seconds, kSecondsPerDay);
  // With days rounded down, this stays within 0..86399. For -1 it is 86399 on day -1, written as
  // 0000-12-31 23:59:59.
  int64_t sod = abs_seconds - days * kSecondsPerDay;
  return CivilText(CivilFromDays(days - kUnixEpochDays), true, sod);
}

std::string FormatDate(int64_t abs_seconds) {
  return CivilText(CivilFromDays(FloorDiv(abs_seconds, kSecondsPerDay) - kUnixEpochDays), false, 0);
}

std::string AddOneHour(std::string_view dt) { return AddMinute(dt, 60); }

std::string AddMinute(std::string_view dt, int64_t minutes) {
  // Unreadable text counts as the zero moment, so adding 5 minutes to it gives "0001-01-01
  // 00:05:00" and no error.
  return FormatDateTime(SatAdd(OrZero(ParseDateTime(dt)), SatMul(minutes, 60)));
}

std::string AddOneDay(std::string_view date) { return AddDays(date, 1); }

std::string AddDays(std::string_view date, int64_t days) {
  return FormatDate(SatAdd(OrZero(ParseDate(date)), SatMul(days, kSecondsPerDay)));
}

std::string GetTimeStr(std::string_view start, int64_t span, int64_t parts, int64_t index) {
  // The step is cut to whole seconds before index multiplies it: span 1 in 7 parts steps by 8
  // seconds, so index 7 lands at 56 seconds, not 60.
  int64_t step = SatMul(span, 60) / parts;
  return FormatDateTime(SatAdd(OrZero(ParseDateTime(start)), SatMul(index, step)));
}

std::string GetNowUTC(std::string_view form) {
  int64_t now = NowAbsSeconds();
  // Any form other than kDateForm yields a date-time.
  if (form == kDateForm) return FormatDate(now);
  return FormatDateTime(now);
}

std::string GetNowUTC2() { return FormatDateTime(NowAbsSeconds()); }

std::string TimeStamp2StrL(int64_t unix_seconds) {
  int64_t days = FloorDiv(unix_seconds, kSecondsPerDay);
  int64_t sod = unix_seconds - days * kSecondsPerDay;
  // These days already count from 1970, so kUnixEpochDays is not subtracted as in FormatDateTime.
  return CivilText(CivilFromDays(days), true, sod);
}

Error ParseTimeStamp(std::string_view dt, int64_t* out) {
  auto abs = ParseDateTime(dt);
  if (!abs) {
    *out = -kUnixEpochSeconds;
    return Error("parsing time \"" + std::string(dt) + "\" as \"" + kDateTimeForm +
                 "\": cannot parse");
  }
  *out = *abs - kUnixEpochSeconds;
  return {};
}

int64_t Str2TimeStampL(std::string_view dt, std::source_location loc) {
  int64_t v = 0;
  LogFailure(ParseTimeStamp(dt, &v), loc);
  return v;
}

int64_t DtDiff(std::string_view from, std::string_view to) {
  int64_t seconds = OrZero(ParseDateTime(to)) - OrZero(ParseDateTime(from));
  // Seconds between two readable texts fit easily, but nanoseconds reach the int64 limit after
  // about 292 years. One unreadable text, taken as year 1, therefore saturates the result against
  // a present-day date.
  return SatMul(seconds, 1000000000);
}

bool DtCheck(std::string_view date) { return ParseDate(date).has_value(); }

namespace {

// "YYYY-MM-DD" written out in full: digits everywhere but the two dashes.
bool FullDateShape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::pair<bool, std::string> DtPatch(std::string_view text) {
  // A date written out in full is its own normal form: no pieces to split
  // and build again.
  if (FullDateShape(text)) {
    if (!DtCheck(text)) return {false, ""};
    return {true, std::string(text)};
  }
  if (text.empty() || text.size() > 10) return {false, ""};
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    size_t dash = text.find('-', from);
    // The last piece runs to the end of the text. A leading dash produces an empty first piece, so
    // "-2021-3-1" has four pieces and is refused.
    pieces.push_back(text.substr(from, dash == std::string_view::npos ? dash : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (pieces.size() != 3) return {false, ""};
  int64_t year = Atoi(pieces[0]);
  int64_t month = Atoi(pieces[1]);
  int64_t day = Atoi(pieces[2]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return {false, ""};
  std::string built = ItoaZero(year, 4) + "-" + ItoaZero(month, 2) + "-" + ItoaZero(day, 2);
  // Catches what the ranges above let through: "2021-2-30" fails on the day, and a five-digit year
  // makes the text too long. A short year is padded, not completed: "21-3-1" becomes "0021-03-01".
  if (!DtCheck(built)) return {false, ""};
  return {true, built};
}

std::string ItoaZero(int64_t n, int width) {
  std::string digits = std::to_string(n);
  bool neg = n < 0;
  // A number already as wide as width is returned whole, never cut.
  if (static_cast<int64_t>(digits.size()) >= width) return digits;
  // The zeros go after the minus sign, if there is one.
  digits.insert(neg ? 1 : 0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

}  // namespace utils
