// UTC calendar periods on instants counted as in dt.h (seconds since
// 0001-01-01 00:00:00): the day and the month an instant falls in.
#pragma once

#include <cstdint>

namespace utils {

inline constexpr int64_t kSecondsPerDay = 86400;

// The midnight that starts t's day.
int64_t DayStart(int64_t t);
// The midnight that starts t's month.
int64_t MonthStart(int64_t t);
// The midnight that starts the month after t's month.
int64_t NextMonthStart(int64_t t);

}  // namespace utils
