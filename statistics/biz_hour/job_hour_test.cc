// The hourly per-user job run as a program against the harness's servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "statistics/common/pid_lock.h"
#include "statistics/tests/job_env.h"
#include "utils/util.h"

namespace statistics {
namespace {

using namespace testenv;

// log_task_hour row: user, project, root, op, max, min, traffic, size, start, finish;
// each name is "name " and its id, then tail.
std::string spanRow(const std::string& u, const std::string& p, const std::string& r, int op,
                    int64_t maxBr, int64_t minBr, int64_t traffic, int64_t size,
                    const std::string& start, const std::string& finish,
                    const std::string& tail = "") {
  // The text is quoted but not escaped, so ids and names passed here must hold no quote or
  // backslash. The test of awkward names builds its own SQL with unhex for that reason.
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  // An empty start becomes SQL NULL, while finish is always quoted. The order of the values must
  // match kSpanCols.
  return "(" + q(u) + "," + q("name " + u + tail) + "," + q(p) + "," + q("name " + p + tail) + "," +
         q(r) + "," + q("name " + r + tail) + "," + std::to_string(op) + "," +
         std::to_string(maxBr) + "," + std::to_string(minBr) + "," + std::to_string(traffic) + "," +
         std::to_string(size) + "," + (start.empty() ? "NULL" : q(start)) + "," + q(finish) + ")";
}
const char* kSpanCols =
    "insert into log_task_hour(user_id,user_name,project_id,project_name,root_user_id,"
    "root_user_name,operation,max_bitrate,min_bitrate,traffic,size,start_at,finish_at) values ";

// A small hour: two workers for root r1, an id pair holding "_", size classes
// at their bounds, filtered states, an operation 3 and a removal-only root.
void loadHour(const std::string& h) {
  // Root r1 gets upload traffic 100 + 50 + 7 from two project users. The spans at minutes 0 and 35
  // lie in different ten-minute slices, so different workers read them. The operation 3 row must
  // add nothing, and neither must the last row, which finishes on the first second of the next
  // hour: the hour's upper bound is exclusive. Their 9999 values would stand out in the results.
  Log(kSpanCols + spanRow("u1", "p1", "r1", 1, 800, 0, 100, 10, At(h, 0, 0), At(h, 0, 10)) + "," +
      spanRow("u1", "p1", "r1", 1, 500, 300, 50, 5, At(h, 0, 5), At(h, 0, 20)) + "," +
      spanRow("u_2", "p_2", "r1", 1, 900, 400, 7, 1, At(h, 35, 0), At(h, 35, 30)) + "," +
      spanRow("u1", "p1", "r1", 2, 200, 0, 30, 99, At(h, 10, 0), At(h, 10, 5)) + "," +
      spanRow("u1", "p1", "r1", 3, 9999, 1, 9999, 9999, At(h, 20, 0), At(h, 20, 5)) + "," +
      spanRow("u1", "p1", "r1", 1, 9999, 1, 9999, 9999, At(h, 59, 0), At(h, 60, 0)));
  // The size is passed as text because it goes into the SQL unquoted, as a number.
  auto file = [&](const std::string& u, const std::string& p, const std::string& r, int op,
                  int state, const std::string& size, int64_t finishSize, int minute) {
    return "('" + u + "','name " + u + "','" + p + "','name " + p + "','" + r + "','name " + r +
           "'," + std::to_string(op) + "," + std::to_string(state) + "," + size + "," +
           std::to_string(finishSize) + ",'" + At(h, minute, 0) + "')";
  };
  // Three finished uploads fall in classes 1, 2 and 9. The upload at minute 27 has state 1 and
  // must not be counted, so file_cnt_up stays 3. Root r2 has just operations 4 and 3, so its
  // record holds a size of -100 and zeros.
  Log("insert into log_file(user_id,user_name,project_id,project_name,root_user_id,"
      "root_user_name,operation,state,size,finish_size,operation_at) values " +
      file("u1", "p1", "r1", 1, 2, "10485759", 0, 1) + "," +
      file("u1", "p1", "r1", 1, 2, "10485760", 0, 12) + "," +
      file("u1", "p1", "r1", 1, 2, "10737418240", 0, 25) + "," +
      file("u1", "p1", "r1", 2, 2, "5", 0, 26) + "," + file("u1", "p1", "r1", 1, 1, "5", 0, 27) +
      "," + file("u3", "p3", "r2", 4, 2, "0", 100, 40) + "," +
      file("u3", "p3", "r2", 3, 2, "0", 0, 41));
  // The uploads at minutes 2 and 52 count, in two different slices. The one with state 3 does not,
  // so package_cnt_up is 2.
  Log("insert into log_package(root_user_id,root_user_name,project_id,project_name,user_id,"
      "user_name,operation,state,operation_at) values "
      "('r1','name r1','p1','name p1','u1','name u1',1,2,'" +
      At(h, 2, 0) +
      "'),"
      "('r1','name r1','p1','name p1','u1','name u1',1,2,'" +
      At(h, 52, 0) +
      "'),"
      "('r1','name r1','p1','name p1','u1','name u1',2,2,'" +
      At(h, 30, 0) +
      "'),"
      "('r1','name r1','p1','name p1','u1','name u1',1,3,'" +
      At(h, 31, 0) + "')");
  // Unlike packages, tasks count in state 3 as well as in state 2: that gives two uploads and one
  // download. The row with state 1 is left out.
  Log("insert into log_task(user_id,user_name,project_id,project_name,root_user_id,"
      "root_user_name,operation,state,finish_at) values "
      "('u1','name u1','p1','name p1','r1','name r1',1,2,'" +
      At(h, 3, 0) +
      "'),"
      "('u1','name u1','p1','name p1','r1','name r1',1,3,'" +
      At(h, 43, 0) +
      "'),"
      "('u1','name u1','p1','name p1','r1','name r1',2,3,'" +
      At(h, 44, 0) +
      "'),"
      "('u1','name u1','p1','name p1','r1','name r1',2,1,'" +
      At(h, 45, 0) + "')");
}

// Both report queries share this list, and the expected rows below give their last 24 values in
// the same order, so a column added or moved here changes all of them.
const char* kCounters =
    "traffic_up,traffic_down,period_up,period_down,max_bitrate_up,max_bitrate_down,"
    "min_bitrate_up,min_bitrate_down,file_cnt_up_s1,file_cnt_up_s2,file_cnt_up_s3,"
    "file_cnt_up_s4,file_cnt_up_s5,file_cnt_up_s6,file_cnt_up_s7,file_cnt_up_s8,"
    "file_cnt_up_s9,file_cnt_up,file_cnt_down,package_cnt_up,package_cnt_down,task_cnt_up,"
    "task_cnt_down,size";

std::vector<std::string> rootRows() {
  return Report(std::string("select user_id,user_name,dt,") + kCounters +
                " from cr_data_by_root_user_hour order by dt,user_id");
}
std::vector<std::string> projectRows() {
  return Report(std::string("select project_id,project_name,user_id,user_name,dt,") + kCounters +
                " from cr_data_by_project_user_hour order by dt,project_id,user_id");
}

TEST(HourlyJobTest, ComputesAnHourFieldByFieldAndRecomputesItWhole) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  // The first time is where status row 002 resumes and the second where 003 does. With 003 already
  // at the current hour, one hour is due for 002 and none for 003.
  ResetData(h, hEnd);
  loadHour(h);

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  // For r1 the traffic is 100 + 50 + 7 = 157, the maximum is the largest of 800, 500 and 900, and
  // the minimum is 300 because the 0 is passed over. The size is 10 + 5 + 1 = 16: the download's
  // 99 does not count.
  const std::vector<std::string> wantRoot = {
      // r1: two workers merged (sum, max, smallest non-zero min, united periods 20 + 30).
      row({"r1", "name r1", h,   "157", "30", "50", "5", "900", "200", "300", "0", "1", "1", "0",
           "0",  "0",       "0", "0",   "0",  "1",  "3", "1",   "2",   "1",   "2", "1", "16"}),
      row({"r2", "name r2", h,   "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",   "0",
           "0",  "0",       "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "-100"})};
  EXPECT_EQ(rootRows(), wantRoot);
  // The 157 of r1 splits into 150 for (p1, u1) and 7 for (p_2, u_2). The row of p_2 follows p3
  // because "_" comes after the digits in byte order.
  const std::vector<std::string> wantProject = {
      row({"p1",  "name p1", "u1", "name u1", h,   "150", "30", "20", "5", "800",
           "200", "300",     "0",  "1",       "1", "0",   "0",  "0",  "0", "0",
           "0",   "1",       "3",  "1",       "2", "1",   "2",  "1",  "15"}),
      row({"p3", "name p3", "u3", "name u3", h,   "0", "0", "0", "0",   "0",
           "0",  "0",       "0",  "0",       "0", "0", "0", "0", "0",   "0",
           "0",  "0",       "0",  "0",       "0", "0", "0", "0", "-100"}),
      row({"p_2", "name p_2", "u_2", "name u_2", h,   "7", "0", "30", "0", "900",
           "0",   "400",      "0",   "0",        "0", "0", "0", "0",  "0", "0",
           "0",   "0",        "0",   "0",        "0", "0", "0", "0",  "1"})};
  EXPECT_EQ(projectRows(), wantProject);
  // The status row now holds the end of the stored hour, which is where the next run starts, and
  // the temporary time is cleared.
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
  // The log names an hour by its end, so hEnd is appended to these texts, while the report rows
  // carry the hour's start.
  for (const char* line :
       {"[log_task_hour] 开始。dt:", "[log_file] 开始。dt:", "[log_package] 开始。dt:",
        "[log_task] 开始。dt:", "[cr_data_by_root_user_hour] 保存数据到数据库。dt:",
        "[cr_data_by_project_user_hour] 保存数据到数据库。dt:",
        "quend service morla数据统计成功。dt:", "[log_task_hour] 正在处理：0 dt:"})
    EXPECT_NE(r.log.find(line + (std::string(line).ends_with("dt:") ? hEnd : "")),
              std::string::npos)
        << line;
  EXPECT_NE(r.log.find("统计开始时间：" + h + " 统计结束时间：" + hEnd), std::string::npos);
  // The job removes its pid file when it ends normally.
  EXPECT_FALSE(utils::FileIsExist(env.pidFile));

  // An interrupted attempt left a stale row and "START": the retry replaces it.
  Report("update cr_report_status set status_code='START', status_dt='" + h + "', status_dt_tmp='" +
         hEnd +
         "' where status_id='002';"
         "insert into cr_data_by_root_user_hour(user_id,user_name,dt,traffic_up) values"
         "('stale','x','" +
         h +
         "',1);"
         "insert into cr_data_by_project_user_hour(project_id,user_id,dt) values"
         "('p9','stale','" +
         h + "')");
  // The rows of the first run are still in the tables beside the stale ones. Equal results
  // therefore show that the hour is cleared before it is stored, with nothing doubled and nothing
  // stale left.
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(rootRows(), wantRoot);
  EXPECT_EQ(projectRows(), wantProject);
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
}

// "u1" and "u1 " are two users to the job: each gets rows of its own, as root
// user and as project user, and the hour is stored.
TEST(HourlyJobTest, IdsDifferingInTrailingBlanksGetRowsOfTheirOwn) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, hEnd);
  // Root "u1" collects 100 + 3 from two projects that differ in a trailing blank, and root "u1 "
  // has 20 of its own. The project report keeps three rows, since either half of the key may carry
  // the blank.
  Log(kSpanCols + spanRow("u1", "p1", "u1", 1, 0, 0, 100, 0, At(h, 5, 0), At(h, 5, 1)) + "," +
      spanRow("u1 ", "p1", "u1 ", 1, 0, 0, 20, 0, At(h, 15, 0), At(h, 15, 1)) + "," +
      spanRow("u1", "p1 ", "u1", 1, 0, 0, 3, 0, At(h, 25, 0), At(h, 25, 1)));

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL") << r.log;
  // The brackets make a trailing blank visible in the compared text. The expected order needs a
  // comparison that tells "u1" from "u1 "; one that ignores trailing blanks would leave it open.
  EXPECT_EQ(Report("select concat('[', user_id, '|', user_name, ']'), traffic_up "
                   "from cr_data_by_root_user_hour order by user_id"),
            (std::vector<std::string>{"[u1|name u1]\t103", "[u1 |name u1 ]\t20"}));
  EXPECT_EQ(Report("select concat('[', project_id, '|', project_name, '|', user_id, ']'), "
                   "traffic_up from cr_data_by_project_user_hour order by project_id, user_id"),
            (std::vector<std::string>{"[p1|name p1|u1]\t100", "[p1|name p1|u1 ]\t20",
                                      "[p1 |name p1 |u1]\t3"}));
}

// Names hold any bytes a name may hold (tab, newline, backslash, "\N",
// "NULL", any UTF-8, none at all): the rows come out byte for byte the same
// whether they are loaded from memory or, when the server refuses local
// files, inserted.
TEST(HourlyJobTest, AwkwardNamesAreStoredExactlyByLoadAndByInsert) {
  // Tab, newline and backslash are the default separators and escape of LOAD DATA, and \N is its
  // mark for NULL, so an unescaped name would be split, altered or lost on that path.
  const std::vector<std::string> names = {
      "tab\there", "two\nlines\r\n", "back\\slash\\", "\\N", "NULL", "名字 😀", ""};
  // Gives upper-case digits, as MySQL's HEX() does, so the texts can be compared directly: \N
  // becomes 5C4E. The bytes are taken as unsigned because a negative char would index before the
  // digit table.
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
  };
  std::vector<std::string> want;
  // Whole root rows of each pass, compared with each other after the loop.
  std::vector<std::vector<std::string>> stored;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "loaded" : "inserted");
    JobEnv env;
    std::string h = HourStart(1), hEnd = HourStart(0);
    ResetData(h, hEnd);
    std::string rows;
    want.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      // As hex digits the name needs no SQL escaping, so what reaches the log table is exact and a
      // difference must come from the job.
      const std::string id = std::to_string(i), name = "unhex('" + hex(names[i]) + "')";
      rows += rows.empty() ? "insert into log_task_hour(user_id,user_name,project_id,project_name,"
                             "root_user_id,root_user_name,operation,traffic,finish_at) values "
                           : ",";
      // The same name goes to the user, the project and the root user, so each awkward value
      // passes through all the name columns of both reports.
      rows += "('u" + id + "'," + name + ",'p" + id + "'," + name + ",'r" + id + "'," + name +
              ",1,1,'" + At(h, 5, 0) + "')";
      want.push_back("r" + id + "\t" + hex(names[i]));
      want.push_back("p" + id + "\t" + hex(names[i]) + "\tu" + id + "\t" + hex(names[i]));
    }
    Log(rows);
    // This is a setting of the whole server, made before the job starts so that its connection
    // meets it.
    Report(std::string("SET GLOBAL local_infile = ") + (local ? "1" : "0"));
    JobResult r = env.Run({});
    // Set back before the first assertion, because a failed ASSERT leaves the test and would leave
    // the server refusing local files for the tests that follow.
    Report("SET GLOBAL local_infile = 1");
    ASSERT_EQ(r.status, 0) << r.log << r.err;
    // Both paths must store the same rows, so the log is the one sign of which path ran. Without
    // this check a pass that fell back to inserting would go unnoticed.
    EXPECT_NE(r.log.find(local ? "[report rows] loaded with LOAD DATA LOCAL INFILE"
                               : "[report rows] inserted"),
              std::string::npos);
    std::vector<std::string> got =
        Report("select user_id, hex(user_name) from cr_data_by_root_user_hour");
    for (const std::string& line :
         Report("select project_id, hex(project_name), user_id, hex(user_name) "
                "from cr_data_by_project_user_hour"))
      got.push_back(line);
    // The queries have no order by and the lines of two tables are mixed, so both sides are sorted
    // before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    stored.push_back(rootRows());
  }
  // The checks in the loop cover ids and names; this one also compares the time and the counters
  // of the two ways of storing.
  EXPECT_EQ(stored[0], stored[1]);
}

