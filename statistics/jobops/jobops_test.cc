// The job's operations modes run as a program against the harness's servers:
// -recompute of late hours, its refusals, -status and the metrics file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "statistics/common/pid_lock.h"
#include "statistics/tests/job_env.h"
#include "utils/util.h"

namespace statistics {
namespace {

using namespace testenv;

// Rows of `who` at minute m of hour h for every table both drivers read: a
// span, a stored file, a package, a task, a new user and an operator action.
void addRows(const std::string& h, const std::string& who, int m, int64_t traffic) {
  // The values are quoted here once and pasted into the statements below, so who and h must not
  // contain a quote.
  std::string u = "'" + who + "'", at = "'" + At(h, m, 0) + "'", t = std::to_string(traffic);
  // Everybody shares project p1, root user r1 and company c1, so rows of several users meet in one
  // root-user row but stay apart per project user. The new user's id is built from who and h,
  // which keeps it distinct across users and hours.
  Log("insert into log_task_hour(user_id,user_name,project_id,project_name,root_user_id,"
      "root_user_name,operation,max_bitrate,min_bitrate,traffic,size,start_at,finish_at) values (" +
      u + "," + u + ",'p1','p one','r1','root',1,900,100," + t + ",10," + at + ",'" + At(h, m, 30) +
      "');"
      "insert into log_file(user_id,user_name,project_id,project_name,root_user_id,"
      "root_user_name,operation,state,size,finish_size,operation_at) values (" +
      u + "," + u + ",'p1','p one','r1','root',1,2,20971520,0," + at + "),(" + u + "," + u +
      ",'p1','p one','r1','root',4,2,0,7," + at +
      ");"
      "insert into log_package(root_user_id,root_user_name,project_id,project_name,user_id,"
      "user_name,operation,state,operation_at) values ('r1','root','p1','p one'," +
      u + "," + u + ",1,2," + at +
      ");"
      "insert into log_task(user_id,user_name,project_id,project_name,root_user_id,"
      "root_user_name,operation,state,finish_at) values (" +
      u + "," + u + ",'p1','p one','r1','root',2,2," + at +
      ");"
      "insert into user(user_id,user_name,product_code,company_id,create_at) values ('new-" +
      who + "-" + h + "'," + u + ",'pc','c1'," + at +
      ");"
      "insert into log_op(operator_id,action,company_id,operation_at) values (" +
      u + ",'a','c1'," + at + ")");
}

// Every report row of the hours [h3, h0), without the row ids.
std::vector<std::string> reportTables(const std::string& h3, const std::string& h0) {
  // One flat list, so two states of the database can be compared with a single ==.
  std::vector<std::string> all;
  auto add = [&](const std::string& sql) {
    for (auto& r : Report(sql)) all.push_back(r);
    // The marker ends each table's rows, so a row missing from one table cannot be made up for by
    // an extra one in the next.
    all.push_back("--");
  };
  // These tables file an hour under its start, the overview tables under its end. The hour from h3
  // to h2 has dt h3 here and dt h2 there, hence the two differently closed ranges over the same
  // three hours.
  std::string userHours = " where dt >= '" + h3 + "' and dt < '" + h0 + "'";
  std::string endHours = " where dt > '" + h3 + "' and dt <= '" + h0 + "'";
  // The order by makes the lists comparable; without it the server may return equal rows in
  // different order.
  add("select user_id,user_name,dt,traffic_up,traffic_down,period_up,period_down,max_bitrate_up,"
      "min_bitrate_up,file_cnt_up_s3,file_cnt_up,file_cnt_down,package_cnt_up,task_cnt_down,size "
      "from cr_data_by_root_user_hour" +
      userHours + " order by dt,user_id");
  add("select project_id,user_id,user_name,dt,traffic_up,period_up,file_cnt_up,package_cnt_up,"
      "task_cnt_down,size from cr_data_by_project_user_hour" +
      userHours + " order by dt,project_id,user_id");
  add("select company_id,dt,cnt_n,cnt_a,size,traffic_up,traffic_down from cr_overview" + endHours +
      " order by dt,company_id");
  add("select user_id,user_name,product_code,dt from user_info_dt" + endHours +
      " order by dt,user_id");
  return all;
}

// Plain substring search, so the braces, quotes and dots of metric lines need no escaping.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Compares two ways to the same data: rows that arrive late and are recomputed, against a fresh
// run that had them from the start. The two must give identical report tables, and the recompute
// must leave the progress rows where they were.
TEST(RecomputeTest, LateRowsOfAMiddleHourComeOutAsInACleanRun) {
  JobEnv env;
  std::string h3 = HourStart(3), h2 = HourStart(2), h1 = HourStart(1), h0 = HourStart(0);
  // Resets and loads the log tables for a run over three hours; late decides whether the late
  // user's rows are there from the beginning.
  auto load = [&](bool late) {
    // Both progress rows start at h3, so the next run has the hours h3, h2 and h1 to compute.
    ResetData(h3, h3);
    Log("insert into company(id) values ('c1'),('c2');"
        "insert into project(id,company_id) values ('p1','c1')");
    addRows(h3, "a", 5, 100);
    addRows(h2, "a", 15, 200);
    addRows(h2, "b", 25, 300);
    addRows(h1, "b", 35, 400);
    if (late) addRows(h2, "late", 45, 5000);
  };
  load(false);
  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  ASSERT_EQ(Status("002"), "OK " + h0 + " NULL");  // three hours done
  std::vector<std::string> onTime = reportTables(h3, h0);
  // Kept to show later that recomputing an old hour does not move the marks of the hourly run.
  std::string hourRow = Status("002"), overviewRow = Status("003");

  // The hour from h2 to h1 is already computed at this point, so an ordinary run would start after
  // it.
  addRows(h2, "late", 45, 5000);
  // -to is exclusive: from h2 to h1 is one hour.
  r = env.Run({"-recompute", "-from", h2, "-to", h1});
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(Status("002"), hourRow);
  EXPECT_EQ(Status("003"), overviewRow);
  std::vector<std::string> recomputed = reportTables(h3, h0);
  // Without this check the final comparison would also hold if the late rows changed no report
  // column at all.
  EXPECT_NE(recomputed, onTime);  // the late rows count now
  // Only the middle hour, for both drivers, with the hourly run's lines.
  EXPECT_FALSE(has(r.log, "统计开始时间：" + h3)) << r.log;
  // Searches for h1 as a start time, since h1 as an end time and as dt is expected in the lines
  // below.
  EXPECT_FALSE(has(r.log, "统计开始时间：" + h1)) << r.log;
  // The dt in these lines is the end of the hour, so the hour starting at h2 is logged with h1.
  // The tables named belong to both drivers, which shows that each of them ran.
  for (const std::string& line :
       {"统计开始时间：" + h2 + " 统计结束时间：" + h1, "[log_task_hour] 开始。dt:" + h1,
        "[cr_data_by_project_user_hour] 保存数据到数据库。dt:" + h1, "[us_user] 开始。dt:" + h1,
        "[cr_overview] 保存数据到数据库。dt:" + h1, "quend service morla数据统计成功。dt:" + h1})
    EXPECT_TRUE(has(r.log, line)) << line;
  // The recompute run must not leave its pid file behind.
  EXPECT_FALSE(utils::FileIsExist(env.pidFile));

  // Starts over from reset tables, this time with the late rows in place before the first run.
  load(true);
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(recomputed, reportTables(h3, h0));
}

// Each refused start must name its reason on the error stream, exit with 2 and leave tables,
// progress rows and metrics file as they were.
TEST(RecomputeTest, RefusesWithExitStatus2AndTouchesNothing) {
  JobEnv env;
  std::string metrics = env.pidFile + ".prom";
  // A metrics file is configured so that its absence at the end means something.
  env.profile = env.WriteProfile("metrics.ini", "[morla_statistics]\nmetrics_file = " + metrics);
  std::string h3 = HourStart(3), h2 = HourStart(2), h1 = HourStart(1), h0 = HourStart(0);
  // The hour mark is h1 and the overview mark h2, so h3 to h2 is a range both drivers have
  // finished. Most cases use it and break one other rule.
  ResetData(h1, h2);  // the overview driver lags one hour behind
  // Gives the hour h3 something to report, so a recompute that ran by mistake would leave rows
  // behind.
  addRows(h3, "a", 5, 100);

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The two mark cases differ only in -to: h0 lies past the hour driver's mark h1, while h1 is
  // within it but past the overview's mark h2. For the length bound, 747 back to 2 back is 745
  // hours, one over 744, and 747 back to 1 back is 746, exactly the raised limit, so that case
  // gets as far as the mark check.
  const std::vector<Case> cases = {
      {{"-recompute"}, "-recompute needs -from"},
      {{"-recompute", "-from", h3}, "-recompute needs -to"},
      {{"-recompute", "-from", h3.substr(0, 16), "-to", h2}, "is not a UTC time"},
      {{"-recompute", "-from", At(h3, 30, 0), "-to", h2}, "is not on the hour"},
      {{"-recompute", "-from", h3, "-to", At(h2, 0, 1)}, "is not on the hour"},
      {{"-recompute", "-from", h2, "-to", h2}, "is not before -to"},
      {{"-recompute", "-from", h2, "-to", h3}, "is not before -to"},
      {{"-from", h3, "-to", h2}, "-from and -to go only with -recompute"},
      {{"-recompute", "-status", "-from", h3, "-to", h2}, "exclude each other"},
      {{"-type", "1", "-recompute", "-from", h3, "-to", h2}, "needs run type 2"},
      {{"-recompute", "-from", h3, "-to", h0}, "the hour driver (progress row 002)"},
      {{"-recompute", "-from", h3, "-to", h1}, "the overview driver (progress row 003)"},
      // More than 744 hours; -max_hours moves the bound either way.
      {{"-recompute", "-from", HourStart(747), "-to", h2}, "limit of 744 hours (31 days)"},
      {{"-recompute", "-from", h3, "-to", h2, "-max_hours", "0"}, "for flag -max_hours"},
      {{"-recompute", "-from", h3, "-to", h2, "-max_hours", "x"}, "for flag -max_hours"},
      {{"-max_hours", "5"}, "-max_hours goes only with -recompute"},
      {{"-recompute", "-from", HourStart(5), "-to", h2, "-max_hours", "2"},
       "is 3 hours, more than the limit of 2 hours"},
      {{"-recompute", "-from", HourStart(747), "-to", h1, "-max_hours", "746"},
       "the overview driver (progress row 003)"},  // passes the bound, not the mark
  };
  for (const auto& c : cases) {
    // The cases share one environment without a reset, which works because a refusal changes
    // nothing.
    JobResult r = env.Run(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_TRUE(has(r.err, c.line)) << r.err << " / want: " << c.line;
  }
  common::PidLock running;  // stands for the hourly instance
  utils::Error err;
  ASSERT_EQ(running.Acquire(env.pidFile, &err), common::PidLock::Result::kAcquired);
  // The arguments are valid for both drivers, so the lock is the only reason left to refuse.
  JobResult r = env.Run({"-recompute", "-from", h3, "-to", h2});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "another instance holds the lock")) << r.err;
  running.Release();

