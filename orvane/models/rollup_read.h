// Where the figures of a range come from once the job keeps rollups
// (statistics/rollup/keep.h): the hours of the range that lie in whole UTC
// days (and, for sums, whole UTC months) inside the driver's covered span
// from the day and month rollups, every other hour from the hourly rows.
// Sums, maxima and smallest non-zero minima combine exactly, so an answer
// made from the pieces equals the one made from the hourly rows alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/db/db_mysql.h"

namespace orvane::models {

using Instants = std::pair<int64_t, int64_t>;  // [first, second), dt.h seconds

struct ReadPlan {
  std::vector<Instants> hours;     // from the hourly rows
  std::vector<Instants> days;      // from the day rollups (midnights)
  std::optional<Instants> months;  // from the month rollups (month starts)
  bool UsesRollups() const { return !days.empty() || months.has_value(); }
};

// The plan for the window [from, to) and the span [spanStart, spanEnd); with
// wholeMonths false no month rows are used (daily series).
ReadPlan PlanRead(Instants window, Instants span, bool wholeMonths);

// The driver's covered span (kHourProgressId per-user hours, kOverviewProgressId overview), read
// afresh; nullopt when there is none or it cannot be read (the hourly rows
// then answer, as before rollups existed).
std::optional<Instants> ReadSpan(const char* statusId);

// A condition on column for the ranges, "(col >= ? and col < ?) or ...", in
// parentheses, with its arguments appended to *args as date-time texts (or
// dates with asDates).
std::string RangesCondition(const std::string& column, const std::vector<Instants>& ranges,
                            bool asDates, db::Args* args);

}  // namespace orvane::models