// A worker applies its project-user rows to the shared records in batches:
// 1,500 rows of one slice for three project users (and one root user) come
// out as if applied one by one, with the names of the last rows (renamed
// half-way through the hour's first ten minutes, which come twice over).
TEST(HourlyJobTest, ManyRowsOfOneSliceAddUpAcrossBatches) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, hEnd);
  constexpr int kRows = 1500;
  std::string rows;  // sent 300 at a time: the SQL goes to the client as an argument
  // The expected figures, built up row by row in the plainest way. The set keeps each second once,
  // as the bitmap does.
  struct Want {
    int64_t traffic = 0, maxBr = 0, minBr = 0, size = 0;
    std::set<int> seconds;
  } want[3], root;
  // As 3 and 500 have no common factor, each of the three users gets every one of the 500 seconds
  // exactly once. The expected period is thus 500 for each project user and also 500, not 1500,
  // for the root, whose rows overlap.
  for (int i = 0; i < kRows; ++i) {
    const std::string k = std::to_string(i % 3);
    const int second = i % 500;  // the first slice: minutes 0 to 9
    rows += rows.empty() ? kSpanCols : ",";
    rows += spanRow("u" + k, "p" + k, "r1", 1, i, 1000 + i, i + 1, 2, At(h, 0, second),
                    At(h, 0, second + 1), second < 250 ? " early" : " late");
    // Each row counts twice: for its own project user and for the root user they share.
    for (Want* w : {&want[i % 3], &root}) {
      w->traffic += i + 1;
      w->maxBr = std::max<int64_t>(w->maxBr, i);
      // Zero stands for no minimum yet. The real values start at 1000, so the first row always
      // replaces it.
      w->minBr = w->minBr == 0 ? 1000 + i : std::min<int64_t>(w->minBr, 1000 + i);
      w->size += 2;
      w->seconds.insert(second);
    }
    // Emptying the text makes the next row start a new insert statement. kRows must stay a
    // multiple of 300, or the rows after the last full batch are never sent.
    if (i % 300 == 299) Log(std::exchange(rows, std::string()));
  }

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  auto figures = [](const Want& w) {
    // The order follows kFigures below. For the root this gives traffic 1125750, period 500,
    // maximum 1499, minimum 1000 and size 3000.
    return std::to_string(w.traffic) + "\t" + std::to_string(w.seconds.size()) + "\t" +
           std::to_string(w.maxBr) + "\t" + std::to_string(w.minBr) + "\t" + std::to_string(w.size);
  };
  const char* kFigures = "traffic_up,period_up,max_bitrate_up,min_bitrate_up,size";
  // The last row of every user falls in the second 250 seconds, so the late name must be the one
  // that stays, also across batches.
  EXPECT_EQ(Report(std::string("select user_id,user_name,") + kFigures +
                   " from cr_data_by_root_user_hour"),
            (std::vector<std::string>{"r1\tname r1 late\t" + figures(root)}));
  std::vector<std::string> wantProject;
  for (int k = 0; k < 3; ++k) {
    const std::string id = std::to_string(k);
    wantProject.push_back("p" + id + "\tname p" + id + " late\tu" + id + "\tname u" + id +
                          " late\t" + figures(want[k]));
  }
  EXPECT_EQ(Report(std::string("select project_id,project_name,user_id,user_name,") + kFigures +
                   " from cr_data_by_project_user_hour order by project_id"),
            wantProject);
}

