// The job's status line before each hour.
#include "statistics/hourloop/hour_status.h"

#include <gtest/gtest.h>

namespace statistics::hourloop {
namespace {

// With 2 done, 10:00 to 12:05 leaves 2 whole hours, hence 3 of 4. From 23:00 to 03:59:59 is 17999
// seconds, so 4 hours. An unreadable now leaves 0, raised to 1: 4 done gives 5 of 5.
TEST(HourStatusTest, CountsHoursDoneAndWholeHoursLeft) {
  struct Case {
    const char* start;
    int64_t done;
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-12-17 10:00:00", 2, "2026-12-17 12:05:00", "hour 2026-12-17 10:00, 3 of 4"},
      {"2026-12-17 10:00:00", 0, "2026-12-17 11:00:00", "hour 2026-12-17 10:00, 1 of 1"},
      {"2026-12-16 23:00:00", 0, "2026-12-17 03:59:59", "hour 2026-12-16 23:00, 1 of 4"},
      {"2026-12-17 10:00:00", 4, "unreadable", "hour 2026-12-17 10:00, 5 of 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(HourStatus(c.start, c.done, c.now), c.want) << c.now;
}

}  // namespace
}  // namespace statistics::hourloop
