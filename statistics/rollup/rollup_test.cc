// The rollups kept by the job against the harness's servers: after hours
// built by -recompute from nothing, the hourly run, a recomputed hour inside
// the span, a refresh of a late row and -rollup, every rollup row equals the
// sums of the hourly rows of its period inside the span, worked out here
// independently of the job's statements.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "statistics/tests/job_env.h"
#include "utils/calendar.h"
#include "utils/dt.h"

namespace statistics {
namespace {

using testenv::At;
using testenv::HourStart;
using testenv::JobEnv;
using testenv::JobResult;
using testenv::Log;
using testenv::Report;
using testenv::ResetData;

const char* kSums[] = {"traffic_up",       "traffic_down",   "period_up",      "period_down",
                       "file_cnt_up_s1",   "file_cnt_up_s2", "file_cnt_up_s3", "file_cnt_up_s4",
                       "file_cnt_up_s5",   "file_cnt_up_s6", "file_cnt_up_s7", "file_cnt_up_s8",
                       "file_cnt_up_s9",   "file_cnt_up",    "file_cnt_down",  "package_cnt_up",
                       "package_cnt_down", "task_cnt_up",    "task_cnt_down",  "size"};

struct Table {
  const char* rollup;
  const char* source;
  const char* key;  // empty: all rows together
  bool perUser;
  const char* statusId;
};

const Table kTables[] = {
    {"cr_rollup_root_user", "cr_data_by_root_user_hour", "user_id", true, "002"},
    {"cr_rollup_project", "cr_data_by_project_user_hour", "project_id", true, "002"},
    {"cr_rollup_user", "cr_data_by_project_user_hour", "user_id", true, "002"},
    {"cr_rollup_company", "cr_overview", "company_id", false, "003"},
    {"cr_rollup_overview", "cr_overview", "", false, "003"}};

// The figures of a table's rows, in the rollup's column order.
std::string figures(const Table& t) {
  if (!t.perUser) return "sum(cnt_n), sum(cnt_a), sum(size), sum(traffic_up), sum(traffic_down)";
  std::string s;
  for (const char* c : kSums) s += std::string("sum(") + c + "), ";
  return s +
         "max(max_bitrate_up), max(max_bitrate_down), ifnull(min(nullif(min_bitrate_up,0)),0), "
         "ifnull(min(nullif(min_bitrate_down,0)),0), min(dt), max(dt)";
}

std::string stored(const Table& t) {
  if (!t.perUser) return "cnt_n, cnt_a, size, traffic_up, traffic_down";
  std::string s;
  for (const char* c : kSums) s += std::string(c) + ", ";
  return s +
         "max_bitrate_up, max_bitrate_down, min_bitrate_up, min_bitrate_down, first_dt, last_dt";
}

// Every rollup row of the table next to what the hourly rows say it holds.
void ExpectExact(const Table& t) {
  SCOPED_TRACE(t.rollup);
  auto span = Report(std::string("select span_start, span_end from cr_rollup_span "
                                 "where status_id = '") +
                     t.statusId + "'");
  ASSERT_EQ(span.size(), 1u);
  const std::string s = span[0].substr(0, 19), e = span[0].substr(20);
  const std::string key = *t.key ? std::string(t.key) + ", " : "";
  auto want = [&](const char* grain, const char* period) {
    return std::string("select ") + key + "'" + grain + "', " + period + " p, " + figures(t) +
           " from " + t.source + " where dt >= '" + s + "' and dt < '" + e + "' group by " + key +
           "p";
  };
  const std::string order = *t.key ? " order by 1, 2, 3" : " order by 1, 2";
  auto expected = Report(want("D", "date(dt)") + " union all " +
                         want("M", "date_format(dt,'%Y-%m-01')") + order);
  auto got = Report("select " + key + "grain, dt, " + stored(t) + " from " + t.rollup + order);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, expected);
}

void ExpectAllExact() {
  for (const Table& t : kTables) ExpectExact(t);
}

std::string spanRow(const std::string& u, const std::string& p, const std::string& r, int op,
                    int64_t maxBr, int64_t minBr, int64_t traffic, const std::string& h,
                    int minute) {
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  return "(" + q(u) + "," + q("n" + u) + "," + q(p) + "," + q("n" + p) + "," + q(r) + "," +
         q("n" + r) + "," + std::to_string(op) + "," + std::to_string(maxBr) + "," +
         std::to_string(minBr) + "," + std::to_string(traffic) + "," + std::to_string(traffic) +
         "," + q(At(h, minute, 0)) + "," + q(At(h, minute, 30)) + ")";
}

const char* kSpanCols =
    "insert into log_task_hour(user_id,user_name,project_id,project_name,root_user_id,"
    "root_user_name,operation,max_bitrate,min_bitrate,traffic,size,start_at,finish_at) values ";

// Rows for the hour h (back hours before the present one): three users in
// two projects and two companies, minima of 0 in some hours.
std::string hourRows(const std::string& h, int back) {
  return spanRow("u1", "p1", "r1", 1, 100 + back, back % 3 ? back : 0, 10 * back, h, 5) + "," +
         spanRow("u2", "p1", "r1", 2, 300 - back, back % 4 ? 7 : 0, 3, h, 20) + "," +
         spanRow("u1", "p2", "r2", 1 + back % 2, 50, back % 5, back * back, h, 40);
}

JobResult Recompute(JobEnv& env, const std::string& from, const std::string& to) {
  return env.Run({"-recompute", "-from", from, "-to", to});
}

TEST(RollupJobTest, RollupsStayEqualToTheirHours) {
  JobEnv env;
  const int kBack = 40;  // more than a day: at least one day and one day's end
  ResetData(HourStart(2), HourStart(2));
  Log("insert into company(id) values ('c1'),('c2');"
      "insert into project(id,company_id) values ('p1','c1'),('p2','c2')");
  std::string rows;
  for (int back = kBack; back >= 1; --back) {
    rows += (rows.empty() ? "" : ",") + hourRows(HourStart(back), back);
  }
  Log(kSpanCols + rows);

  // From nothing, hour after hour (the first starts the span).
  JobResult r = Recompute(env, HourStart(kBack), HourStart(2));
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  ExpectAllExact();
  EXPECT_EQ(Report("select span_start, span_end from cr_rollup_span where status_id='002'"),
            std::vector<std::string>{HourStart(kBack) + "\t" + HourStart(2)});

  // The hourly run: the next hours join the span.
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectAllExact();
  EXPECT_EQ(Report("select span_end from cr_rollup_span order by status_id"),
            (std::vector<std::string>{HourStart(0), HourStart(-1)}));

  // A late row recomputed inside the span: its day and month again.
  const std::string late = HourStart(kBack - 3);
  Log(kSpanCols + spanRow("u3", "p2", "r1", 1, 99999, 1, 5000, late, 50));
  r = Recompute(env, late, HourStart(kBack - 4));
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectAllExact();
  EXPECT_EQ(Report("select max(max_bitrate_up) from cr_rollup_root_user where user_id = 'r1'"),
            std::vector<std::string>{"99999"});

  // A late row found by the refresh window.
  Log(kSpanCols + spanRow("u1", "p1", "r2", 2, 77777, 0, 1, HourStart(3), 55));
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectAllExact();
  EXPECT_EQ(Report("select max(max_bitrate_down) from cr_rollup_root_user where user_id = 'r2'"),
            std::vector<std::string>{"77777"});

  // Built again from the hourly rows: whole months, the same figures.
  r = env.Run({"-rollup"});
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_NE(r.err.find("[rollup] done"), std::string::npos) << r.err;
  ExpectAllExact();
  auto monthOf = [](const std::string& dt) {
    return utils::FormatDateTime(utils::MonthStart(utils::ParseDateTime(dt).value_or(0)));
  };
  EXPECT_EQ(Report("select span_start from cr_rollup_span order by status_id"),
            (std::vector<std::string>{monthOf(HourStart(kBack)), monthOf(HourStart(kBack - 1))}));
}

// A run killed inside the hour's transaction (held there by a lock on the
// span row) leaves neither the hour's rows nor its rollups; the next run
// computes the hour and keeps both exact.
TEST(RollupJobTest, RunKilledMidHourLeavesRollupsExact) {
  JobEnv env;
  ResetData(HourStart(3), HourStart(3));
  Log("insert into company(id) values ('c1'),('c2');"
      "insert into project(id,company_id) values ('p1','c1'),('p2','c2')");
  std::string rows;
  for (int back = 6; back >= 1; --back)
    rows += (rows.empty() ? "" : ",") + hourRows(HourStart(back), back);
  Log(kSpanCols + rows);
  JobResult r = Recompute(env, HourStart(6), HourStart(3));
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  ExpectAllExact();
  const auto before = Report("select * from cr_rollup_root_user order by user_id, grain, dt");

  // A client holds the span rows; the run's hour then waits on them.
  const std::string hold =
      "mariadb --no-defaults --socket=" + testing_util::Env("MORLA_MYSQL_SOCKET") +
      " -uroot morla_report -e \"begin; select * from cr_rollup_span for update; "
      "do sleep(119);\" >/dev/null 2>&1";
  pid_t holder = fork();
  if (holder == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + hold).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto waitFor = [](const std::string& like) {
    for (int i = 0; i < 600; ++i) {
      if (Report("select count(*) from information_schema.processlist where info like '" + like +
                 "'") != std::vector<std::string>{"0"})
        return true;
      usleep(100 * 1000);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("do sleep(119)%"));
  pid_t job = env.Start({});
  EXPECT_TRUE(waitFor("insert into cr_rollup_span%"));
  kill(job, SIGKILL);
  env.Wait(job);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Its server session too, which a sleeping statement keeps alive.
  for (const std::string& id :
       Report("select id from information_schema.processlist where info like "
              "'do sleep(119)%'"))
    Report("kill " + id);
  ASSERT_TRUE([&] {  // the server has rolled the killed run back
    for (int i = 0; i < 600; ++i) {
      if (Report("select count(*) from cr_data_by_root_user_hour where dt = '" + HourStart(3) +
                 "'") == std::vector<std::string>{"0"} &&
          Report("select count(*) from information_schema.innodb_trx") ==
              std::vector<std::string>{"0"})
        return true;
      usleep(100 * 1000);
    }
    return false;
  }());
  ExpectAllExact();
  EXPECT_EQ(Report("select * from cr_rollup_root_user order by user_id, grain, dt"), before);

  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectAllExact();
  EXPECT_EQ(Report("select span_end from cr_rollup_span where status_id = '002'"),
            std::vector<std::string>{HourStart(0)});
}

TEST(RollupJobTest, RollupOptionsAreChecked) {
  JobEnv env;
  ResetData(HourStart(2), HourStart(2));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-rollup", "-from", "2026-13-01"},
        std::vector<std::string>{"-rollup", "-from", "2026-03-02", "-to", "2026-03-01"},
        std::vector<std::string>{"-rollup", "-status"},
        std::vector<std::string>{"-rollup", "-max_hours", "5"}}) {
    JobResult r = env.Run(args);
    EXPECT_EQ(r.status, 2) << args[1] << r.err;
  }
  // Nothing to build is no failure.
  JobResult r = env.Run({"-rollup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("no finished hours to roll up"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace statistics