  // Counted over the whole table, so a row written for any hour would show.
  EXPECT_EQ(Report("select count(*) from cr_data_by_root_user_hour"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Report("select count(*) from cr_overview"), std::vector<std::string>{"0"});
  // The marks are still the ones ResetData set, one hour apart.
  EXPECT_EQ(Status("002"), "OK " + h1 + " NULL");
  EXPECT_EQ(Status("003"), "OK " + h2 + " NULL");
  EXPECT_FALSE(utils::FileIsExist(metrics));  // a refusal is no run
}

// -status for a setting of the two progress rows; the last whole hour must
// not change while it runs, else the lags are off by one (tried again).
JobResult statusOf(JobEnv* env, const std::string& hourRow, const std::string& overviewRow) {
  for (;;) {
    std::string h0 = HourStart(0);
    // Clears the table first, so only the given rows exist. With overviewRow empty the overview
    // driver has no row at all, the case -status reports as unreadable.
    Report(
        "delete from cr_report_status; insert into cr_report_status(status_id,status_code,"
        "status_dt,status_dt_tmp) values " +
        hourRow + (overviewRow.empty() ? "" : "," + overviewRow));
    JobResult r = env->Run({"-status"});
    if (HourStart(0) == h0) return r;
  }
}

// Builds one values tuple with status_dt back hours before the current whole hour. tmp goes in
// unquoted, so it can be NULL or an SQL expression such as now().
std::string rowAt(const char* id, const char* code, int back, const char* tmp = "NULL") {
  return std::string("('") + id + "','" + code + "','" + HourStart(back) + "'," + tmp + ")";
}

// Each case checks the exit status together with parts of the printed lines, so the text and the
// code a monitor sees cannot drift apart.
TEST(StatusTest, ExitsZeroOnlyWhenBothRowsAreOkAndAtMostTwoHoursBehind) {
  JobEnv env;
  struct Case {
    std::string hourRow, overviewRow;
    int status;
    std::vector<std::string> lines;
  };
  // Two hours behind is the last lag that passes and three the first that fails. The START row
  // lags only one hour and fails by its code; the lower-case "ok" shows that the code is compared
  // exactly.
  const std::vector<Case> cases = {
      {rowAt("002", "OK", 0),
       rowAt("003", "OK", 0),
       0,
       {"hour      002  OK    status_dt " + HourStart(0) + "  lag 0.00 h",
        "overview  003  OK    status_dt " + HourStart(0) + "  lag 0.00 h", "status    ok"}},
      {rowAt("002", "OK", 2), rowAt("003", "OK", 1), 0, {"lag 2.00 h", "lag 1.00 h"}},
      {rowAt("002", "OK", 3),
       rowAt("003", "OK", 0),
       1,
       {"002  OK    status_dt " + HourStart(3) + "  lag 3.00 h", "status    attention"}},
      {rowAt("002", "OK", 0),
       rowAt("003", "START", 1, "now()"),
       1,
       {"003  START status_dt " + HourStart(1) + "  lag 1.00 h  (hour to ",
        "started, not finished"}},
      {rowAt("002", "ok", 0), rowAt("003", "OK", 0), 1, {"002  ok "}},
      {rowAt("002", "OK", 0), "", 1, {"overview  003  unreadable"}},
  };
  for (const auto& c : cases) {
    JobResult r = statusOf(&env, c.hourRow, c.overviewRow);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& line : c.lines) EXPECT_TRUE(has(r.out, line)) << r.out << "/ want: " << line;
    EXPECT_TRUE(has(r.out, "lock      free")) << r.out;
  }

