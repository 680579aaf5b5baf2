// The hours that -recompute may compute: "-from" and "-to" as UTC hour starts
// ("YYYY-MM-DD HH:00:00"), from inclusive, to exclusive, and none at or after
// a driver's progress mark (those belong to the hourly run). Each check gives
// the line that refuses, or empty text when the hours pass.
#pragma once

#include <cstdint>
#include <string>

#include "statistics/hourloop/hour_loop.h"

namespace statistics::jobops {

// The most hours one -recompute computes unless -max_hours sets another
// bound: 31 days.
constexpr int64_t kMaxRecomputeHours = 744;

// Fills *out when both texts are real hour starts and from is before to.
std::string ParseHourRange(const std::string& from, const std::string& to,
                           hourloop::HourRange* out);

// Refuses a range of more than maxHours hours (a typing slip in a year must
// not delete and recompute months of report rows).
std::string CheckRangeSize(const hourloop::HourRange& range, int64_t maxHours);

// Refuses a range that reaches the hour at mark (status_dt of the driver's
// progress row: the first hour it has not finished).
std::string CheckBeforeMark(const hourloop::HourRange& range, const std::string& driver,
                            const common::CrReportStatus& row);

}  // namespace statistics::jobops
