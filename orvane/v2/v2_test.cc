// The versioned routes against the harness's MariaDB and Redis, driven
// through the router. Expected figures are worked out here from the hourly
// rows the test inserts, with the Berlin offsets of 2026 written out by
// hand (summer time from 2026-03-29 01:00 UTC to 2026-10-25 01:00 UTC).
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "orvane/common/common.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/router.h"
#include "orvane/models/complete_through.h"
#include "orvane/models/owners.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "orvane/v2/encoding.h"
#include "orvane/v2/routes.h"
#include "orvane/v2/zone.h"
#include "utils/dt.h"
#include "utils/json.h"

namespace orvane::v2 {
namespace {

using namespace orvane::testenv;
using utils::Json;

constexpr int64_t kSummerFrom = 1774746000;  // 2026-03-29 01:00:00 UTC
constexpr int64_t kSummerTo = 1792890000;    // 2026-10-25 01:00:00 UTC

// The summer span is half open. 2026-10-25 00:00 UTC still has 7200 and is 02:00 in Berlin; 01:00
// UTC has 3600 and is 02:00 again. Only dates of 2026 are covered.
int64_t berlinOffset(int64_t utc) { return utc >= kSummerFrom && utc < kSummerTo ? 7200 : 3600; }

// Brings the parsed value to Unix seconds, the scale of kSummerFrom and of the interval bounds.
// The text must be a valid date and time, since the result is dereferenced unchecked.
int64_t unixOf(const std::string& dt) { return *utils::ParseDateTime(dt) - 62135596800; }
// berlinDate adds the offset before formatting, so the text shows local time: 2026-10-24 22:00 UTC
// plus 7200 seconds gives the date 2026-10-25.
std::string textOf(int64_t unix) { return utils::TimeStamp2StrL(unix); }
// The Berlin local date of a UTC instant, as year-month-day.
std::string berlinDate(int64_t utc) { return textOf(utc + berlinOffset(utc)).substr(0, 10); }

// ---- zones, without a database ---------------------------------------------

TEST(V2Zone, LocalDaysAcrossDaylightSavingChanges) {
  // Both dates are included in the range. The month case starts on the 15th, so January counts 17
  // days; March loses one hour to summer time (31 * 24 - 1 = 743), and April holds only its first
  // two days.
  struct Case {
    const char* tz;
    const char* from;
    const char* to;
    Granularity g;
    std::vector<std::string> starts;
    std::vector<int64_t> hours;  // of each interval
  } cases[] = {
      {"Europe/Berlin",
       "2026-10-24",
       "2026-10-26",
       Granularity::kDay,
       {"2026-10-24T00:00:00+02:00", "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00"},
       {24, 25, 24}},
      {"Europe/Berlin",
       "2026-03-28",
       "2026-03-30",
       Granularity::kDay,
       {"2026-03-28T00:00:00+01:00", "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
       {24, 23, 24}},
      {"Europe/Berlin",
       "2026-01-15",
       "2026-04-02",
       Granularity::kMonth,
       {"2026-01-15T00:00:00+01:00", "2026-02-01T00:00:00+01:00", "2026-03-01T00:00:00+01:00",
        "2026-04-01T00:00:00+02:00"},
       {17 * 24, 28 * 24, 31 * 24 - 1, 2 * 24}},
      {"UTC", "2026-10-25", "2026-10-25", Granularity::kDay, {"2026-10-25T00:00:00+00:00"}, {24}},
      {"America/New_York",
       "2026-11-01",
       "2026-11-01",
       Granularity::kDay,
       {"2026-11-01T00:00:00-04:00"},
       {25}},
      // Santiago skips midnight when summer time begins: that day starts at 01:00.
      {"America/Santiago",
       "2026-09-06",
       "2026-09-06",
       Granularity::kDay,
       {"2026-09-06T01:00:00-03:00"},
       {23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.from);
    LocalRange r;
    std::string why;
    // An ASSERT, because the checks below index into the intervals, which mean nothing after a
    // refusal.
    ASSERT_EQ(ResolveRange(c.tz, *ReadLocalDate(c.from), *ReadLocalDate(c.to), c.g, &r, &why),
              ZoneRefusal::kNone)
        << why;
    ASSERT_EQ(r.intervals.size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(r.intervals[i].start, c.starts[i]);
      // The length is taken from UTC instants, so the 25 and 23 hour days show up here although
      // their local dates look like any other.
      EXPECT_EQ((r.intervals[i].end - r.intervals[i].begin) / 3600, c.hours[i]);
      // Stored figures are per whole UTC hour, so an interval has to begin on one.
      EXPECT_EQ(r.intervals[i].begin % 3600, 0);
      if (i > 0) {
        // No gap and no overlap: an hour belongs to exactly one interval, which the single pass
        // that folds hours into intervals depends on.
        EXPECT_EQ(r.intervals[i].begin, r.intervals[i - 1].end);
      }
    }
    // The queries are given the outer bounds, so these must match the first and last interval.
    EXPECT_EQ(r.begin, r.intervals.front().begin);
    EXPECT_EQ(r.end, r.intervals.back().end);
  }
}

// Local midnight of 2026-10-25 is 22:00 UTC the day before. Counting from there, index 2 is 02:00
// in summer time and index 3 is 02:00 in winter time; only the offset tells them apart. The last
// local hour, 23:00, therefore has index 24 and not 23.
TEST(V2Zone, TheLongDayHasTwoHoursAtTwo) {
  LocalRange r;
  std::string why;
  ASSERT_EQ(ResolveRange("Europe/Berlin", *ReadLocalDate("2026-10-25"),
                         *ReadLocalDate("2026-10-25"), Granularity::kHour, &r, &why),
            ZoneRefusal::kNone);
  ASSERT_EQ(r.intervals.size(), 25u);
  EXPECT_EQ(r.intervals[2].start, "2026-10-25T02:00:00+02:00");
  EXPECT_EQ(r.intervals[3].start, "2026-10-25T02:00:00+01:00");
  EXPECT_EQ(r.intervals[24].start, "2026-10-25T23:00:00+01:00");
  EXPECT_EQ(r.intervals[0].begin, unixOf("2026-10-24 22:00:00"));
}

// The refusal depends on the range as well as on the zone: Lord Howe passes in January and is
// refused in June. A name shaped like a file path must come back as an unknown zone.
TEST(V2Zone, RefusesWhatHourlyFiguresCannotAnswer) {
  struct Case {
    const char* tz;
    const char* from;
    ZoneRefusal want;
  } cases[] = {
      {"Asia/Kolkata", "2026-10-25", ZoneRefusal::kNotWholeHours},
      {"Asia/Kathmandu", "2026-10-25", ZoneRefusal::kNotWholeHours},
      // +11 in its summer, +10:30 in its winter: refused only where it is +10:30.
      {"Australia/Lord_Howe", "2026-06-01", ZoneRefusal::kNotWholeHours},
      {"Australia/Lord_Howe", "2026-01-10", ZoneRefusal::kNone},
      {"Mars/Olympus_Mons", "2026-10-25", ZoneRefusal::kUnknown},
      {"../../etc/passwd", "2026-10-25", ZoneRefusal::kUnknown},
      {"Europe/Berlin", "2026-10-25", ZoneRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    LocalRange r;
    std::string why;
    // The same date as from and to makes a range of one day, so only the offsets of that day
    // count.
    const LocalDate d = *ReadLocalDate(c.from);
    EXPECT_EQ(ResolveRange(c.tz, d, d, Granularity::kDay, &r, &why), c.want) << why;
  }
}

// ---- the routes --------------------------------------------------------------

class V2RoutesTest : public ::testing::Test {
 protected:
  // Authentication mode and scope are process-wide, so each test sets them itself. Rows a
  // broken-off run may have left are deleted before the test inserts its own.
  void SetUp() override {
    Reset();
    controllers::setupRoute(&router_);
    common::AuthMode = false;
    common::SetScope(openScope());
    Log("delete from project where id like 'v2p%'");
    Log("delete from `user` where user_id in ('v2rA','v2rB')");
  }
  void TearDown() override {
    Log("delete from project where id like 'v2p%'");
    Log("delete from `user` where user_id in ('v2rA','v2rB')");
    // A test that stops at a failed ASSERT skips its own reset and would leave this pointing at a
    // watch that no longer exists.
    models::CompleteThrough = nullptr;
    common::AuthMode = true;
    common::SetScope(common::TenantScope{});
    models::ForgetOwners();
  }
  // With AuthMode off the scope is not consulted by these routes, so the tests of figures run as
  // any root user; the scope test at the end sets both itself.
  static common::TenantScope openScope() {
    common::TenantScope scope;
    scope.mode = common::ScopeMode::kOpen;
    return scope;
  }

  // Hands a request built in memory to the router, so routing and controller run without a socket.
  // root names the calling user and goes into the token; extra headers are added after the two
  // standard ones and do not replace them.
  web::Response Call(const std::string& target, orvane_test::Headers headers = {},
                     const std::string& root = "1001") {
    web::Request req;
    req.method = "GET";
    req.target = target;
    const auto q = target.find('?');
    // Without a question mark q is npos, substr then takes the whole target as the path, and the
    // query stays empty.
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.remote_ip = "127.0.0.1";
    req.remote = "127.0.0.1:40000";
    req.headers = {{"x-us-authtype", "1"}, {"x-us-token", root + "_secret"}};
    for (auto& h : headers) req.headers.push_back(h);
    web::Response rsp;
    router_.Handle(req, &rsp);
    return rsp;
  }
  Json CallJson(const std::string& target) {
    const web::Response rsp = Call(target);
    // A handler that succeeds sets no status and leaves 0, which stands for 200 here and in the
    // other tests.
    EXPECT_EQ(rsp.status == 0 ? 200 : rsp.status, 200) << target << " " << rsp.body;
    EXPECT_EQ(rsp.content_type, "application/json; charset=utf-8");
    return Json::parse(rsp.body);
  }

  web::Router router_;
};

// Returns the first header with exactly this name, compared case by case. The text for a missing
// one lets a test compare for absence like for any value.
std::string header(const web::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(none)";
}

const std::string kApi = "/morla/api/v2/stat/";

// One row per UTC hour from first to last with figures that differ by hour:
// traffic_up = the hour's index + 1, max_bitrate_up = index % 7, a minimum
// bitrate on every third hour only.
struct HourRow {
  // The start of the hour in Unix seconds, UTC.
  int64_t at;
  // A min_up of 0 stands for an hour without a minimum and not for a bitrate of zero.
  int64_t up, min_up, max_up;
};
// Both ends are included. The index 0 row has traffic 1, minimum 100 and maximum 0; index 3 has
// traffic 4, minimum 100 + 111 % 50 = 111 and maximum 3. The returned rows are what the tests
// compute their expectations from.
std::vector<HourRow> rootHours(const std::string& user, const std::string& first,
                               const std::string& last) {
  std::vector<HourRow> rows;
  std::string values;
  int64_t i = 0;
  for (int64_t t = unixOf(first); t <= unixOf(last); t += 3600, ++i) {
    const HourRow r{t, i + 1, i % 3 == 0 ? 100 + (i * 37) % 50 : 0, i % 7};
    rows.push_back(r);
    if (!values.empty()) values += ",";
    // The file count is 1 in each row, so its sum over an interval tells how many hours went into
    // it. The size repeats traffic_up.
    values += "('" + user + "','" + textOf(t) + "'," + std::to_string(r.up) + "," +
              std::to_string(r.min_up) + "," + std::to_string(r.max_up) + ",1," +
              std::to_string(r.up) + ")";
  }
  Report(
      "insert into cr_data_by_root_user_hour (user_id, dt, traffic_up, min_bitrate_up, "
      "max_bitrate_up, file_cnt_up, size) values " +
      values);
  return rows;
}

// The figures of the rows whose Berlin date is date: traffic_up, the
// maximum, the smallest non-zero minimum, the hours (file_cnt_up).
struct Expect {
  int64_t up = 0, max_up = 0, min_up = 0, hours = 0;
};
// Goes through all rows and picks by local date, without using the intervals of the code under
// test, so a wrong day border there shows as a difference.
Expect berlinDay(const std::vector<HourRow>& rows, const std::string& date) {
  Expect e;
  for (const HourRow& r : rows) {
    if (berlinDate(r.at) != date) continue;
    e.up += r.up;
    e.max_up = std::max(e.max_up, r.max_up);
    // Zeros are passed over: of the minimums 100, 0, 0, 111 the result is 100, and it stays 0 only
    // when no hour had one.
    if (r.min_up != 0 && (e.min_up == 0 || r.min_up < e.min_up)) e.min_up = r.min_up;
    ++e.hours;
  }
  return e;
}

void expectFigures(const Json& row, const Expect& e) {
  EXPECT_EQ(row["traffic_up"], e.up) << row.dump();
  EXPECT_EQ(row["max_bitrate_up"], e.max_up) << row.dump();
  EXPECT_EQ(row["min_bitrate_up"], e.min_up) << row.dump();
  // One file per stored hour, so this compares the number of hours and fails when an hour is lost
  // or counted twice.
  EXPECT_EQ(row["file_cnt_up"], e.hours) << row.dump();
  EXPECT_EQ(row["size"], e.up) << row.dump();
}

TEST_F(V2RoutesTest, DailySeriesAndSumsCoverTheLocalDaysHours) {
  // The rows reach beyond the dates asked for on both sides, so a range with wrong borders would
  // take in figures that belong to other days.
  const auto autumn = rootHours("1001", "2026-10-23 00:00:00", "2026-10-27 23:00:00");
  const auto spring = rootHours("1001", "2026-03-27 00:00:00", "2026-03-31 23:00:00");
  struct Case {
    std::vector<HourRow> rows;
    std::vector<std::string> dates;
    int64_t long_day_hours;  // the middle day's
  } cases[] = {{autumn, {"2026-10-24", "2026-10-25", "2026-10-26"}, 25},
               {spring, {"2026-03-28", "2026-03-29", "2026-03-30"}, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates[1]);
    const std::string range = "from=" + c.dates.front() + "&to=" + c.dates.back();
    const Json series = CallJson(kApi + "root/series?tz=Europe/Berlin&" + range);
    EXPECT_EQ(series["errno"], 0);
    EXPECT_EQ(series["tz"], "Europe/Berlin");
    EXPECT_EQ(series["granularity"], "day");
    ASSERT_EQ(series["rows"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(
          series["rows"][i]["start"].get<std::string>().starts_with(c.dates[i] + "T00:00:00"));
      // For 2026-10-25 in Berlin these are the rows with index 46 to 70, that is traffic 47 to 71:
      // 25 hours and a sum of 1475. For 2026-03-29 traffic runs from 48 to 70, 23 hours and 1357.
      expectFigures(series["rows"][i], berlinDay(c.rows, c.dates[i]));
    }
    EXPECT_EQ(series["rows"][1]["file_cnt_up"], c.long_day_hours);
    // The sum of the middle day alone, in the JSON key order of the figures.
    const std::string day = "from=" + c.dates[1] + "&to=" + c.dates[1];
    // The sum has its own query, so it is checked against the same expectation as the day in the
    // series.
    const Json sum = CallJson(kApi + "root/sum?tz=Europe/Berlin&" + day);
    expectFigures(sum["sum"], berlinDay(c.rows, c.dates[1]));
    EXPECT_EQ(sum["sum"].begin().key(), "traffic_up");
    // The full set of figures must be there, also those the inserted rows leave unset.
    EXPECT_EQ(sum["sum"].size(), 24u);
  }
  // Without tz: UTC days of 24 hours.
  const Json utc = CallJson(kApi + "root/series?from=2026-10-25&to=2026-10-25");
  EXPECT_EQ(utc["tz"], "UTC");
  EXPECT_EQ(utc["rows"][0]["start"], "2026-10-25T00:00:00+00:00");
  // The same date as in the Berlin case, but a UTC day has 24 hours and no change of offset.
  EXPECT_EQ(utc["rows"][0]["file_cnt_up"], 24);
  // A day without rows is all zeros.
  const Json empty = CallJson(kApi + "root/series?from=2026-10-29&to=2026-10-29");
  // The inserted rows end on 2026-10-27, so this day has none; its row must still be there, filled
  // with zeros.
  EXPECT_EQ(empty["rows"][0]["traffic_up"], 0);
  EXPECT_EQ(empty["rows"][0]["min_bitrate_up"], 0);
}

TEST_F(V2RoutesTest, HourAndMonthSeries) {
  // Rows begin two hours before the Berlin day, which starts at 22:00 UTC, and go on for a few
  // hours after it.
  const auto rows = rootHours("1001", "2026-10-24 20:00:00", "2026-10-26 01:00:00");
  const Json hours = CallJson(
      kApi + "root/series?tz=Europe/Berlin&granularity=hour&from=2026-10-25&to=2026-10-25");
  ASSERT_EQ(hours["rows"].size(), 25u);
  for (const Json& row : hours["rows"]) {
    // Each local hour is one stored hour: find it by its start and offset.
    const std::string start = row["start"];
    int64_t found = 0;
    for (const HourRow& r : rows) {
      const int64_t off = berlinOffset(r.at);
      const std::string local = textOf(r.at + off);
      // The offset is part of the text compared: without it the two hours at 02:00 would be the
      // same, and the later row would win for both.
      const std::string want =
          local.substr(0, 10) + "T" + local.substr(11) + (off == 7200 ? "+02:00" : "+01:00");
      if (want == start) found = r.up;
    }
    // Traffic starts at 1, so 0 can only mean that no stored hour has this local start.
    EXPECT_NE(found, 0) << start;
    EXPECT_EQ(row["traffic_up"], found) << start;
  }

  // Months: rows on both sides of two month ends in Berlin time.
  for (const char* dt : {"2026-01-31 22:00:00", "2026-01-31 23:00:00", "2026-03-31 21:00:00",
                         "2026-03-31 22:00:00"}) {
    // Another user than above, so the hours of the first part stay out of these months. The four
    // values come to 801, 401, 801 and 401, so neighbouring hours on either side of a month end
    // can be told apart.
    RootHour("1002", dt, unixOf(dt) % 1000 + 1);
  }
  auto up = [](const char* dt) { return unixOf(dt) % 1000 + 1; };
  // Called directly because CallJson has no parameter for the root user.
  const Json months = [&] {
    const web::Response r =
        Call(kApi + "root/series?tz=Europe/Berlin&granularity=month&from=2026-01-01&to=2026-03-31",
             {}, "1002");
    return Json::parse(r.body);
  }();
  ASSERT_EQ(months["rows"].size(), 3u) << months.dump();
  EXPECT_EQ(months["rows"][0]["start"], "2026-01-01T00:00:00+01:00");
  // 22:00 UTC on January 31 is 23:00 in Berlin and still January, while 23:00 UTC is midnight and
  // opens February. If both fell into one month, it would show 1202.
  EXPECT_EQ(months["rows"][0]["traffic_up"], up("2026-01-31 22:00:00"));
  EXPECT_EQ(months["rows"][1]["traffic_up"], up("2026-01-31 23:00:00"));
  EXPECT_EQ(months["rows"][2]["traffic_up"], up("2026-03-31 21:00:00"));  // 22:00 UTC is April
}

TEST_F(V2RoutesTest, ProjectUserCompanyAndOverviewSeries) {
  // Two users of one project in the same hours; the overview stores hour ends.
  for (const char* dt : {"2026-10-24 21:00:00", "2026-10-24 22:00:00", "2026-10-25 22:00:00",
                         "2026-10-25 23:00:00"}) {
    // Each hour has 15 for project v2p1 (10 + 5) and 11 for user 1001 (10 + 1), so a filter on the
    // wrong column gives another number.
    ProjectHour("v2p1", "1001", dt, 10);
    ProjectHour("v2p1", "u2", dt, 5);
    ProjectHour("v2p2", "1001", dt, 1);
  }
  // Hours (by their start) 2026-10-24 21:00 and 22:00 UTC, 2026-10-25 22:00 and 23:00.
  for (const char* end : {"2026-10-24 22:00:00", "2026-10-24 23:00:00", "2026-10-25 23:00:00",
                          "2026-10-26 00:00:00"}) {
    // A row written at 22:00 covers the hour that starts at 21:00. Read by its stored time it
    // would move one hour on, and the first one would fall into the next Berlin day.
    OverViewHour("cA", end, 1, 2, 100);
    OverViewHour("cB", end, 3, 4, 1000);
  }
  const std::string range = "tz=Europe/Berlin&from=2026-10-24&to=2026-10-25";
  // Berlin: 21:00 UTC Oct 24 is 23:00 local (day 1); 22:00 UTC is Oct 25
  // 00:00 (day 2); Oct 25 22:00 UTC is 23:00 local (day 2); 23:00 UTC is Oct 26.
  const Json project = CallJson(kApi + "project/series?project_id=v2p1&" + range);
  // One hour of 15 on the first day, two on the second. The fourth hour is already October 26 in
  // Berlin and must not be counted.
  EXPECT_EQ(project["rows"][0]["traffic_up"], 15);
  EXPECT_EQ(project["rows"][1]["traffic_up"], 30);
  const Json user = CallJson(kApi + "user/series?" + range);
  // The user's traffic is added up over both projects: 11 for one hour, then 22 for two.
  EXPECT_EQ(user["rows"][0]["traffic_up"], 11);
  EXPECT_EQ(user["rows"][1]["traffic_up"], 22);
  const Json company = CallJson(kApi + "company/series?company_id=cA&" + range);
  ASSERT_EQ(company["rows"].size(), 2u);
  EXPECT_EQ(
      company["rows"][0],
      Json::parse(
          R"({"start":"2026-10-24T00:00:00+02:00","cnt_n":1,"cnt_a":2,"size":5,"traffic_up":100,"traffic_down":1})"));
  EXPECT_EQ(company["rows"][1]["traffic_up"], 200);
  const Json all = CallJson(kApi + "overview/series?" + range);
  // Without company_id the overview adds both companies: 2 hours of 100 + 1000 are 2200, and the
  // line below has 2 * (2 + 4) = 12.
  EXPECT_EQ(all["rows"][1]["traffic_up"], 2200);
  EXPECT_EQ(all["rows"][1]["cnt_a"], 12);
  // With a company the overview narrows to it. Three of the four hours lie in the range, so cnt_n
  // is 3 * 3 = 9, cnt_a 3 * 4 = 12 and traffic_up 3 * 1000 = 3000.
  const Json sum = CallJson(kApi + "overview/sum?company_id=cB&" + range);
  EXPECT_EQ(
      sum,
      Json::parse(
          R"({"errno":0,"tz":"Europe/Berlin","sum":{"cnt_n":9,"cnt_a":12,"size":15,"traffic_up":3000,"traffic_down":3}})"));
}

TEST_F(V2RoutesTest, RefusalsNameTheParameter) {
  // Only the beginning of the message is compared, so the wording after it may change; the
  // parameter's name at the front may not. The limits are tested at the edge: January to February
  // 1 is 32 days against 31 for an hourly series, and 2016-01-01 to 2026-01-08 is 3653 + 8 = 3661
  // days against 3660.
  struct Case {
    std::string target;
    int64_t err;
    std::string message_starts;
  } cases[] = {
      {"root/series?from=2026-10-25&to=2026-10-25&tz=Asia/Kolkata", 161, "tz: offset +05:30"},
      {"root/sum?from=2026-10-25&to=2026-10-25&tz=Nowhere/Land", 160, "tz: unknown time zone"},
      {"root/series?from=2026-10-25&to=2026-10-25&time_zone=-8", 162,
       "time_zone: unknown parameter"},
      {"root/series?from=2026-10-25&to=2026-10-25&tz=UTC&tz=UTC", 158, "tz: given more than once"},
      {"root/series?from=2026-10-25", 158, "to: required"},
      {"root/series?from=2026-2-30&to=2026-10-25", 158, "from: not a date"},
      {"root/series?from=2026-10-25&to=2026-10-24", 158, "to: before from"},
      {"root/series?from=2026-01-01&to=2026-02-01&granularity=hour", 158, "to: an hourly series"},
      {"root/series?from=2026-01-01&to=2026-01-31&granularity=hour", 0, ""},
      {"root/series?from=2016-01-01&to=2026-01-08", 158, "to: a range covers at most 3660 days"},
      {"root/series?from=2026-01-01&to=2026-01-08&granularity=week", 158, "granularity:"},
      {"project/sum?from=2026-01-01&to=2026-01-08", 158, "project_id: required"},
      {"company/series?from=2026-01-01&to=2026-01-08", 158, "company_id: required"},
      {"company/breakdown?company_id=c&from=2026-01-01&to=2026-01-08", 158, "by:"},
      {"company/breakdown?company_id=c&by=user&from=2026-01-01&to=2026-01-08&limit=1001", 158,
       "limit:"},
      {"company/breakdown?company_id=c&by=user&from=2026-01-01&to=2026-01-08&sort=-cnt_n", 158,
       "sort:"},
      {"company/breakdown?company_id=c&by=user&from=2026-01-01&to=2026-01-08&granularity=day", 162,
       "granularity:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const web::Response rsp = Call(kApi + c.target);
    const Json j = Json::parse(rsp.body);
    EXPECT_EQ(j["errno"], c.err);
    // The one accepted case, exactly 31 days of hours, has no refusal to look at.
    if (c.err == 0) continue;
    EXPECT_EQ(rsp.status, 400);
    EXPECT_EQ(rsp.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.message_starts)) << j.dump();
  }
}

TEST_F(V2RoutesTest, BreakdownPagesAreSortedAndDisjoint) {
  // Projects reach the breakdown through their company here. v2p5 gets no traffic and v2p9 belongs
  // to another company; neither may appear in the answers for cA.
  Log("insert into project (id, company_id) values ('v2p1','cA'),('v2p2','cA'),('v2p3','cA'),"
      "('v2p4','cA'),('v2p5','cA'),('v2p9','cB')");
  // Traffic per project: p1 30, p2 10, p3 30, p4 20, p5 none; p9 is cB's.
  const std::map<std::string, std::vector<std::pair<std::string, int64_t>>> rows = {
      {"v2p1", {{"uA", 10}, {"uB", 20}}},
      {"v2p2", {{"uA", 10}}},
      {"v2p3", {{"uC", 30}}},
      {"v2p4", {{"uB", 5}, {"uB", 15}}},
      {"v2p9", {{"uA", 1000}}}};
  int hour = 0;
  for (const auto& [project, users] : rows) {
    for (const auto& [user, up] : users) {
      // The counter gives each of the seven rows its own hour, so the two rows of uB in v2p4 stay
      // separate and have to be added up.
      ProjectHour(project, user, "2026-10-25 0" + std::to_string(hour++ % 10) + ":00:00", up);
    }
  }
  const std::string base = kApi + "company/breakdown?company_id=cA&from=2026-10-25&to=2026-10-25";
  std::vector<std::string> seen;
  // Offsets 0, 2 and 4 with a limit of 2: the third page starts at the end of the four entries and
  // must be empty, not an error.
  for (int offset = 0; offset < 6; offset += 2) {
    const Json page =
        CallJson(base + "&by=project&sort=-traffic_up&limit=2&offset=" + std::to_string(offset));
    // The same on all three pages, the empty one included: it counts the projects with traffic,
    // not the rows of the page.
    EXPECT_EQ(page["total_rows"], 4);
    for (const Json& r : page["rows"])
      seen.push_back(r["project_id"].get<std::string>() + ":" +
                     std::to_string(r["traffic_up"].get<int64_t>()));
  }
  // Descending, ties (p1, p3 at 30) by id.
  EXPECT_EQ(seen, (std::vector<std::string>{"v2p1:30", "v2p3:30", "v2p4:20", "v2p2:10"}));
  // Users over the company's projects: uA 20, uB 40, uC 30; by id without sort.
  const Json users = CallJson(base + "&by=user");
  // uA has 10 + 10 = 20; the 1000 in v2p9 belongs to cB and would show here if the company were
  // ignored. uB has 20 + 5 + 15 = 40 over two projects.
  EXPECT_EQ(users["total_rows"], 3);
  ASSERT_EQ(users["rows"].size(), 3u);
  EXPECT_EQ(users["rows"][0]["user_id"], "uA");
  EXPECT_EQ(users["rows"][0]["traffic_up"], 20);
  EXPECT_EQ(users["rows"][1]["traffic_up"], 40);
  // Without the leading minus the order is ascending, so the user with the least traffic, 20,
  // comes first.
  const Json asc = CallJson(base + "&by=user&sort=traffic_up&limit=1");
  EXPECT_EQ(asc["rows"][0]["user_id"], "uA");
  EXPECT_EQ(asc["rows"].size(), 1u);
}

std::string gunzip(const std::string& z) {
  z_stream s{};
  // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only, so a bare
  // zlib stream fails.
  inflateInit2(&s, 15 + 16);
  // The output has a fixed 4 MiB, since inflate is called just once. A longer text would not reach
  // Z_STREAM_END and would be reported like a broken one.
  std::string out(1 << 22, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  // avail_out is the room left over, so the difference is the length actually written.
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

TEST_F(V2RoutesTest, CsvGzipAndConditionalRequests) {
  rootHours("1001", "2026-10-24 20:00:00", "2026-10-26 01:00:00");
  const std::string hours =
      kApi + "root/series?tz=Europe/Berlin&granularity=hour&from=2026-10-25&to=2026-10-25";
  const web::Response json = Call(hours);
  const web::Response csv = Call(hours, {{"Accept", "text/csv"}});
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  std::vector<std::string> lines;
  for (size_t at = 0; at < csv.body.size();) {
    // Searching for CRLF from the end of the last line makes a missing final line end fail the
    // test instead of dropping the rest.
    const size_t end = csv.body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
    lines.push_back(csv.body.substr(at, end - at));
    at = end + 2;
  }
  // One header line and the 25 hours of the long day.
  ASSERT_EQ(lines.size(), 26u);
  // The header row holds the JSON row keys in their order.
  const Json first = Json::parse(json.body)["rows"][0];
  // The expected header is built from the JSON row, which ties the column order of both formats
  // together without listing the figures here.
  std::string keys;
  for (auto it = first.begin(); it != first.end(); ++it)
    keys += (keys.empty() ? "" : ",") + it.key();
  EXPECT_EQ(lines[0], keys);
  EXPECT_TRUE(lines[3].starts_with("2026-10-25T02:00:00+02:00,")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("2026-10-25T02:00:00+01:00,")) << lines[4];
  // A quoted field: a breakdown id with a comma.
  std::string field;
  // The comma forces quotes around the field, and each quote inside is doubled.
  AppendCsvField("a,\"b\"", &field);
  EXPECT_EQ(field, "\"a,\"\"b\"\"\"");

  // gzip above the small size, the same bytes once unpacked; below it, as is.
  const web::Response zipped = Call(hours, {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(header(zipped, "Content-Encoding"), "gzip");
  // Compared with the body fetched without gzip, so compression must not change a single byte of
  // the content.
  EXPECT_EQ(gunzip(zipped.body), json.body);
  EXPECT_NE(header(zipped, "Vary").find("Accept-Encoding"), std::string::npos);
  // A quality of 0 means that the client does not want this coding, although the name is in the
  // header.
  EXPECT_EQ(header(Call(hours, {{"Accept-Encoding", "gzip;q=0"}}), "Content-Encoding"), "(none)");
  const web::Response small =
      Call(kApi + "root/sum?from=2026-10-25&to=2026-10-25", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(small, "Content-Encoding"), "(none)");
  EXPECT_EQ(Json::parse(small.body)["errno"], 0);

  // No freshness mark: nothing to tie a tag to.
  EXPECT_EQ(header(json, "ETag"), "(none)");
  EXPECT_EQ(header(json, "Cache-Control"), "private, no-cache");
  Report(
      "insert into cr_report_status (status_id, status_code, status_dt) values "
      "('002','OK','2026-10-26 02:00:00'),('003','OK','2026-10-26 02:00:00')");
  {
    models::CompleteThroughWatch watch(common::DBmysqlReport, std::chrono::milliseconds(50));
    models::CompleteThrough = &watch;
    // The watch gets its value in the background, so the test waits for it, at most 400 * 25 ms =
    // 10 seconds.
    for (int i = 0; i < 400 && !watch.Value(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(watch.Value());
    const web::Response tagged = Call(hours);
    const std::string etag = header(tagged, "ETag");
    ASSERT_NE(etag, "(none)");
    // The mark adds headers and caching but must leave the figures as they were. This call also
    // fills the cache for the next step.
    EXPECT_EQ(tagged.body, json.body);
    EXPECT_EQ(header(tagged, "X-Data-Complete-Through"), "2026-10-26T02:00:00Z");
    EXPECT_TRUE(header(tagged, "Cache-Control").starts_with("private, max-age="));
    // Kept in Redis under the mark: rows gone since are not seen until it moves.
    Report("delete from cr_data_by_root_user_hour where user_id = '1001'");
    // The rows are deleted, so the same body can only come from Redis; a fresh read would show
    // zeros.
    EXPECT_EQ(Call(hours).body, json.body);
    const web::Response again = Call(hours, {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // The 304 has to repeat the tag, so the client can go on using it for the copy it holds.
    EXPECT_EQ(header(again, "ETag"), etag);
    // Another representation or another request has another tag.
    EXPECT_NE(header(Call(hours, {{"Accept", "text/csv"}}), "ETag"), etag);
    // The address already has a tz, so the parameters are refused before the tag is compared; a
    // matching tag does not hide a bad request.
    EXPECT_EQ(Call(hours + "&tz=UTC", {{"If-None-Match", etag}}).status, 400);  // given twice
    // The tag belongs to the Berlin request. The same dates in UTC are other figures, so it must
    // not match there.
    EXPECT_NE(Call(kApi + "root/series?tz=UTC&granularity=hour&from=2026-10-25&to=2026-10-25",
                   {{"If-None-Match", etag}})
                  .status,
              304);
    // New figures move the mark: the old tag no longer matches.
    Report("update cr_report_status set status_dt = '2026-10-26 03:00:00'");
    // Waits until the watch sees the new status; before that the old mark is in force and the old
    // tag would still match.
    for (int i = 0; i < 400 && *watch.Value() == "2026-10-26T02:00:00Z"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const web::Response moved = Call(hours, {{"If-None-Match", etag}});
    EXPECT_EQ(moved.status == 0 ? 200 : moved.status, 200);
    // The new mark gives a new cache key, so the tables are read again, and the deleted rows now
    // show as 0.
    EXPECT_EQ(Json::parse(moved.body)["rows"][0]["traffic_up"], 0);
    EXPECT_NE(header(moved, "ETag"), etag);
    // Cleared before the block ends, because the watch is destroyed there and the controllers
    // would read through a dangling pointer.
    models::CompleteThrough = nullptr;
  }
}

// At 02:07 there are 3780 seconds left until 03:10. At 03:10 exactly the result is 0, and at
// 05:00, where the plain difference would be -6600, it stays 0, since a max-age must not be
// negative.
TEST(V2Fresh, LifetimeEndsWhenTheNextHourIsExpected) {
  const int64_t mark = unixOf("2026-10-26 02:00:00");
  EXPECT_EQ(FreshFor(mark, unixOf("2026-10-26 02:07:00")), 3600 + 600 - 420);
  EXPECT_EQ(FreshFor(mark, unixOf("2026-10-26 03:10:00")), 0);
  EXPECT_EQ(FreshFor(mark, unixOf("2026-10-26 05:00:00")), 0);
}

TEST_F(V2RoutesTest, AnotherCompanysTokenIsRefused) {
  // Takes the place of the authentication service, so tokens go through the whole check without
  // leaving the machine.
  orvane_test::AuthStandIn auth({.keep_heads = false});
  common::AuthMode = true;
  common::URL_AUTH_MORLA = auth.Url();
  common::TenantScope scope;
  // An operator may read any company, which shows that the 403s below come from the caller's
  // company and not from the subject.
  scope.operators = {"v2op"};
  common::SetScope(scope);
  // Owners remembered from an earlier test could hide the user and project rows inserted next.
  models::ForgetOwners();
  // Gives each of the two users a company; the scope compares it with the owner of the project or
  // company asked for.
  Log("insert into `user` (user_id, company_id, create_at) values ('v2rA','cA','2021-01-01'),"
      "('v2rB','cB','2021-01-01')");
  Log("insert into project (id, company_id) values ('v2p1','cA'),('v2p9','cB')");
  const std::string days = "from=2026-10-25&to=2026-10-25";
  struct Case {
    std::string target;
    // The overview without a company is open to the operator only, since it covers all companies.
    // The root series is the caller's own and so is allowed for both.
    int status_a, status_op;  // for v2rA (company cA) and the operator
  } cases[] = {
      {"project/series?project_id=v2p1&" + days, 200, 200},
      {"project/sum?project_id=v2p9&" + days, 403, 200},
      {"company/series?company_id=cA&" + days, 200, 200},
      {"company/sum?company_id=cB&" + days, 403, 200},
      {"company/breakdown?by=project&company_id=cB&" + days, 403, 200},
      {"overview/series?company_id=cB&" + days, 403, 200},
      {"overview/sum?" + days, 403, 200},
      {"root/series?" + days, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const web::Response a = Call(kApi + c.target, {}, "v2rA");
    EXPECT_EQ(a.status == 0 ? 200 : a.status, c.status_a) << a.body;
    if (c.status_a == 403) {
      // 103 is the scope's error number; it separates this refusal from one of the token, which
      // has 101 and status 400.
      EXPECT_EQ(Json::parse(a.body)["errno"], 103);
    }
    const web::Response op = Call(kApi + c.target, {}, "v2op");
    EXPECT_EQ(op.status == 0 ? 200 : op.status, c.status_op) << op.body;
  }
  // A refused token is 101 before the scope is looked at.
  orvane_test::AuthStandIn refusing({.body = R"({"errno":0,"ret":0})", .keep_heads = false});
  common::URL_AUTH_MORLA = refusing.Url();
  // The same request gave 403 above with an accepted token, so 101 here shows that the token is
  // checked before the scope.
  const web::Response refused = Call(kApi + "company/sum?company_id=cB&" + days, {}, "v2rA");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["errno"], 101);
}

}  // namespace
}  // namespace orvane::v2
