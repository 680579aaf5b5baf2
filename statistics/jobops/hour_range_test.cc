// The hours that -recompute accepts, without servers.
#include "statistics/jobops/hour_range.h"

#include <gtest/gtest.h>

namespace statistics::jobops {
namespace {

TEST(HourRangeTest, AcceptsHourStartsInOrderAndNamesWhatIsWrong) {
  struct Case {
    std::string from, to, refusal;  // refusal: a part of the line, empty = accepted
  };
  // The refusals cover each stage in turn. 29 February 2021 and 24:00:00 have the right shape but
  // are no real times, so the parse refuses them; 10:30:00 and 11:00:01 parse and fail only the
  // on-the-hour test. Equal ends are refused as well, since an exclusive end would leave no hour
  // to compute.
  const Case cases[] = {
      {"2021-03-01 10:00:00", "2021-03-01 11:00:00", ""},
      {"2021-02-28 23:00:00", "2021-03-01 02:00:00", ""},
      {"", "2021-03-01 11:00:00", "-recompute needs -from"},
      {"2021-03-01 10:00:00", "", "-recompute needs -to"},
      {"2021-03-01 10:00", "2021-03-01 11:00:00", "-from \"2021-03-01 10:00\" is not a UTC time"},
      {"2021-03-01T10:00:00", "2021-03-01 11:00:00", "is not a UTC time"},
      {"2021-02-29 10:00:00", "2021-03-01 11:00:00", "is not a UTC time"},
      {"2021-03-01 10:00:00", "2021-03-01 24:00:00", "-to \"2021-03-01 24:00:00\" is not a UTC"},
      {"2021-03-01 10:30:00", "2021-03-01 11:00:00", "-from \"2021-03-01 10:30:00\" is not on the"},
      {"2021-03-01 10:00:00", "2021-03-01 11:00:01", "-to \"2021-03-01 11:00:01\" is not on the"},
      {"2021-03-01 11:00:00", "2021-03-01 11:00:00", "is not before -to"},
      {"2021-03-01 12:00:00", "2021-03-01 11:00:00", "is not before -to"},
  };
  for (const auto& c : cases) {
    hourloop::HourRange got;
    // The range is looked at only for accepted cases, as a refusal returns before it is filled.
    std::string why = ParseHourRange(c.from, c.to, &got);
    if (c.refusal.empty()) {
      EXPECT_EQ(why, "") << c.from << " " << c.to;
      EXPECT_EQ(got.from, c.from);
      EXPECT_EQ(got.to, c.to);
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why << " / want: " << c.refusal;
    }
  }
}

TEST(HourRangeTest, HoursFromTheProgressMarkOnBelongToTheHourlyRun) {
  common::CrReportStatus row{"003", "OK", "2021-03-01 12:00:00", "", "", ""};
  // An end equal to the mark passes: the last hour computed starts at 11:00, which is finished.
  EXPECT_EQ(CheckBeforeMark({"2021-03-01 10:00:00", "2021-03-01 12:00:00"}, "overview", row), "");
  // One hour more takes in the hour from 12:00, the first unfinished one, so the refusal must name
  // the driver, its row and the latest end allowed.
  std::string why =
      CheckBeforeMark({"2021-03-01 10:00:00", "2021-03-01 13:00:00"}, "overview", row);
  EXPECT_NE(why.find("overview driver (progress row 003)"), std::string::npos) << why;
  EXPECT_NE(why.find("-to must be at most 2021-03-01 12:00:00"), std::string::npos) << why;
  // An interrupted hour: status_dt is still the first hour not finished.
  row = {"002", "START", "2021-03-01 12:00:00", "2021-03-01 13:00:00", "", ""};
  EXPECT_EQ(CheckBeforeMark({"2021-03-01 11:00:00", "2021-03-01 12:00:00"}, "hour", row), "");
  // The 13:00 in the row does not widen the range: only StatusDt is compared, and 13:00 is after
  // 12:00.
  EXPECT_NE(CheckBeforeMark({"2021-03-01 12:00:00", "2021-03-01 13:00:00"}, "hour", row), "");
}

TEST(HourRangeTest, RangesLongerThanTheBoundAreRefused) {
  struct Case {
    std::string from, to;
    int64_t maxHours;
    std::string refusal;  // a part of the line, empty = accepted
  };
  // March has 31 days, so 31 * 24 = 744 hours just meets the bound, and one hour more gives 745.
  // The leap year 2020 has 366 * 24 = 8784 hours, refused by default and accepted once the bound
  // is raised to that number. With a bound of 2 the text has no "(31 days)", which is added only
  // for the default.
  const Case cases[] = {
      {"2021-03-01 00:00:00", "2021-04-01 00:00:00", kMaxRecomputeHours, ""},  // 744
      {"2021-03-01 00:00:00", "2021-04-01 01:00:00", kMaxRecomputeHours,
       "is 745 hours, more than the limit of 744 hours (31 days); give -max_hours 745"},
      {"2020-01-01 00:00:00", "2021-01-01 00:00:00", kMaxRecomputeHours, "is 8784 hours"},
      {"2020-01-01 00:00:00", "2021-01-01 00:00:00", 8784, ""},
      {"2021-03-01 10:00:00", "2021-03-01 13:00:00", 2,
       "is 3 hours, more than the limit of 2 hours; give -max_hours 3"},
      {"2021-03-01 10:00:00", "2021-03-01 11:00:00", 1, ""},
  };
  for (const auto& c : cases) {
    std::string why = CheckRangeSize({c.from, c.to}, c.maxHours);
    if (c.refusal.empty()) {
      EXPECT_EQ(why, "") << c.from << " " << c.to;
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why << " / want: " << c.refusal;
      // Searching backwards from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(why.rfind("-recompute refused: ", 0), 0u) << why;
    }
  }
}

}  // namespace
}  // namespace statistics::jobops
