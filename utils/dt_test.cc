/*
 * Checks the date helpers of utils/dt.h, which take and return dates and times as text. The
 * fixture switches the process to a zone eight hours ahead of UTC around each test, so a helper
 * that used local time by mistake would give shifted results. Most tests run a table of inputs and
 * expected outputs. A rule that recurs in them is that the arithmetic helpers read unreadable text
 * as 0001-01-01 00:00:00 and carry on from there. Where a failure is to be reported, LogCapture
 * collects the log records for the test to count.
 */
#include "utils/dt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "utils/testing/testing.h"

namespace utils {
namespace {

using testing_util::LogCapture;

// Every date test runs under a non-UTC local zone: results must not move.
class Dt : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library reread TZ; changing the variable alone need not affect later local-time
    // conversions.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Kept apart from the text because an unset TZ and an empty one differ: TearDown must unset the
  // first and restore the second.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(Dt, ParseIsStrict) {
  // Each entry breaks one rule: day, month or time out of range, wrong separator, stray space,
  // missing digit or missing part. 1900 is divisible by 100 but not by 400, so it has no 29
  // February, while 2000 below does.
  const char* unreadable[] = {
      "2021-02-29 00:00:00",  "2021-04-31 00:00:00",
      "2021-13-01 00:00:00",  "2021-00-10 00:00:00",
      "2021-03-01 24:00:00",  "2021-03-01 10:60:00",
      "2021-03-01 10:00:60",  "2021-03-01T10:00:00",
      " 2021-03-01 10:00:00", "2021-03-01 10:00:00 ",
      "2021-3-01 10:00:00",   "2021-03-01",
      "1900-02-29 00:00:00",  "",
  };
  for (const char* t : unreadable) EXPECT_FALSE(ParseDateTime(t).has_value()) << t;
  EXPECT_TRUE(ParseDateTime("2020-02-29 23:59:59").has_value());
  EXPECT_TRUE(ParseDateTime("2000-02-29 00:00:00").has_value());
  // Seconds count from the start of year 1, so zero is a valid result. An empty optional would not
  // compare equal to it.
  EXPECT_EQ(ParseDateTime("0001-01-01 00:00:00"), 0);
  EXPECT_EQ(ParseDate("0001-01-02"), 86400);
}

TEST_F(Dt, HourMinuteAndDayArithmetic) {
  // 525600 minutes are 365 days, which lead from 2024-02-29 to 2025-02-28. AddOneDay takes a bare
  // date, so text with a time is unreadable to it and yields the day after 0001-01-01.
  struct Case {
    std::string got, want;
  } cases[] = {
      {AddOneHour("2021-03-01 23:00:00"), "2021-03-02 00:00:00"},
      {AddOneHour("2020-12-31 23:30:00"), "2021-01-01 00:30:00"},
      {AddOneHour("2020-02-28 23:00:00"), "2020-02-29 00:00:00"},
      {AddOneHour("garbage"), "0001-01-01 01:00:00"},
      {AddMinute("2021-03-01 00:10:00", -20), "2021-02-28 23:50:00"},
      {AddMinute("2024-02-29 12:00:00", 525600), "2025-02-28 12:00:00"},
      {AddOneDay("2020-02-28"), "2020-02-29"},
      {AddOneDay("2021-02-28"), "2021-03-01"},
      {AddOneDay("2100-02-28"), "2100-03-01"},
      {AddOneDay("2021-12-31"), "2022-01-01"},
      {AddOneDay("2021-03-01 10:00:00"), "0001-01-02"},
      {AddDays("2021-03-01", -1), "2021-02-28"},
      {AddDays("2000-03-01", -1), "2000-02-29"},
      {AddDays("2021-01-31", 365), "2022-01-31"},
      {AddDays("0001-01-01", -1), "0000-12-31"},
      {AddDays("0000-01-01", -1), "-0001-12-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(Dt, GetTimeStrSlices) {
  EXPECT_EQ(GetTimeStr("2021-03-01 10:00:00", 60, 6, 0), "2021-03-01 10:00:00");
  EXPECT_EQ(GetTimeStr("2021-03-01 10:00:00", 60, 6, 5), "2021-03-01 10:50:00");
  // The index may equal the slice count, which gives the end of the span: 6 slices of 10 minutes
  // reach 11:00. With a rounded slice the end is missed, as 7 times 8 s below stops at 56 s.
  EXPECT_EQ(GetTimeStr("2021-03-01 10:00:00", 60, 6, 6), "2021-03-01 11:00:00");
  EXPECT_EQ(GetTimeStr("2021-03-01 10:00:00", 1, 7, 7), "2021-03-01 10:00:56");  // 60/7 = 8 s
  EXPECT_EQ(GetTimeStr("bad", 60, 6, 1), "0001-01-01 00:10:00");
}

TEST_F(Dt, UnixSeconds) {
  struct Case {
    int64_t unix;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {1614592800, "2021-03-01 10:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeStamp2StrL(c.unix), c.text) << c.unix;
    // The same rows read backwards; taking the text as Shanghai time would be off by 28800
    // seconds.
    EXPECT_EQ(Str2TimeStampL(c.text), c.unix) << c.text;
  }
}

TEST_F(Dt, Str2TimeStampLReportsUnreadableText) {
  LogCapture cap;
  int64_t parsed = 0;
  Error err = ParseTimeStamp("2021-02-30 00:00:00", &parsed);
  // The output is set on failure too, to year 1 expressed in Unix seconds.
  EXPECT_EQ(parsed, -62135596800);
  EXPECT_EQ(err.Text(), "parsing time \"2021-02-30 00:00:00\" as \"" + std::string(kDateTimeForm) +
                            "\": cannot parse");
  EXPECT_TRUE(cap.Lines().empty());  // ParseTimeStamp only returns
  // The call must stay on the very next line: the logged message carries the caller's line number,
  // and anything inserted between the two breaks the comparison.
  int line = __LINE__ + 1;
  EXPECT_EQ(Str2TimeStampL("2021-02-30 00:00:00"), -62135596800);
  auto crit = cap.Texts(LogLevel::kCritical);
  // One failure gives two critical records, the located message and then the stack trace. ASSERT
  // stops the test here, before crit[0] is read from a list that may be empty.
  ASSERT_EQ(crit.size(), 2u);
  EXPECT_EQ(crit[0], err.Text() + " -- " + __FILE__ + ":" + std::to_string(line));
}

TEST_F(Dt, DtDiffInNanosecondsSaturates) {
  constexpr int64_t kDay = 86400LL * 1000000000LL;
  EXPECT_EQ(DtDiff("2021-03-01 00:00:00", "2021-03-02 00:00:00"), kDay);
  EXPECT_EQ(DtDiff("2021-03-02 00:00:00", "2021-03-01 00:00:00"), -kDay);
  EXPECT_EQ(DtDiff("2021-03-01 00:00:00", "2021-03-01 00:00:00"), 0);
  // The result is second minus first. Unreadable text stands for year 1, some 2020 years away, so
  // the difference hits the limit on the side of its sign.
  EXPECT_EQ(DtDiff("bad", "2021-03-01 00:00:00"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(DtDiff("2021-03-01 00:00:00", "bad"), std::numeric_limits<int64_t>::min());
  // 292 years fit, 293 do not.
  EXPECT_EQ(DtDiff("1900-01-01 00:00:00", "2192-01-01 00:00:00"), 9214646400LL * 1000000000LL);
  // The extra year, 2192, has 366 days and brings the span to 9246268800 s, beyond the roughly
  // 9223372036 s that int64_t nanoseconds can hold.
  EXPECT_EQ(DtDiff("1900-01-01 00:00:00", "2193-01-01 00:00:00"),
            std::numeric_limits<int64_t>::max());
}

// Pieces are read as numbers, padded to widths 4, 2 and 2, and the result must be a real date. A
// piece that is not a number counts as 0: "x-3-1" passes as year 0000, but "2021-a-1" fails
// because there is no month 0.
TEST_F(Dt, DtPatchTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
    bool logged;  // a piece that is not a number is reported by Atoi
  } cases[] = {
      {"2021-3-1", true, "2021-03-01", false},  {"2021-03-01", true, "2021-03-01", false},
      {"21-3-1", true, "0021-03-01", false},    {"2020-2-29", true, "2020-02-29", false},
      {"2021-+3-1", true, "2021-03-01", false}, {"2021-02-30", false, "", false},
      {"2021-02-29", false, "", false},         {"2021-04-31", false, "", false},
      {"2021-13-01", false, "", false},         {"2021-0-01", false, "", false},
      {"2021-03-32", false, "", false},         {"2021-03-01 00:00:00", false, "", false},
      {"2021/03/01", false, "", false},         {"2021-03", false, "", false},
      {"2021-03-01-", false, "", false},        {"", false, "", false},
      {"20211-3-1", false, "", false},          {"2021-a-1", false, "", true},
      {"x-3-1", true, "0000-03-01", true},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so that records of an earlier row are not counted again.
    LogCapture cap;
    auto [ok, out] = DtPatch(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(cap.Texts(LogLevel::kCritical).size(), c.logged ? 2u : 0u) << c.in;
  }
}

TEST_F(Dt, DtCheckAndItoaZero) {
  EXPECT_TRUE(DtCheck("2021-03-01"));
  EXPECT_FALSE(DtCheck("2021-3-1"));
  EXPECT_FALSE(DtCheck("2021-03-01 00:00:00"));
  EXPECT_EQ(ItoaZero(7, 2), "07");
  EXPECT_EQ(ItoaZero(123, 2), "123");
  // The width includes the minus sign, and is a minimum: longer numbers are not cut.
  EXPECT_EQ(ItoaZero(-5, 4), "-005");
  EXPECT_EQ(ItoaZero(0, 4), "0000");
  EXPECT_EQ(ItoaZero(-123, 3), "-123");
  EXPECT_EQ(ItoaZero(5, 0), "5");
}

TEST_F(Dt, NowIsUtcInBothForms) {
  auto utc_date = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // The date is taken before and after the calls, so a run that crosses midnight UTC still matches
  // one of the two.
  std::string before = utc_date();
  std::string now = GetNowUTC(kDateTimeForm);
  std::string date = GetNowUTC(kDateForm);
  std::string after = utc_date();
  ASSERT_TRUE(ParseDateTime(now).has_value()) << now;
  EXPECT_TRUE(now.substr(0, 10) == before || now.substr(0, 10) == after) << now;
  EXPECT_TRUE(date == before || date == after) << date;
  // Both texts hold whole seconds and are taken at slightly different moments, hence the two
  // seconds of slack. If just one of them were local time, they would differ by eight hours.
  EXPECT_LE(std::llabs(DtDiff(now, GetNowUTC2())), 2000000000LL);
}

}  // namespace
}  // namespace utils
