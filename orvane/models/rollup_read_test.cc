// The read plan: which hours of a window come from the hourly rows, which
// whole days and months from the rollups, for windows and spans cut at every
// kind of edge.
#include "orvane/models/rollup_read.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/dt.h"

namespace orvane::models {
namespace {

// Reads a table text as dt.h seconds; value() makes a text that does not parse fail loudly instead
// of yielding a wrong instant.
int64_t T(const std::string& dt) { return utils::ParseDateTime(dt).value(); }

// Joins the ranges in list order with "; " and gives "" for an empty list, so comparing texts also
// checks order and splitting: two adjoining ranges do not equal one merged range.
std::string Text(const std::vector<Instants>& ranges) {
  std::string s;
  for (const auto& [a, b] : ranges)
    s += (s.empty() ? "" : "; ") + utils::FormatDateTime(a) + " - " + utils::FormatDateTime(b);
  return s;
}

TEST(ReadPlanTest, WholeDaysAndMonthsInsideTheSpanOthersFromHours) {
  // The last three texts are expectations in Text's form, "" meaning no such range. In the first
  // case the window's whole days run from 01-15 to 04-09; February and March go to months, leaving
  // two day ranges around them, and the 8 hours before and 16 hours after go to hours.
  const struct {
    const char* name;
    std::string from, to, spanStart, spanEnd;
    // Passed as wholeMonths; when false, February and March stay in the one day range.
    bool months;
    std::string hours, days, monthRange;
  } cases[] = {
      {"zone -8 over months: shifted edges by the hour", "2026-01-14 16:00:00",
       "2026-04-09 16:00:00", "2025-01-01 00:00:00", "2026-12-01 00:00:00", true,
       "2026-01-14 16:00:00 - 2026-01-15 00:00:00; 2026-04-09 00:00:00 - 2026-04-09 16:00:00",
       "2026-01-15 00:00:00 - 2026-02-01 00:00:00; 2026-04-01 00:00:00 - 2026-04-09 00:00:00",
       "2026-02-01 00:00:00 - 2026-04-01 00:00:00"},
      {"daily series: days only", "2026-01-15 00:00:00", "2026-04-09 00:00:00",
       "2025-01-01 00:00:00", "2026-12-01 00:00:00", false, "",
       "2026-01-15 00:00:00 - 2026-04-09 00:00:00", ""},
      {"span ends mid-day: that day and later from hours", "2026-03-01 00:00:00",
       "2026-03-20 00:00:00", "2026-03-01 00:00:00", "2026-03-10 13:00:00", true,
       "2026-03-10 00:00:00 - 2026-03-20 00:00:00", "2026-03-01 00:00:00 - 2026-03-10 00:00:00",
       ""},
      {"span starts mid-day: its first day from hours", "2026-03-01 00:00:00",
       "2026-03-05 00:00:00", "2026-03-02 05:00:00", "2026-03-10 00:00:00", true,
       "2026-03-01 00:00:00 - 2026-03-03 00:00:00", "2026-03-03 00:00:00 - 2026-03-05 00:00:00",
       ""},
      {"no whole day inside the span", "2026-03-01 00:00:00", "2026-03-05 00:00:00",
       "2026-03-04 05:00:00", "2026-03-10 00:00:00", true,
       "2026-03-01 00:00:00 - 2026-03-05 00:00:00", "", ""},
      {"window apart from the span", "2026-03-01 00:00:00", "2026-03-05 00:00:00",
       "2026-05-01 00:00:00", "2026-06-01 00:00:00", true,
       "2026-03-01 00:00:00 - 2026-03-05 00:00:00", "", ""},
      {"exactly one month", "2026-02-01 00:00:00", "2026-03-01 00:00:00", "2026-01-01 00:00:00",
       "2026-06-01 00:00:00", true, "", "", "2026-02-01 00:00:00 - 2026-03-01 00:00:00"},
      {"one day", "2026-02-14 00:00:00", "2026-02-15 00:00:00", "2026-01-01 00:00:00",
       "2026-06-01 00:00:00", true, "", "2026-02-14 00:00:00 - 2026-02-15 00:00:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadPlan p = PlanRead({T(c.from), T(c.to)}, {T(c.spanStart), T(c.spanEnd)}, c.months);
    EXPECT_EQ(Text(p.hours), c.hours);
    EXPECT_EQ(Text(p.days), c.days);
    // The optional is wrapped as a one-element list so that Text can print it; no months compares
    // as "".
    EXPECT_EQ(p.months ? Text({*p.months}) : "", c.monthRange);
    // Callers such as rollupPlan drop a plan for which this is false, so it must hold exactly when
    // days or months are expected.
    EXPECT_EQ(p.UsesRollups(), !c.days.empty() || !c.monthRange.empty());
  }
}

}  // namespace
}  // namespace orvane::models
