/*
 * Reads strict date and time text, and cuts a range of local dates in a named zone into UTC
 * intervals. ResolveRange finds both ends through dayBegins, then has wholeHours walk the offset
 * periods between them; the cut by hour, day or month runs only when that walk passes. Local dates
 * stay plain day numbers until dayBegins maps them to instants, so the next day is + 1 whatever
 * the clocks do.
 */
#include "orvane/v2/zone.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace orvane::v2 {
namespace {

using std::chrono::seconds;

// Gives -1 at the first character that is not a digit, a sign or space included. It checks no
// bounds, so callers test the length first.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

date::local_days localDays(LocalDate d) { return date::local_days{date::days{d}}; }

// The instant a local day begins: its midnight, or, when the clocks skip
// midnight, the first instant after the gap; when midnight comes twice, the
// first one.
int64_t dayBegins(const date::time_zone* zone, LocalDate d) {
  const auto t = zone->to_sys(localDays(d), date::choose::earliest);
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// "+02:00", "-05:00", "+00:00".
std::string offsetText(seconds offset) {
  const int64_t s = offset.count();
  const int64_t a = s < 0 ? -s : s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", s < 0 ? '-' : '+',
                static_cast<long long>(a / 3600), static_cast<long long>(a % 3600 / 60));
  return buf;
}

std::string localStart(const date::time_zone* zone, int64_t utc) {
  const date::sys_seconds t{seconds{utc}};
  const date::sys_info info = zone->get_info(t);
  const int64_t local = utc + info.offset.count();
  // The local time is read as if it were UTC to get its calendar fields; floor keeps in_day from
  // going negative before 1970. With utc 1792879200 and offset 7200, local is 1792886400, exactly
  // day 20751: 2026-10-25T00:00:00+02:00.
  const date::sys_days day{date::floor<date::days>(date::sys_seconds{seconds{local}})};
  const date::year_month_day ymd{day};
  const int64_t in_day =
      local - std::chrono::duration_cast<seconds>(day.time_since_epoch()).count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day % 3600 / 60), static_cast<long long>(in_day % 60));
  return buf + offsetText(info.offset);
}

std::string utcText(int64_t utc) {
  return date::format("%Y-%m-%d %H:%M UTC", date::sys_seconds{seconds{utc}});
}

// Every offset in [begin, end) a whole number of hours, every change on a
// whole UTC hour, each kept in *offsets; otherwise what was found.
bool wholeHours(const date::time_zone* zone, int64_t begin, int64_t end, std::string* why,
                std::vector<LocalRange::Offset>* offsets) {
  int64_t t = begin;
  while (t < end) {
    const date::sys_info info = zone->get_info(date::sys_seconds{seconds{t}});
    const int64_t from = std::chrono::duration_cast<seconds>(info.begin.time_since_epoch()).count();
    // A change at or before begin is not tested, only the offset it led to. An offset of 19800
    // leaves 1800 and is refused.
    if (info.offset.count() % 3600 != 0 || (from > begin && from % 3600 != 0)) {
      *why = "offset " + offsetText(info.offset) + " from " + utcText(from > begin ? from : begin) +
             " is not a whole number of hours";
      return false;
    }
    const int64_t next = std::chrono::duration_cast<seconds>(info.end.time_since_epoch()).count();
    offsets->push_back({std::min(next, end), info.offset.count()});
    if (next <= t) break;
    t = next;
  }
  return true;
}

LocalDate firstOfNextMonth(LocalDate d) {
  const date::year_month_day ymd{date::sys_days{date::days{d}}};
  // Adding to year and month alone carries December into January and never meets a day the next
  // month lacks.
  const date::year_month next = date::year_month{ymd.year(), ymd.month()} + date::months{1};
  return date::sys_days{next / date::day{1}}.time_since_epoch().count();
}

}  // namespace

std::optional<LocalDate> ReadLocalDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // Catches the -1 of digits before the casts to unsigned, and year 0000. Month 13 or 30 February
  // get past this and fail ymd.ok().
  if (y < 1 || m < 0 || d < 0) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd}.time_since_epoch().count();
}

std::optional<int64_t> ReadIsoUtc(std::string_view s) {
  if (s.size() != 20 || s[10] != 'T' || s[19] != 'Z' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto day = ReadLocalDate(s.substr(0, 10));
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!day || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  // 2026-12-17T15:00:00Z is day 20804: 20804 * 86400 + 15 * 3600 = 1797519600.
  return *day * 86400 + h * 3600 + mi * 60 + sec;
}

// Expects from no later than to. After kUnknown *out is empty; after kNotWholeHours it keeps
// begin, end and the offsets found up to then.
ZoneRefusal ResolveRange(std::string_view tz, LocalDate from, LocalDate to,
                         std::optional<Granularity> g, LocalRange* out, std::string* why) {
  *out = {};
  const date::time_zone* zone = nullptr;
  try {
    // A look-up by name in the database's list: the name never becomes a path.
    zone = date::locate_zone(tz);
  } catch (const std::exception&) {
    *why = "unknown time zone";
    return ZoneRefusal::kUnknown;
  }
  out->begin = dayBegins(zone, from);
  out->end = dayBegins(zone, to + 1);
  if (!wholeHours(zone, out->begin, out->end, why, &out->offsets)) {
    return ZoneRefusal::kNotWholeHours;
  }
  if (!g) return ZoneRefusal::kNone;
  auto add = [&](int64_t b, int64_t e) {
    out->intervals.push_back(Interval{b, e, localStart(zone, b)});
  };
  switch (*g) {
    case Granularity::kHour:
      out->intervals.reserve(static_cast<size_t>((out->end - out->begin) / 3600));
      // The step is in UTC, so a local hour that comes twice gives two intervals whose starts
      // differ only in the offset.
      for (int64_t t = out->begin; t < out->end; t += 3600) add(t, t + 3600);
      break;
    case Granularity::kDay: {
      out->intervals.reserve(static_cast<size_t>(to - from + 1));
      int64_t b = out->begin;
      for (LocalDate d = from; d <= to; ++d) {
        // Each end becomes the next begin, so the days meet exactly. A day on which +02:00 drops
        // to +01:00 lasts 90000 seconds.
        const int64_t e = d == to ? out->end : dayBegins(zone, d + 1);
        add(b, e);
        b = e;
      }
      break;
    }
    case Granularity::kMonth:
      for (LocalDate d = from; d <= to;) {
        // 15 January to 10 March is cut at 1 February and 1 March and ends at 11 March, exclusive.
        const LocalDate next = std::min(firstOfNextMonth(d), to + 1);
        add(dayBegins(zone, d), dayBegins(zone, next));
        d = next;
      }
      break;
  }
  return ZoneRefusal::kNone;
}

}  // namespace orvane::v2
