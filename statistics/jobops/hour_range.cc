/*
 * Checks the range given to -recompute: its form, its length and its place before a driver's
 * progress mark. ParseHourRange has to come first, since it fills the range and CheckRangeSize
 * dereferences the parsed times without testing them.
 */
#include "statistics/jobops/hour_range.h"

#include "utils/dt.h"

namespace statistics::jobops {

namespace {

std::string checkHour(const char* flag, const std::string& text) {
  if (text.empty()) return std::string("-recompute needs ") + flag + " \"YYYY-MM-DD HH:00:00\"";
  if (!utils::ParseDateTime(text))
    return std::string(flag) + " \"" + text +
           "\" is not a UTC time of the form YYYY-MM-DD HH:00:00";
  // Offset 13 is the first colon: "2021-03-01 10:30:00" yields ":30:00" and is refused. The parse
  // above must come first, because compare throws on a text shorter than 13 characters.
  if (text.compare(13, 6, ":00:00") != 0)
    return std::string(flag) + " \"" + text + "\" is not on the hour (want HH:00:00)";
  return {};
}

}  // namespace

std::string ParseHourRange(const std::string& from, const std::string& to,
                           hourloop::HourRange* out) {
  if (auto why = checkHour("-from", from); !why.empty()) return why;
  if (auto why = checkHour("-to", to); !why.empty()) return why;
  // Comparing text is enough: both have the same fixed width with the largest unit first, so text
  // order is time order.
  if (!(from < to)) return "-from \"" + from + "\" is not before -to \"" + to + "\"";
  *out = hourloop::HourRange{from, to};
  return {};
}

std::string CheckRangeSize(const hourloop::HourRange& range, int64_t maxHours) {
  int64_t hours = (*utils::ParseDateTime(range.to) - *utils::ParseDateTime(range.from)) / 3600;
  if (hours <= maxHours) return {};
  std::string limit = std::to_string(maxHours) + " hours";
  if (maxHours == kMaxRecomputeHours) limit += " (31 days)";
  return "-recompute refused: -from \"" + range.from + "\" to -to \"" + range.to + "\" is " +
         std::to_string(hours) + " hours, more than the limit of " + limit + "; give -max_hours " +
         std::to_string(hours) + " to recompute them all";
}

std::string CheckBeforeMark(const hourloop::HourRange& range, const std::string& driver,
                            const common::CrReportStatus& row) {
  // Equality passes because the end is exclusive: the last hour computed is the one before
  // StatusDt.
  if (range.to <= row.StatusDt) return {};
  return "-recompute refused: the " + driver + " driver (progress row " + row.StatusId +
         ") has not finished the hours from " + row.StatusDt +
         " on; they belong to the hourly run, so -to must be at most " + row.StatusDt;
}

}  // namespace statistics::jobops
