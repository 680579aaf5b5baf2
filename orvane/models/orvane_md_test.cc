// The report queries against the harness's MariaDB and Redis.
#include "orvane/models/orvane_md.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "orvane/models/test_fixture.h"
#include "utils/dt.h"
#include "utils/json.h"

namespace orvane::models {
namespace {

using namespace orvane::testenv;

// Reset runs before each test of this fixture, because the tests reuse the same ids, dates and
// cache keys, and one of them counts the keys in Redis.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

// Flattens the rows to "date=TrafficUp " pieces in the order given, so a single string comparison
// checks dates, figures, order and the number of rows.
std::string dates(const MorlaDataList& rows) {
  std::string s;
  for (const auto& r : rows) s += r.Dt + "=" + std::to_string(r.TrafficUp) + " ";
  return s;
}

// TimeZone is UTC minus local time, so -8 moves the window of 2021-09-01 to 2021-09-03 to the UTC
// hours from 2021-08-31 16:00 up to, but not including, 2021-09-03 16:00. The four hours of user
// 1001 sit just inside and just outside both edges, and the 5000 of user 1002 must not show up.
TEST_F(ModelsTest, RootDailyShiftsTheWindowAndDatesByTheTimeZone) {
  RootHour("1001", "2021-08-31 15:00:00", 1);    // local 2021-08-31 23:00 at UTC+8
  RootHour("1001", "2021-08-31 16:00:00", 20);   // local 2021-09-01 00:00
  RootHour("1001", "2021-09-03 15:00:00", 30);   // local 2021-09-03 23:00
  RootHour("1001", "2021-09-03 16:00:00", 400);  // local 2021-09-04 00:00
  RootHour("1002", "2021-09-02 00:00:00", 5000);

  MorlaDataList rows;
  ASSERT_TRUE(GetRootDaily({"2021-09-01", "2021-09-03", "1001", -8}, &rows).ok());
  // The query promises no order of dates, so the rows are sorted before their text is compared.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Dt < b.Dt; });
  EXPECT_EQ(dates(rows), "2021-09-01=20 2021-09-03=30 ");
  for (const auto& r : rows) EXPECT_EQ(r.UserId, "1001");
  // The key carries the day after the inclusive DtEnd, and the time zone as its last part, so the
  // same dates asked for in another zone get their own entry.
  EXPECT_GT(CacheTtl("qx_rd__2021-09-01_2021-09-04_1001_-8"), 0);
  EXPECT_LE(CacheTtl("qx_rd__2021-09-01_2021-09-04_1001_-8"), 600);

  // UTC dates: both hours of 2021-09-03 fall on that date; a separate entry.
  ASSERT_TRUE(GetRootDaily({"2021-09-01", "2021-09-03", "1001", 0}, &rows).ok());
  // The two hours of 2021-08-31 now lie before the window, which leaves 30 + 400 = 430. The result
  // also shows that the rows of the previous call were replaced, not added to.
  EXPECT_EQ(dates(rows), "2021-09-03=430 ");
  EXPECT_GT(CacheTtl("qx_rd__2021-09-01_2021-09-04_1001_0"), 0);
}

TEST_F(ModelsTest, FiguresOfARange) {
  // Minimum bitrates skip hours without a transfer (stored as 0).
  RootHour("1001", "2021-09-01 01:00:00", 10, 1, 5, 9);
  // The last two arguments are the upload minimum and maximum bitrate. This zero minimum must not
  // win: over 5, 0 and 7 the range answers 5, while the maximum over 9, 3 and 4 is 9.
  RootHour("1001", "2021-09-01 02:00:00", 20, 2, 0, 3);
  RootHour("1001", "2021-09-02 03:00:00", 30, 3, 7, 4);
  common::MorlaData sum;
  ASSERT_TRUE(GetRootSum({"2021-09-01", "2021-09-02", "1001", 0}, &sum).ok());
  EXPECT_EQ(sum.TrafficUp, 60);
  EXPECT_EQ(sum.TrafficDown, 6);
  EXPECT_EQ(sum.MaxBitrateUp, 9);
  EXPECT_EQ(sum.MinBitrateUp, 5);
  EXPECT_EQ(sum.MinBitrateDown, 0);  // no hour had one
  EXPECT_EQ(sum.FileCntUp, 3);
  EXPECT_EQ(sum.Size, 60);
  EXPECT_EQ(sum.UserId, "");
  EXPECT_EQ(sum.Dt, "");

  MorlaDataList rows;
  ASSERT_TRUE(GetRootDaily({"2021-09-01", "2021-09-01", "1001", 0}, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  // The daily form skips zeros in the same way: this date holds the minima 5 and 0 and the maxima
  // 9 and 3.
  EXPECT_EQ(rows[0].MinBitrateUp, 5);
  EXPECT_EQ(rows[0].MaxBitrateUp, 9);

  common::GetRootTotalRsp total;
  ASSERT_TRUE(GetRootTotal("1001", &total).ok());
  // A total takes no range, so it covers all three seeded hours, 10 + 20 + 30 = 60, and its
  // DtStart and DtEnd are the stored hours themselves, not dates.
  EXPECT_EQ(total.MorlaData_.TrafficUp, 60);
  EXPECT_EQ(total.DtStart, "2021-09-01 01:00:00");
  EXPECT_EQ(total.DtEnd, "2021-09-02 03:00:00");
  EXPECT_GT(CacheTtl("qx_rt__1001"), 0);
}

TEST_F(ModelsTest, ProjectAndUserTwins) {
  // The rows cross two projects with two users: p1 gathers 10 + 400 = 410 over both users, and u1
  // gathers 10 + 20 = 30 over both projects. Grouping by the wrong column would give a different
  // figure.
  ProjectHour("p1", "u1", "2021-09-02 01:00:00", 10);
  ProjectHour("p2", "u1", "2021-09-02 02:00:00", 20);
  ProjectHour("p1", "u2", "2021-09-02 03:00:00", 400);
  const ReportRange day{"2021-09-02", "2021-09-02", "", 0};

  MorlaDataList rows;
  ReportRange r = day;
  r.Id = "p1";
  ASSERT_TRUE(GetProjectDaily(r, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TrafficUp, 410);
  EXPECT_EQ(rows[0].ProjectId, "p1");
  EXPECT_EQ(rows[0].UserId, "");

  r.Id = "u1";  // a user's figures add up all of its projects
  ASSERT_TRUE(GetUserDaily(r, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TrafficUp, 30);
  EXPECT_EQ(rows[0].UserId, "u1");
  common::MorlaData sum;
  ASSERT_TRUE(GetUserSum(r, &sum).ok());
  EXPECT_EQ(sum.TrafficUp, 30);
  EXPECT_GT(CacheTtl("qx_us__2021-09-02_2021-09-03_u1_0"), 0);

  common::GetProjectTotalRsp total;
  ASSERT_TRUE(GetProjectTotal("p1", &total).ok());
  EXPECT_EQ(total.MorlaData_.TrafficUp, 410);
  EXPECT_GT(CacheTtl("qx_pt__p1"), 0);
}

TEST_F(ModelsTest, EmptyRangesCacheSumsAndTotalsButNoDailySeries) {
  const ReportRange r{"2021-09-01", "2021-09-03", "1001", 0};
  const CompanyRange c{"2021-09-01", "2021-09-03", "7"};
  MorlaDataList rows;
  ASSERT_TRUE(GetRootDaily(r, &rows).ok());
  EXPECT_TRUE(rows.empty());
  OverViewList ov_rows;
  ASSERT_TRUE(GetCompanyDaily(c, &ov_rows).ok());
  EXPECT_TRUE(ov_rows.empty());
  common::MorlaData sum;
  // A leftover figure in the output record, to prove that a query without data overwrites the
  // record with zeros.
  sum.TrafficUp = 99;
  ASSERT_TRUE(GetRootSum(r, &sum).ok());
  // Comparing the encoded texts checks the encoded fields together instead of one by one.
  EXPECT_EQ(utils::EncodeValue(sum), utils::EncodeValue(common::MorlaData{}));
  common::GetRootTotalRsp total;
  ASSERT_TRUE(GetRootTotal("1001", &total).ok());
  EXPECT_EQ(total.DtStart, "");
  EXPECT_EQ(total.DtEnd, "");
  common::OverView ov;
  ASSERT_TRUE(GetCompanySum(c, &ov).ok());
  EXPECT_EQ(ov.CntN, 0);
  // Unlike the root sum, which leaves its ids empty, the company sum carries the requested company
  // id even without data.
  EXPECT_EQ(ov.CompanyId, "7");

  // Redis answers -2 as the time to live of a key that does not exist.
  EXPECT_EQ(CacheTtl("qx_rd__2021-09-01_2021-09-04_1001_0"), -2);
  // Company keys hold DtEnd as given, here 2021-09-03, whereas the root keys hold the following
  // day, 2021-09-04. A check on a wrongly built key would also see -2 and prove nothing.
  EXPECT_EQ(CacheTtl("qx_od__2021-09-01_2021-09-03_7"), -2);
  for (const char* key :
       {"qx_rs__2021-09-01_2021-09-04_1001_0", "qx_rt__1001", "qx_os__2021-09-01_2021-09-03_7"}) {
    EXPECT_GT(CacheTtl(key), 0) << key;
    EXPECT_LE(CacheTtl(key), 600) << key;
  }
}

// The cache returns its failures; the query reports each once, at critical
// level with its own place, and answers from MySQL as on a miss.
TEST_F(ModelsTest, CacheFailuresAreReportedOnceByTheQuery) {
  RootHour("1001", "2021-09-02 10:00:00", 30);
  const ReportRange r{"2021-09-02", "2021-09-02", "1001", 0};
  utils::Error err;
  struct Case {
    const char* key;
    std::vector<std::string> store;  // the Redis command that spoils the key
    // Text that the first critical message has to contain.
    const char* reported;
  } cases[] = {
      {"qx_rs__2021-09-02_2021-09-03_1001_0",
       {"SET", "qx_rs__2021-09-02_2021-09-03_1001_0", "not json"},
       ""},
      {"qx_rs__2021-09-02_2021-09-03_1001_0",
       {"HSET", "qx_rs__2021-09-02_2021-09-03_1001_0", "f", "v"},
       "WRONGTYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store[0]);
    // Both cases spoil the same key, and the query of the first round may store a good string
    // there. HSET on a string key fails, so the key is deleted before it is spoiled again.
    cache::Get().Do({"DEL", c.key}, &err);
    cache::Get().Do(c.store, &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    // Capturing starts after the key has been spoiled, so the messages counted below come from the
    // query.
    testing_util::LogCapture logs;
    common::MorlaData sum;
    ASSERT_TRUE(GetRootSum(r, &sum).ok());
    EXPECT_EQ(sum.TrafficUp, 30);
    const auto critical = logs.Texts(utils::LogLevel::kCritical);
    ASSERT_EQ(critical.size(), 2u);  // the located message and the stack trace
    EXPECT_NE(critical[0].find(c.reported), std::string::npos) << critical[0];
    EXPECT_NE(critical[0].find(" -- "), std::string::npos) << critical[0];
    EXPECT_NE(critical[0].find("morla_query.cc:"), std::string::npos) << critical[0];
  }
  cache::Get().Do({"DEL", cases[0].key}, &err);
}

// The fillers work on their arguments alone, so this test uses no fixture and touches neither
// MySQL nor Redis.
TEST(GapFiller, OneRowPerDate) {
  struct Case {
    std::string start, end;
    std::vector<std::string> data_dates;
    std::string want;  // dates, "*" marking rows that carry data
  } cases[] = {
      {"2021-09-01", "2021-09-03", {"2021-09-02"}, "2021-09-01 2021-09-02* 2021-09-03 "},
      {"2021-09-01", "2021-09-01", {}, "2021-09-01 "},
      {"2021-09-02", "2021-09-01", {"2021-09-01"}, ""},
      {"2021-02-27",
       "2021-03-02",
       {"2021-02-26", "2021-03-01"},
       "2021-02-27 2021-02-28 2021-03-01* 2021-03-02 "},
  };
  // The cases cover a gap on both sides of a date, a range without data, a reversed range that
  // yields nothing although a row exists, and the end of February in a common year. In the last
  // one the row of 2021-02-26 lies before the range and must be dropped.
  for (const auto& c : cases) {
    MorlaDataList rows;
    OverViewList ov_rows;
    for (const auto& d : c.data_dates) {
      common::MorlaData m;
      m.Dt = d;
      // A figure of 1 marks a row that was passed in; a filled date has 0 there and so gets no
      // "*".
      m.TrafficUp = 1;
      rows.push_back(m);
      common::OverView o;
      o.Dt = d;
      o.CntN = 1;
      ov_rows.push_back(o);
    }
    const ReportRange r{c.start, c.end, "p9", 0};
    std::string got_project, got_user, got_ov;
    for (const auto& m : GetProjectDailyPatch(r, rows)) {
      got_project += m.Dt + (m.TrafficUp ? "* " : " ");
      // The rows passed in have no id, so the id is checked on the filled dates, which take it
      // from the range.
      if (!m.TrafficUp) {
        EXPECT_EQ(m.ProjectId, "p9");
      }
    }
    for (const auto& m : GetRootDailyPatch(r, rows)) {
      got_user += m.Dt + (m.TrafficUp ? "* " : " ");
      if (!m.TrafficUp) {
        EXPECT_EQ(m.UserId, "p9");
      }
    }
    for (const auto& o : GetCompanyDailyPatch({c.start, c.end, "7"}, ov_rows)) {
      got_ov += o.Dt + (o.CntN ? "* " : " ");
      if (!o.CntN) {
        EXPECT_EQ(o.CompanyId, "7");
      }
    }
    EXPECT_EQ(got_project, c.want) << c.start << ".." << c.end;
    EXPECT_EQ(got_user, c.want);
    EXPECT_EQ(got_ov, c.want);
  }
}

// Writes each row as Dt:CntN/CntA/Size/TrafficUp/TrafficDown/CompanyId and a blank. An empty Dt or
// CompanyId leaves its place empty, as in ":15/0/20/150/4/ ".
std::string overviews(const OverViewList& rows) {
  std::string s;
  for (const auto& o : rows) {
    s += o.Dt + ":" + std::to_string(o.CntN) + "/" + std::to_string(o.CntA) + "/" +
         std::to_string(o.Size) + "/" + std::to_string(o.TrafficUp) + "/" +
         std::to_string(o.TrafficDown) + "/" + o.CompanyId + " ";
  }
  return s;
}

// cr_overview rows carry the END of their hour: the hour ending at midnight
// belongs to the new date.
void overviewFixture() {
  // The numbers are CntN, CntA and TrafficUp; each row also brings Size 5 and TrafficDown 1, as
  // the expected text for this single row shows. The CntN values of 2021-09-02 are 1, 2, 4 and 8,
  // so a sum reveals which rows went into it.
  OverViewHour("7", "2021-09-01 00:00:00", 100, 100, 100);  // 08-31 23:00-24:00
  OverViewHour("7", "2021-09-02 00:00:00", 1, 1, 10);
  OverViewHour("7", "2021-09-02 01:00:00", 2, 1, 20);
  OverViewHour("7", "2021-09-02 23:00:00", 4, 1, 40);
  OverViewHour("8", "2021-09-02 05:00:00", 8, 1, 80);
  OverViewHour("7", "2021-09-04 00:00:00", 1000, 1, 1000);  // the day after the range
}

TEST_F(ModelsTest, OverViewDailyMergesHourlyRowsPerDate) {
  overviewFixture();
  const CompanyRange all{"2021-09-01", "2021-09-03", ""};
  OverViewList rows;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(GetOverViewDaily(all, &rows).ok());
  ::testing::internal::GetCapturedStdout();
  // For 2021-09-02 the four rows of both companies merge to CntN 1+2+4+8 = 15, CntA 4, Size 4*5 =
  // 20 and TrafficUp 10+20+40+80 = 150. 2021-09-03 is a filled gap, since the row ending at
  // midnight of 2021-09-04 counts for that later date.
  EXPECT_EQ(overviews(GetOverViewDailyPatch(all, rows)),
            "2021-09-01:100/100/5/100/1/ 2021-09-02:15/4/20/150/4/ 2021-09-03:0/0/0/0/0/ ");

  // The diagnostic lines: none unless overview_stdout is on; then one per
  // row read and one per date.
  const CompanyRange one{"2021-09-01", "2021-09-03", "7"};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(GetOverViewDaily(one, &rows).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // This switch is a global, so it is turned off again below; otherwise later overview queries in
  // the same process would print too.
  common::OverviewStdout = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(GetOverViewDaily(one, &rows).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  common::OverviewStdout = false;
  // Company 7 has one hourly row on 2021-09-01 and three on 2021-09-02, hence four "req" lines,
  // and two dates with data, hence two "ov" lines. 2021-09-03 prints nothing because the gap
  // filler adds it later.
  EXPECT_EQ(out,
            "req.companyid = 7\nreq.companyid = 7\nreq.companyid = 7\nreq.companyid = 7\n"
            "ov.companyid = 7\nov.companyid = 7\n");
  const std::string want =
      "2021-09-01:100/100/5/100/1/7 2021-09-02:7/3/15/70/3/7 2021-09-03:0/0/0/0/0/7 ";
  EXPECT_EQ(overviews(GetOverViewDailyPatch(one, rows)), want);

  OverViewList company;
  ASSERT_TRUE(GetCompanyDaily(one, &company).ok());
  EXPECT_EQ(overviews(GetCompanyDailyPatch(one, company)), want);
  common::OverViewS cached;
  utils::Error err;
  ASSERT_TRUE(cache::DoGet("qx_od__2021-09-01_2021-09-03_7", &cached, &err));
  // The entry holds the two dates with data; the filled date 2021-09-03 is not part of what is
  // cached.
  EXPECT_EQ(cached.OverViewList.size(), 2u);

  // DBSIZE counts all keys of the database. The entry just read is one, so the GetOverViewDaily
  // calls above left none behind.
  auto size = cache::Get().Do({"DBSIZE"}, &err);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->integer, 1) << "only the company daily is cached";
}

TEST_F(ModelsTest, OverViewSums) {
  overviewFixture();
  common::OverView sum;
  ASSERT_TRUE(GetOverViewSum({"2021-09-02", "2021-09-03", ""}, &sum).ok());
  // Dt stays empty and CntA stays 0 in the sum form, although the daily form adds CntA up. The
  // remaining figures match those of 2021-09-02, because the range holds no other rows.
  EXPECT_EQ(overviews({sum}), ":15/0/20/150/4/ ");
  ASSERT_TRUE(GetOverViewSum({"2021-09-02", "2021-09-03", "7"}, &sum).ok());
  EXPECT_EQ(overviews({sum}), ":7/0/15/70/3/7 ");
  ASSERT_TRUE(GetCompanySum({"2021-09-02", "2021-09-03", "8"}, &sum).ok());
  EXPECT_EQ(overviews({sum}), ":8/0/5/80/1/8 ");
  EXPECT_GT(CacheTtl("qx_os__2021-09-02_2021-09-03_8"), 0);
}

// --- real time -------------------------------------------------------------

int64_t unix(const std::string& text) { return utils::Str2TimeStampL(text); }

TEST_F(ModelsTest, RealTimeDerivedHoursAndKey) {
  Progress("2021-09-01 00:00:00");  // far behind: the log answers
  // The expected first hour is the next whole hour after start, even when start is itself a whole
  // hour: 05:00 gives 06:00. Midnight is the exception and stays as it is. The last hour is end
  // cut down to the hour, so 01:59:59 gives 01:00.
  struct Case {
    std::string start, end, first, last;
  } cases[] = {
      {"2021-09-01 00:00:00", "2021-09-01 10:15:00", "2021-09-01 00:00:00", "2021-09-01 10:00:00"},
      {"2021-09-01 08:30:00", "2021-09-01 10:15:00", "2021-09-01 09:00:00", "2021-09-01 10:00:00"},
      {"2021-09-01 05:00:00", "2021-09-01 09:00:00", "2021-09-01 06:00:00", "2021-09-01 09:00:00"},
      {"2021-09-01 23:30:00", "2021-09-02 01:59:59", "2021-09-02 00:00:00", "2021-09-02 01:00:00"},
  };
  for (const auto& c : cases) {
    testing_util::LogCapture logs;
    common::RealTime rt;
    ASSERT_TRUE(GetRootRealTime("1001", unix(c.start), unix(c.end), &rt));
    const auto trace = logs.Texts(utils::LogLevel::kTrace);
    // Looks for a complete trace line, not a part of one, so the logged times must match to the
    // second.
    auto has = [&](const std::string& line) {
      return std::find(trace.begin(), trace.end(), line) != trace.end();
    };
    EXPECT_TRUE(has("GetRootRealTime startAtStr:" + c.start));
    EXPECT_TRUE(has("GetRootRealTime endAtStr:" + c.end));
    EXPECT_TRUE(has("GetRootRealTime startDt:" + c.first)) << c.start;
    EXPECT_TRUE(has("GetRootRealTime endDt:" + c.last)) << c.end;
    EXPECT_TRUE(has("[cache key]：qx_rr__1001_" + c.start + "_" + c.end));
  }
}

TEST_F(ModelsTest, RealTimeCombinesReportHoursAndLog) {
  const int64_t now = std::time(nullptr);
  // Unix time has no offset within the hour, so dropping the remainder of 3600 gives the start of
  // the UTC hour. All times below are offsets in seconds from it.
  const int64_t H = now - now % 3600;  // start of the current hour
  auto at = [&](int64_t offset) { return utils::TimeStamp2StrL(H + offset); };
  const int64_t h = 3600, m = 60;

  RootHour("r1", at(-2 * h), 1000);
  // This report hour appears in none of the expected sums. A result with 2000 too much means that
  // report hours were read past the mark or past the last whole hour.
  RootHour("r1", at(-1 * h), 2000);
  // The second argument tells the direction: 1 counts as upload, 2 as download, and 3 is left out
  // of both. Sizes are powers of two, so a wrong sum shows exactly which transfer was added or
  // lost.
  Transfer("r1", 1, 1, at(-3 * h + 30 * m));
  // One second before the report hour starts, so the log part in front of it has to reach right up
  // to that hour.
  Transfer("r1", 1, 2, at(-2 * h - 1));
  Transfer("r1", 1, 4, at(-2 * h + 10 * m));
  Transfer("r1", 1, 8, at(-1 * h + 5 * m));
  // Lies exactly on the end of several cases. "stale mark" and "under an hour", answered by the
  // log alone, include it, while "split" and "start on a whole hour" do not.
  Transfer("r1", 1, 16, at(-1 * h + 15 * m));
  Transfer("r1", 3, 32, at(-1 * h + 10 * m));
  Transfer("r1", 2, 64, at(-1 * h + 10 * m));
  Transfer("r2", 1, 128, at(-1 * h + 10 * m));
  // Creates the progress row so that the update in each round has something to change; the date is
  // a placeholder.
  Report("insert into cr_report_status (status_id, status_dt) values ('002', '2000-01-01')");

  // Starting on a whole hour other than midnight, that hour comes from the log.
  const bool midnight = (H - 2 * h) % 86400 == 0;
  struct Case {
    const char* name;
    int64_t mark, start, end, up, down;
  } cases[] = {
      // report [H-2h,H-1h) + log [start,H-2h) + [H-1h,end); end excluded
      {"split", 0, -3 * h + 30 * m, -1 * h + 15 * m, 1000 + 1 + 2 + 8, 64},
      // the hour from the mark on is not in the report yet: log covers it
      {"hour at the mark", -1 * h, -3 * h + 30 * m, 15 * m, 1000 + 1 + 2 + 8 + 16, 64},
      {"stale mark", -3 * h, -3 * h + 30 * m, -1 * h + 15 * m, 1 + 2 + 4 + 8 + 16, 64},
      {"under an hour", 0, -1 * h + 5 * m, -1 * h + 15 * m, 8 + 16, 64},
      {"end before start", 0, -1 * h + 15 * m, -2 * h, 0, 0},
      {"start on a whole hour", 0, -2 * h, -1 * h + 15 * m, midnight ? 1000 + 8 : 4 + 8, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error err;
    // The key is made of user, start and end but not of the mark. "split" and "stale mark" share
    // those times, so without the flush the second would be answered from the first one's entry.
    cache::Get().Do({"FLUSHDB"}, &err);
    Report("update cr_report_status set status_dt = '" + at(c.mark) + "' where status_id = '002'");
    common::RealTime rt;
    ASSERT_TRUE(GetRootRealTime("r1", H + c.start, H + c.end, &rt));
    EXPECT_EQ(rt.TrafficUp, c.up);
    EXPECT_EQ(rt.TrafficDown, c.down);
    EXPECT_EQ(rt.Size, 0);
    const std::string key = "qx_rr__r1_" + at(c.start) + "_" + at(c.end);
    EXPECT_GT(CacheTtl(key), 0);
    EXPECT_LE(CacheTtl(key), 30);
  }
}

TEST_F(ModelsTest, RealTimeWithoutProgressRow) {
  common::RealTime rt;
  const int64_t start = unix("2021-09-01 08:00:00"), end = unix("2021-09-01 09:00:00");
  EXPECT_FALSE(GetRootRealTime("1001", start, end, &rt));
  EXPECT_EQ(CacheTtl("qx_rr__1001_2021-09-01 08:00:00_2021-09-01 09:00:00"), -2);

  // A cached answer stands even after the progress row has gone.
  Progress("2021-09-01 00:00:00");
  // With the mark at midnight no report hour is finished for this range, so the 7 comes from the
  // log.
  Transfer("1001", 2, 7, "2021-09-01 08:10:00");
  ASSERT_TRUE(GetRootRealTime("1001", start, end, &rt));
  EXPECT_EQ(rt.TrafficDown, 7);
  // Emptying the log as well leaves the cache as the sole source of the 7, and shows that the
  // cache is asked before the progress row.
  Report("delete from cr_report_status");
  Log("delete from log_task_hour");
  ASSERT_TRUE(GetRootRealTime("1001", start, end, &rt));
  EXPECT_EQ(rt.TrafficDown, 7);
}

// Moves a table aside for the life of the value, so that queries of it fail.
struct TableAway {
  // The parameters hide the members of the same name and have been moved from by the time the body
  // runs, so the body must go through this-> to reach the stored names.
  TableAway(std::string db, std::string table) : db(std::move(db)), table(std::move(table)) {
    testing_util::Sql(this->db, "rename table " + this->table + " to " + this->table + "_away");
  }
  ~TableAway() { testing_util::Sql(db, "rename table " + table + "_away to " + table); }
  std::string db, table;
};

// A failed traffic query fails the whole call: no figure with a part left
// out is answered or cached, and the full figure is computed once the table
// is back.
TEST_F(ModelsTest, RealTimeFailsAndCachesNothingWhenAQueryFails) {
  const int64_t now = std::time(nullptr);
  const int64_t H = now - now % 3600;
  auto at = [&](int64_t offset) { return utils::TimeStamp2StrL(H + offset); };
  const int64_t h = 3600, m = 60;
  RootHour("r1", at(-2 * h), 1000);
  // Ten minutes after the start of the range and before the first report hour, so it is read from
  // the log whether the mark is stale or not.
  Transfer("r1", 1, 1, at(-3 * h + 40 * m));
  Progress("2000-01-01 00:00:00");
  struct Case {
    const char* name;
    int64_t mark;  // progress mark, from the current hour
    const char* db;
    const char* table;
    int64_t up;  // the full figure
  } cases[] = {
      {"stale mark, log alone", -3 * h, "morla_log", "log_task_hour", 1},
      {"split, report hours", 0, "morla_report", "cr_data_by_root_user_hour", 1000 + 1},
      {"split, log ends", 0, "morla_log", "log_task_hour", 1000 + 1},
  };
  // The same range serves every case. With a current mark it needs the report hour at H-2h and log
  // parts on both sides; with the stale mark it needs the log alone.
  const int64_t start = H - 3 * h + 30 * m, end = H - 1 * h + 15 * m;
  const std::string key = "qx_rr__r1_" + at(-3 * h + 30 * m) + "_" + at(-1 * h + 15 * m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error err;
    // The previous round ended by caching a full answer under this same key, which would hide the
    // failure provoked next.
    cache::Get().Do({"FLUSHDB"}, &err);
    Report("update cr_report_status set status_dt = '" + at(c.mark) + "' where status_id = '002'");
    common::RealTime rt;
    {
      TableAway away(c.db, c.table);
      EXPECT_FALSE(GetRootRealTime("r1", start, end, &rt));
      EXPECT_EQ(CacheTtl(key), -2);
    }
    // The inner block has ended, so the table is back under its name and the same call must now
    // succeed, giving for example 1000 + 1 = 1001 when the range is split.
    ASSERT_TRUE(GetRootRealTime("r1", start, end, &rt));
    EXPECT_EQ(rt.TrafficUp, c.up);
  }
}

// Ids that differ only in trailing blanks are different subjects: a query for
// one never sums the other's rows.
TEST_F(ModelsTest, IdsDifferingInTrailingBlanksAreNotMixed) {
  // Every row fills its own decimal digit, so a row mixed in by mistake is visible in the result.
  // Under a collation that pads with blanks, a plain = would treat "u1" and "u1 " as equal.
  RootHour("u1", "2021-09-01 01:00:00", 1);
  RootHour("u1 ", "2021-09-01 01:00:00", 20);
  ProjectHour("p1", "u1", "2021-09-01 01:00:00", 300);
  ProjectHour("p1", "u1 ", "2021-09-01 01:00:00", 4000);
  ProjectHour("p1 ", "u1", "2021-09-01 01:00:00", 50000);
  Progress("2021-09-01 00:00:00");
  Transfer("u1", 1, 600000, "2021-09-01 08:10:00");
  Transfer("u1 ", 1, 7000000, "2021-09-01 08:20:00");

  const ReportRange u1{"2021-09-01", "2021-09-01", "u1", 0};
  ReportRange p1 = u1;
  p1.Id = "p1";
  common::MorlaData root, user, project;
  ASSERT_TRUE(GetRootSum(u1, &root).ok());
  ASSERT_TRUE(GetUserSum(u1, &user).ok());
  ASSERT_TRUE(GetProjectSum(p1, &project).ok());
  common::RealTime rt;
  ASSERT_TRUE(GetRootRealTime("u1", unix("2021-09-01 08:00:00"), unix("2021-09-01 08:30:00"), &rt));
  EXPECT_EQ(root.TrafficUp, 1);
  // User u1 owns rows in both "p1" and "p1 ", 300 + 50000. Project p1 below likewise has rows of
  // both "u1" and "u1 ", 300 + 4000. Only the id asked for is matched exactly; the other column
  // may vary.
  EXPECT_EQ(user.TrafficUp, 50300);
  EXPECT_EQ(project.TrafficUp, 4300);
  EXPECT_EQ(rt.TrafficUp, 600000);
}

}  // namespace
}  // namespace orvane::models
