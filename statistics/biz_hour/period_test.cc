/*
 * Checks how time spans become marked seconds of one hour, and where the size classes begin. Spans
 * go in as time texts through getPeriod and markPeriod, or as plain positions through SetRange,
 * and come back through Count, Test and Text. Expected values are written by hand, except in the
 * random test, which builds its own reference.
 */
#include "statistics/biz_hour/period.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "statistics/biz_hour/count_rules.h"

namespace statistics::biz_hour {
namespace {

struct SpanCase {
  const char* start;
  const char* finish;
  int first;  // first marked position, -1 when none
  int count;
};

// The finish picks the hour, and a start before that hour is cut to position 0: 09:10:00 to
// 11:05:00 marks 0 to 299, so 300 seconds.
TEST(PeriodTest, MarksSpanSecondsWithinTheFinishHour) {
  const SpanCase cases[] = {
      {"2021-03-01 10:15:00", "2021-03-01 10:15:30", 900, 30},
      {"2021-03-01 10:00:00", "2021-03-01 10:59:59", 0, 3599},  // finish second not marked
      {"2021-03-01 10:00:00", "2021-03-01 11:00:00", -1, 0},    // finish at position 0
      {"", "2021-03-01 10:30:00", 0, 1800},                     // unreadable start: from 0
      {"2021-03-01 10:20:00", "2021-03-01 10:20:00", -1, 0},    // empty span
      {"2021-03-01 10:40:00", "2021-03-01 10:20:00", -1, 0},    // start after finish
      {"2021-03-01 10:59:30", "2021-03-01 11:00:30", 0, 30},    // crosses the hour
      {"2021-03-01 09:10:00", "2021-03-01 11:05:00", 0, 300},   // starts hours earlier
      {"2021-03-01 10:10:00", "", -1, 0},                       // unreadable finish
  };
  for (const auto& c : cases) {
    common::PeriodBitmap b = getPeriod(common::PeriodBitmap{}, c.start, c.finish);
    SCOPED_TRACE(std::string(c.start) + " .. " + c.finish);
    EXPECT_EQ(b.Count(), c.count);
    if (c.first >= 0) {
      EXPECT_TRUE(b.Test(c.first));
      // The first operand keeps a span that begins at 0 from asking for position -1.
      EXPECT_FALSE(c.first > 0 && b.Test(c.first - 1));
      EXPECT_TRUE(b.Test(c.first + c.count - 1));
      // The range is half-open: for 900 and 30, second 929 is marked and 930 is not.
      EXPECT_FALSE(b.Test(c.first + c.count));
    }
    EXPECT_EQ(b.Text().size(), 3600u);
  }
}

TEST(PeriodTest, OverlapsCountOnceInOneBitmapAndAcrossUnion) {
  common::PeriodBitmap one;
  markPeriod(&one, "2021-03-01 10:00:00", "2021-03-01 10:00:10");
  markPeriod(&one, "2021-03-01 10:00:05", "2021-03-01 10:00:20");
  EXPECT_EQ(one.Count(), 20);

  common::PeriodBitmap a = getPeriod({}, "2021-03-01 10:00:00", "2021-03-01 10:00:10");
  common::PeriodBitmap b = getPeriod({}, "2021-03-01 10:00:05", "2021-03-01 10:00:20");
  // Despite its name this must act as a union: an exclusive or would clear the shared seconds 5 to
  // 9 and leave 15 marked, not 20.
  common::PeriodBitmap u = getPeriodXOR(a, b);
  EXPECT_EQ(u, one);
  EXPECT_EQ(a.Count(), 10);  // inputs unchanged
  EXPECT_EQ(u.Text().substr(0, 21), std::string(20, '1') + "0");
}

TEST(PeriodTest, RunsMatchAPlainBitArray) {
  // The fixed seed gives the same ranges on every run, so a failing round can be repeated.
  std::mt19937 rnd(42);
  for (int round = 0; round < 200; ++round) {
    common::PeriodBitmap a, b;
    std::vector<bool> ref(3600);
    for (int k = 0; k < 12; ++k) {
      // from runs from -50 to 3649, so ranges also stick out at both ends of the hour and must be
      // clipped; a len of 0 must mark nothing. The cast comes before the subtraction, which would
      // wrap in unsigned arithmetic.
      int from = static_cast<int>(rnd() % 3700) - 50, len = static_cast<int>(rnd() % 400);
      ((k % 2) ? a : b).SetRange(from, from + len);
      for (int p = std::max(0, from); p < std::min(3600, from + len); ++p) ref[p] = true;
    }
    a.Union(b);
    std::string want;
    for (bool v : ref) want += v ? '1' : '0';
    ASSERT_EQ(a.Text(), want) << "round " << round;
    ASSERT_EQ(a.Count(), std::count(want.begin(), want.end(), '1'));
    for (int p : {0, 1, 1799, 3598, 3599}) ASSERT_EQ(a.Test(p), ref[p]);
  }
}

// Only minutes and seconds count, 15 * 60 + 30 = 930; a text without its date gives 0, as an empty
// one does.
TEST(PeriodTest, Time2Pos) {
  EXPECT_EQ(time2pos("2021-03-01 10:15:30"), 930);
  EXPECT_EQ(time2pos("2021-03-01 23:59:59"), 3599);
  EXPECT_EQ(time2pos(""), 0);
  EXPECT_EQ(time2pos("10:15:30"), 0);
}

TEST(SizeClassTest, BoundsGoToTheUpperClass) {
  const std::pair<int64_t, int> cases[] = {
      {-5, 0},         {0, 0},          {10485759, 0},    {10485760, 1},    {104857599, 1},
      {104857600, 2},  {209715200, 3},  {524288000, 4},   {1073741823, 4},  {1073741824, 5},
      {2147483648, 6}, {5368709120, 7}, {10737418239, 7}, {10737418240, 8}, {INT64_MAX, 8}};
  for (auto [size, cls] : cases) EXPECT_EQ(sizeClass(size), cls) << size;
}

}  // namespace
}  // namespace statistics::biz_hour