TEST(HourlyJobTest, FailingSecondPhaseStoresNothingAndLeavesStart) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, hEnd);
  loadHour(h);
  // The workers' query fails, not the hour's fingerprint (ids and times).
  const std::string column = " bigint not null default 0";
  Log("alter table log_file change finish_size finish_size_away" + column);
  JobResult r = env.Run({});
  // The table is shared with the other tests, so the column gets its name back before anything is
  // checked.
  Log("alter table log_file change finish_size_away finish_size" + column);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("[log_file] 报表运行过程中发生错误，程序退出。dt:" + hEnd),
            std::string::npos)
      << r.log;
  // A failed phase ends the run: the package phase, next in order, must not start.
  EXPECT_EQ(r.log.find("[log_package] 开始。"), std::string::npos);
  // Each of the six workers reports its failed query once, at its own place.
  std::vector<std::string> failed = LinesWith(r.log, "Unknown column 'finish_size' in ");
  EXPECT_EQ(failed.size(), 6u) << r.log;
  for (const std::string& line : failed)
    EXPECT_NE(line.find("statistics/biz_hour/workers.cc:"), std::string::npos) << line;
  // START keeps the hour's two ends, so a later run can repeat it. The first phase had succeeded,
  // but its figures were held in memory, so both report tables stay empty.
  EXPECT_EQ(Status("002"), "START " + h + " " + hEnd);
  EXPECT_TRUE(rootRows().empty());
  EXPECT_TRUE(projectRows().empty());
}