  // The lock is taken by the test process itself, which is why its own getpid() is expected in the
  // output below.
  common::PidLock running;
  utils::Error err;
  ASSERT_EQ(running.Acquire(env.pidFile, &err), common::PidLock::Result::kAcquired);
  JobResult r = statusOf(&env, rowAt("002", "OK", 0), rowAt("003", "OK", 0));
  // A held lock is reported but does not count against the exit status.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "lock      held by pid " + std::to_string(getpid()))) << r.out;
  EXPECT_TRUE(utils::FileIsExist(env.pidFile));  // the probe leaves the holder alone
}

// promtool's complaints about a metrics file; the name
// statistics_hours_computed is fixed by what reads it, so promtool's remark
// on its unit is expected and dropped. Parse errors always show.
std::string promtoolProblems(const std::string& path) {
  // promtool's remarks may come on the error stream, and the pipe carries only standard output, so
  // the two are joined.
  std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    if (!has(line, "statistics_hours_computed use base unit")) out += line;
  }
  // pclose gives a wait status, not an exit code, hence WEXITSTATUS below; -1 marks a popen that
  // failed.
  int rc = p ? pclose(p) : -1;
  // promtool exits with 3 when it has only lint remarks, so 3 with nothing left in out means that
  // just the expected remark was dropped. Any other failure without output must still show as a
  // problem.
  if (rc != 0 && out.empty() && WEXITSTATUS(rc) != 3) out = "promtool exit " + std::to_string(rc);
  return out;
}

