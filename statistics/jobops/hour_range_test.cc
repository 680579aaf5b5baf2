// The hours that -recompute accepts, without servers.
#include "statistics/jobops/hour_range.h"

#include <gtest/gtest.h>

namespace statistics::jobops {
namespace {

TEST(HourRangeTest, AcceptsHourStartsInOrderAndNamesWhatIsWrong) {
  struct Case {
    std::string from, to, refusal;  // refusal: a part of the line, empty = accepted
  };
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
  EXPECT_EQ(CheckBeforeMark({"2021-03-01 10:00:00", "2021-03-01 12:00:00"}, "overview", row), "");
  std::string why =
      CheckBeforeMark({"2021-03-01 10:00:00", "2021-03-01 13:00:00"}, "overview", row);
  EXPECT_NE(why.find("overview driver (progress row 003)"), std::string::npos) << why;
  EXPECT_NE(why.find("-to must be at most 2021-03-01 12:00:00"), std::string::npos) << why;
  // An interrupted hour: status_dt is still the first hour not finished.
  row = {"002", "START", "2021-03-01 12:00:00", "2021-03-01 13:00:00", "", ""};
  EXPECT_EQ(CheckBeforeMark({"2021-03-01 11:00:00", "2021-03-01 12:00:00"}, "hour", row), "");
  EXPECT_NE(CheckBeforeMark({"2021-03-01 12:00:00", "2021-03-01 13:00:00"}, "hour", row), "");
}

}  // namespace
}  // namespace statistics::jobops
