#include "utils/calendar.h"

#include <string>

#include "utils/dt.h"

namespace utils {

int64_t DayStart(int64_t t) {
  int64_t r = t % kSecondsPerDay;
  return t - (r < 0 ? r + kSecondsPerDay : r);
}

int64_t MonthStart(int64_t t) {
  std::string date = FormatDate(t);
  date.replace(8, 2, "01");
  return ParseDate(date).value_or(DayStart(t));
}

int64_t NextMonthStart(int64_t t) {
  // The 28th of any month plus 4 days lies in the next month.
  return MonthStart(MonthStart(t) + 31 * kSecondsPerDay);
}

}  // namespace utils
