/*
 * Turns a transfer's start and finish into a range of seconds within the finish's hour and marks
 * it in a bitmap; periodRange decides the range, and the marking and copying functions build on
 * it.
 */
#include "statistics/biz_hour/period.h"

#include <cstdint>
#include <optional>

#include "utils/dt.h"

namespace statistics::biz_hour {

int time2pos(std::string_view t) {
  auto s = utils::ParseDateTime(t);
  return s ? static_cast<int>(*s % 3600) : 0;
}

bool periodRange(std::string_view start, std::string_view finish, int* from, int* to) {
  auto f = utils::ParseDateTime(finish);
  if (!f) return false;
  auto s = utils::ParseDateTime(start);
  *from = 0;
  if (s) {
    if (*s > *f) return false;
    // A start in an earlier hour leaves from at 0: 09:59:50 to 10:00:05 gives [0, 5).
    if (*s / 3600 == *f / 3600) *from = static_cast<int>(*s % 3600);
  }
  *to = static_cast<int>(*f % 3600);
  // A finish exactly on the hour gives [0, 0), which marks nothing.
  return *from < *to;
}

void markPeriod(common::PeriodBitmap* bitmap, std::string_view start, std::string_view finish) {
  int from, to;
  if (periodRange(start, finish, &from, &to)) bitmap->SetRange(from, to);
}

common::PeriodBitmap getPeriod(const common::PeriodBitmap& bitmap, std::string_view start,
                               std::string_view finish) {
  common::PeriodBitmap out = bitmap;
  markPeriod(&out, start, finish);
  return out;
}

common::PeriodBitmap getPeriodXOR(const common::PeriodBitmap& a, const common::PeriodBitmap& b) {
  common::PeriodBitmap out = a;
  out.Union(b);
  return out;
}

}  // namespace statistics::biz_hour
