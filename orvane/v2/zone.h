// Local calendar ranges in a named time zone (the system's tz database),
// cut into the intervals of a series and mapped to the UTC hours the report
// rows are stored under. Only zones whose offset is a whole number of hours
// everywhere in the range can be answered exactly from hourly figures; any
// other, and an unknown name, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::v2 {

enum class Granularity { kHour, kDay, kMonth };

// A local calendar date as days since 1970-01-01 (no zone attached).
using LocalDate = int64_t;

// "YYYY-MM-DD", exactly, and a real date; nullopt otherwise.
std::optional<LocalDate> ReadLocalDate(std::string_view text);

// One interval of a series: the UTC instants [begin, end) in Unix seconds,
// both on whole hours, and its local start in ISO 8601 with its offset
// ("2026-10-25T00:00:00+02:00").
struct Interval {
  int64_t begin = 0;
  int64_t end = 0;
  std::string start;
};

// The local dates from..to (inclusive) in zone tz: the UTC span from the
// first local midnight up to the midnight after to (a midnight that does not
// exist is the instant the day begins), and its intervals: each UTC hour,
// each local day (23, 24 or 25 hours), or each local month (the first and
// the last clipped to the range).
struct LocalRange {
  int64_t begin = 0;
  int64_t end = 0;
  std::vector<Interval> intervals;
  // The zone's offsets over [begin, end): each holds from the end of the one
  // before (from begin for the first) up to, not including, until.
  struct Offset {
    int64_t until = 0;
    int64_t seconds = 0;  // local time minus UTC
  };
  std::vector<Offset> offsets;
};

enum class ZoneRefusal { kNone, kUnknown, kNotWholeHours };

// Fills *out (intervals only when g is given); on a refusal *why says what
// is wrong with the zone ("unknown time zone", or the offset found and where).
ZoneRefusal ResolveRange(std::string_view tz, LocalDate from, LocalDate to,
                         std::optional<Granularity> g, LocalRange* out, std::string* why);

// "2026-12-17T15:00:00Z" -> Unix seconds; nullopt for any other form.
std::optional<int64_t> ReadIsoUtc(std::string_view text);

}  // namespace orvane::v2