// Three starts in one directory: a good run, a run in which one driver fails, and a start refused
// by the lock. The first two each replace the file, the third must not.
TEST(MetricsFileTest, WrittenAfterGoodAndFailedRunsButNotByARefusedStart) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  JobEnv env;
  // The metrics file shares the pid file's directory, which the last loop searches for leftovers.
  std::string dir = std::filesystem::path(env.pidFile).parent_path();
  std::string metrics = dir + "/job.prom";
  env.profile = env.WriteProfile("metrics.ini", "[morla_statistics]\nmetrics_file = " + metrics);
  std::string h1 = HourStart(1), h0 = HourStart(0);
  // Both marks stand one hour back, so each driver has exactly one hour to compute.
  ResetData(h1, h1);
  Log("insert into company(id) values ('c1'),('c2');"
      "insert into project(id,company_id) values ('p1','c1')");
  addRows(h1, "a", 5, 100);
  addRows(h1, "b", 15, 200);

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  std::string text = ReadFile(metrics);
  EXPECT_EQ(promtoolProblems(metrics), "") << text;
  int64_t unixH0 = *utils::ParseDateTime(h0) - *utils::ParseDateTime("1970-01-01 00:00:00");
  // Every element has to be a std::string for the list to have one type, hence the explicit
  // conversions. The closing newline makes the number match whole: without it a 2 would also match
  // 24.  The counts follow from addRows being called for two users: 2 spans, 2 x 2 file rows, 2
  // new users, 1 shared root user, 2 project users.
  for (const std::string& line :
       {std::string("statistics_last_run_exit_status 0\n"),
        "statistics_progress_timestamp_seconds{driver=\"hour\"} " + std::to_string(unixH0) + "\n",
        "statistics_progress_timestamp_seconds{driver=\"overview\"} " + std::to_string(unixH0) +
            "\n",
        std::string("statistics_hours_computed{driver=\"hour\"} 1\n"),
        std::string("statistics_hours_computed{driver=\"overview\"} 1\n"),
        std::string("statistics_rows_read{driver=\"hour\",table=\"log_task_hour\"} 2\n"),
        std::string("statistics_rows_read{driver=\"hour\",table=\"log_file\"} 4\n"),
        std::string("statistics_rows_read{driver=\"overview\",table=\"user\"} 2\n"),
        std::string(
            "statistics_rows_written{driver=\"hour\",table=\"cr_data_by_root_user_hour\"} 1\n"),
        std::string(
            "statistics_rows_written{driver=\"hour\",table=\"cr_data_by_project_user_hour\"} 2\n"),
        std::string("statistics_rows_written{driver=\"overview\",table=\"cr_overview\"} 2\n"),
        std::string("# TYPE statistics_hour_duration_seconds gauge\n")})
    EXPECT_TRUE(has(text, line)) << text << "/ want: " << line;

  // The overview's progress row is gone: that driver fails, the run exits 1.
  Report("delete from cr_report_status where status_id='003'");
  // The hour driver's mark already stands at h0 after the first run, so it has no hour left to
  // compute.
  r = env.Run({});
  ASSERT_EQ(r.status, 1) << r.log;
  text = ReadFile(metrics);
  EXPECT_EQ(promtoolProblems(metrics), "") << text;
  // The figures describe one run only: the counts of the first run must be back at 0, not carried
  // over.
  for (const char* line :
       {"statistics_last_run_exit_status 1\n", "statistics_hours_computed{driver=\"hour\"} 0\n",
        "statistics_hours_computed{driver=\"overview\"} 0\n",
        "statistics_hour_duration_seconds{driver=\"hour\"} 0.000000\n",
        "statistics_rows_read{driver=\"hour\",table=\"log_task_hour\"} 0\n"})
    EXPECT_TRUE(has(text, line)) << text << "/ want: " << line;
  // A missing progress row leaves the sample out; a 0 there would look like a real mark.
  EXPECT_FALSE(has(text, "statistics_progress_timestamp_seconds{driver=\"overview\"}")) << text;

  // A start refused by the lock leaves the holder's figures alone.
  common::PidLock running;
  utils::Error err;
  ASSERT_EQ(running.Acquire(env.pidFile, &err), common::PidLock::Result::kAcquired);
  r = env.Run({});
  // An ordinary start that finds the lock taken exits with 0, unlike -recompute, which exits with
  // 2.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(metrics), text);
  // WriteFileAtomic's temporary names contain .tmp, so one left by either of the two writes would
  // be found here.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(has(e.path().filename().string(), ".tmp")) << e.path();
}

}  // namespace
}  // namespace statistics
