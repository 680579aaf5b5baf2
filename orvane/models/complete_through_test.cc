// The progress behind "X-Data-Complete-Through": the earlier of the two
// drivers' rows, nothing while either is missing, and a value that follows
// the rows within a period.
#include "orvane/models/complete_through.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvane/models/test_fixture.h"
#include "utils/testing/testing.h"

namespace orvane::models {
namespace {

using namespace orvane::testenv;

void Row(const char* id, const char* code, const char* dt) {
  Report(
      std::string("replace into cr_report_status (status_id, status_code, status_dt) values ('") +
      id + "','" + code + "','" + dt + "')");
}

TEST(CompleteThroughTest, EarlierOfBothDriversWhateverTheirCode) {
  Reset();
  struct Case {
    const char *hour, *hour_code, *overview, *overview_code, *want;
  } cases[] = {
      {"2026-12-17 16:00:00", "OK", "2026-12-17 15:00:00", "OK", "2026-12-17T15:00:00Z"},
      {"2026-12-17 14:00:00", "OK", "2026-12-17 15:00:00", "OK", "2026-12-17T14:00:00Z"},
      // an hour under way: status_dt is still the end of the last one finished
      {"2026-12-17 15:00:00", "START", "2026-12-17 15:00:00", "OK", "2026-12-17T15:00:00Z"},
      {"2026-12-17 15:00:00", "OK", "2026-12-17 13:00:00", "START", "2026-12-17T13:00:00Z"},
  };
  for (const auto& c : cases) {
    Row("002", c.hour_code, c.hour);
    Row("003", c.overview_code, c.overview);
    std::string iso;
    ASSERT_TRUE(ReadCompleteThrough(*common::DBmysqlReport, &iso).ok());
    EXPECT_EQ(iso, c.want) << c.hour << " / " << c.overview;
  }
  // One driver without its row: nothing is complete for sure.
  Report("delete from cr_report_status where status_id = '003'");
  std::string iso = "x";
  ASSERT_TRUE(ReadCompleteThrough(*common::DBmysqlReport, &iso).ok());
  EXPECT_EQ(iso, "");
}

TEST(CompleteThroughTest, WatchFollowsTheRowsWithinAPeriod) {
  Reset();
  Row("002", "OK", "2026-12-17 15:00:00");
  Row("003", "OK", "2026-12-17 15:00:00");
  CompleteThroughWatch watch(common::DBmysqlReport, std::chrono::milliseconds(100));
  auto first = watch.Value();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "2026-12-17T15:00:00Z");
  // Unchanged rows keep the same object (text made from it stays good).
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(watch.Value(), first);

  Row("002", "OK", "2026-12-17 16:00:00");
  Row("003", "OK", "2026-12-17 16:00:00");
  std::shared_ptr<const std::string> now;
  testing_util::WaitUntil([&] { return (now = watch.Value()) && *now != *first; });
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, "2026-12-17T16:00:00Z");
}

TEST(CompleteThroughTest, IsoText) {
  EXPECT_EQ(IsoUtc("2026-12-17 15:00:00"), "2026-12-17T15:00:00Z");
  EXPECT_EQ(IsoUtc("2026-12-17"), "");
  EXPECT_EQ(IsoUtc(""), "");
}

}  // namespace
}  // namespace orvane::models