TEST(HourlyJobTest, CatchesUpSeveralHoursAndEachDriverResumesFromItsOwnRow) {
  JobEnv env;
  std::string hEnd = HourStart(0);
  ResetData(HourStart(3), HourStart(2));
  std::string rows;
  // The traffic equals the hour's distance from now, so each figure names its hour. The row of
  // four hours back lies before both starting points and must appear in neither report.
  for (int back = 4; back >= 1; --back) {
    std::string h = HourStart(back);
    rows += std::string(rows.empty() ? "" : ",") +
            spanRow("u1", "p1", "r1", 1, 10, 10, back, 0, At(h, 30, 0), At(h, 30, 1));
  }
  Log(kSpanCols + rows);
  Log("insert into company(id) values ('c1'); insert into project(id,company_id) values "
      "('p1','c1')");

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(
      Report("select dt, traffic_up from cr_data_by_root_user_hour order by dt"),
      (std::vector<std::string>{HourStart(3) + "\t3", HourStart(2) + "\t2", HourStart(1) + "\t1"}));
  // This table is labelled with the hour's end: traffic 2, from the hour that begins at
  // HourStart(2), stands under HourStart(1). It has two rows because 003 starts one hour later
  // than 002.
  EXPECT_EQ(Report("select dt, traffic_up from cr_overview order by dt"),
            (std::vector<std::string>{HourStart(1) + "\t2", hEnd + "\t1"}));
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
  EXPECT_EQ(Status("003"), "OK " + hEnd + " NULL");
  // The loop stops at the first hour whose end is still to come, here the current one, which ends
  // at HourStart(-1).
  EXPECT_NE(r.log.find("统计结束时间大于当前时间，程序退出。统计结束时间：" + HourStart(-1) +
                       " 当前时间："),
            std::string::npos);
}

