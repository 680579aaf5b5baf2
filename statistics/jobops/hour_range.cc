#include "statistics/jobops/hour_range.h"

#include "utils/dt.h"

namespace statistics::jobops {

namespace {

std::string checkHour(const char* flag, const std::string& text) {
  if (text.empty()) return std::string("-recompute needs ") + flag + " \"YYYY-MM-DD HH:00:00\"";
  if (!utils::ParseDateTime(text))
    return std::string(flag) + " \"" + text +
           "\" is not a UTC time of the form YYYY-MM-DD HH:00:00";
  if (text.compare(13, 6, ":00:00") != 0)
    return std::string(flag) + " \"" + text + "\" is not on the hour (want HH:00:00)";
  return {};
}

}  // namespace

std::string ParseHourRange(const std::string& from, const std::string& to,
                           hourloop::HourRange* out) {
  if (auto why = checkHour("-from", from); !why.empty()) return why;
  if (auto why = checkHour("-to", to); !why.empty()) return why;
  if (!(from < to)) return "-from \"" + from + "\" is not before -to \"" + to + "\"";
  *out = hourloop::HourRange{from, to};
  return {};
}

std::string CheckBeforeMark(const hourloop::HourRange& range, const std::string& driver,
                            const common::CrReportStatus& row) {
  if (range.to <= row.StatusDt) return {};
  return "-recompute refused: the " + driver + " driver (progress row " + row.StatusId +
         ") has not finished the hours from " + row.StatusDt +
         " on; they belong to the hourly run, so -to must be at most " + row.StatusDt;
}

}  // namespace statistics::jobops