TEST(HourlyJobTest, SecondStartIsRefusedAndTheFirstKeepsItsPidFile) {
  JobEnv env;
  ResetData(HourStart(1), HourStart(1));
  common::PidLock running;  // stands for the instance that runs
  utils::Error err;
  ASSERT_EQ(running.Acquire(env.pidFile, &err), common::PidLock::Result::kAcquired);
  std::string pid = ReadFile(env.pidFile);

  JobResult r = env.Run({});
  // A refused start is not an error and exits with 0, so the log and the unchanged status are what
  // tell it from a normal run.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("morla statistics 不能重复启动，程序退出。"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("[redis db]"), std::string::npos);  // the running index is not flushed
  EXPECT_EQ(ReadFile(env.pidFile), pid);
  EXPECT_EQ(Status("002"), "OK " + HourStart(1) + " NULL");

  // The same call now does its work, which shows that the held lock was what stopped it.
  running.Release();
  r = env.Run({});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(Status("002"), "OK " + HourStart(0) + " NULL");
}

TEST(HourlyJobTest, DayTypeSetsUpAndTouchesNoTable) {
  JobEnv env;
  std::string h = HourStart(1);
  ResetData(h, h);
  // Gives the due hour rows to count, so the empty report below means the run skipped the work and
  // not that there was nothing to do.
  loadHour(h);
  JobResult r = env.Run({"-type", "1"});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("[redis db]:2"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[redis db]:1"), std::string::npos);
  EXPECT_NE(r.log.find("[redis conn close]:2"), std::string::npos);
  EXPECT_EQ(Status("002"), "OK " + h + " NULL");
  EXPECT_EQ(Status("003"), "OK " + h + " NULL");
  EXPECT_TRUE(rootRows().empty());
  EXPECT_FALSE(utils::FileIsExist(env.pidFile));
}

TEST(HourlyJobTest, CommandLineAndProfileErrors) {
  JobEnv env;
  ResetData(HourStart(1), HourStart(1));
  std::string noSection = env.WriteProfile("bad.ini", "");
  {  // a profile without the job's section
    // Opening the stream empties the file that WriteProfile made, so just the redis section is
    // left.
    std::ofstream(noSection) << "[redis]\nurl = redis://127.0.0.1:1\n";
  }
  struct Case {
    std::vector<std::string> args;
    // 2 for a bad command line, 1 for a profile that cannot be used.
    int status;
    std::string fragment;  // in stderr or the log
  } cases[] = {
      {{"-type", "abc"}, 2, "run by day(1) or hour(2), default is by hour"},
      {{"--type=1x"}, 2, "run by day(1) or hour(2), default is by hour"},
      {{"-type=3"},
       2,
       "命令行参数错误，请传入正确的参数。eg. -run_type=1 (1：按天统计 2：按小时统计)"},
      {{"-config", noSection}, 1, "morla_statistics"},
      {{"-config", "/nonexistent/profile.ini"}, 1, "/nonexistent/profile.ini"},
  };
  for (const auto& c : cases) {
    JobResult r = env.Run(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    // The two outputs are joined because the message may be in either of them.
    EXPECT_NE((r.err + r.log).find(c.fragment), std::string::npos) << r.err << r.log;
  }
  // An hour was due all along, so the unmoved status shows that none of these runs got as far as
  // the work.
  EXPECT_EQ(Status("002"), "OK " + HourStart(1) + " NULL");
}

}  // namespace
}  // namespace statistics
