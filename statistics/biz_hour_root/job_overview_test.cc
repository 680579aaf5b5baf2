// The company overview run as part of the job against the harness's servers.
#include <gtest/gtest.h>

#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/tests/job_env.h"
#include "utils/cache/redis.h"
#include "utils/testing/testing.h"

namespace statistics {
namespace {

using namespace testenv;

std::vector<std::string> overview() {
  return Report(
      "select company_id,cnt_n,cnt_a,size,traffic_up,traffic_down,dt from cr_overview "
      "order by dt,company_id");
}

TEST(OverviewJobTest, ComputesAnHourRowByRowAndRecomputesIt) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0), prev = HourStart(2);
  ResetData(hEnd, h);
  Log("insert into company(id) values ('c1'),('c2'),('c3');"
      "insert into project(id,company_id) values ('p1','c1'),('p2','c2');"
      "insert into user(user_id,user_name,product_code,company_id,create_at) values "
      "('u1','one','pc1','c1','" +
      At(h, 10, 0) +
      "'),"  // on a slice boundary
      "('u2','two','pc2','c1','" +
      At(h, 59, 59) +
      "'),"
      "('u3','three','pc3','c2','" +
      h +
      "'),"
      "('u4','four','pc4','','" +
      At(h, 30, 0) +
      "'),"  // no company
      "('u5','five','pc5','c1','" +
      hEnd +
      "'),"  // next hour
      "('u6','six','pc6','c2','" +
      At(prev, 59, 59) +
      "');"
      "insert into log_op(operator_id,action,company_id,operation_at) values "
      "('o1','a','c1','" +
      At(h, 5, 0) + "'),('o1','b','c1','" + At(h, 15, 0) +
      "'),"
      "('o1','c','c1','" +
      At(h, 35, 0) + "'),('o1','d','c1','" + At(h, 45, 0) +
      "'),"
      "('o1','e','c2','" +
      At(h, 48, 0) +
      "'),"  // after o1's c1 row of this slice
      "('o2','a','c2','" +
      At(h, 20, 0) +
      "'),"
      "('o3','a','','" +
      At(h, 20, 0) +
      "'),"  // skipped
      "('','a','c3','" +
      At(h, 21, 0) +
      "');"
      "insert into log_task_hour(project_id,operation,size,traffic,finish_at) values "
      "('p1',1,10,100,'" +
      hEnd +
      "'),"  // end of the hour: included
      "('p1',1,5,50,'" +
      At(h, 10, 0) +
      "'),"
      "('p1',2,0,30,'" +
      At(h, 20, 0) +
      "'),"
      "('p1',1,999,999,'" +
      h +
      "'),"  // start of the hour: previous one
      "('p2',3,999,999,'" +
      At(h, 25, 0) +
      "'),"
      "('p9',2,0,7,'" +
      At(h, 40, 0) +
      "');"  // unknown project
      "insert into log_file(project_id,operation,state,size,finish_size,operation_at) values "
      "('p2',4,2,0,100,'" +
      At(h, 12, 0) + "'),('p2',4,1,0,50,'" + At(h, 13, 0) +
      "'),"
      "('p1',1,2,77,77,'" +
      At(h, 14, 0) + "')");

  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  const std::vector<std::string> want = {
      row({"", "1", "0", "0", "0", "7", hEnd}), row({"c1", "2", "1", "15", "150", "30", hEnd}),
      row({"c2", "1", "1", "-100", "0", "0", hEnd}), row({"c3", "0", "0", "0", "0", "0", hEnd})};
  EXPECT_EQ(overview(), want);
  const std::vector<std::string> wantUsers = {
      row({"u1", "one", "pc1", hEnd}), row({"u2", "two", "pc2", hEnd}),
      row({"u3", "three", "pc3", hEnd}), row({"u4", "four", "pc4", hEnd})};
  auto users = [] {
    return Report("select user_id,user_name,product_code,dt from user_info_dt order by user_id");
  };
  EXPECT_EQ(users(), wantUsers);
  EXPECT_EQ(Status("003"), "OK " + hEnd + " NULL");
  EXPECT_NE(r.out.find("\nkey = c1\n"), std::string::npos) << r.out;
  for (const char* title : {"[us_user] ", "[log_op] ", "[log_task] ", "[log_file] "})
    EXPECT_NE(r.log.find(title + std::string("开始。dt:") + hEnd), std::string::npos) << title;
  EXPECT_NE(r.log.find("[cr_overview] 保存数据到数据库。dt:" + hEnd), std::string::npos);
  EXPECT_NE(r.log.find("save key = c1,companyid=c1\n"), std::string::npos);

  Report("update cr_report_status set status_code='START', status_dt='" + h + "', status_dt_tmp='" +
         hEnd + "' where status_id='003'");
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(overview(), want);
  EXPECT_EQ(users(), wantUsers);
  EXPECT_EQ(Status("003"), "OK " + hEnd + " NULL");
}

TEST(OverviewJobTest, OperatorCountsAgainNextHourAndCompanylessHours) {
  JobEnv env;
  std::string h1 = HourStart(2), h2 = HourStart(1), hEnd = HourStart(0);
  ResetData(hEnd, h1);
  // No company table rows: only companies met in the hour's rows get a row,
  // and an hour without rows stores nothing.
  Log("insert into log_op(operator_id,action,company_id,operation_at) values "
      "('o1','a','c7','" +
      At(h1, 1, 0) + "'),('o1','a','c7','" + At(h1, 51, 0) +
      "');"
      "insert into user(user_id,user_name,product_code,company_id,create_at) values "
      "('u1','one','pc','c8','" +
      At(h1, 2, 0) + "')");
  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(overview(), (std::vector<std::string>{row({"c7", "0", "1", "0", "0", "0", h2}),
                                                  row({"c8", "1", "0", "0", "0", "0", h2})}));
  EXPECT_EQ(Status("003"), "OK " + hEnd + " NULL");

  // The marks of an hour are flushed before the next: o1 counts in each hour.
  ResetData(hEnd, h1);
  Log("insert into company(id) values ('c7');"
      "insert into log_op(operator_id,action,company_id,operation_at) values "
      "('o1','a','c7','" +
      At(h1, 1, 0) + "'),('o1','a','c7','" + At(h2, 1, 0) + "')");
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(overview(), (std::vector<std::string>{row({"c7", "0", "1", "0", "0", "0", h2}),
                                                  row({"c7", "0", "1", "0", "0", "0", hEnd})}));
}

// More operators per slice than one exchange with Redis checks: each is
// counted once in the hour, for the company of its first row in the slice
// that marks it, whichever exchange of whichever worker that falls in.
TEST(OverviewJobTest, ManyOperatorsCountOncePerHour) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(hEnd, h);
  constexpr int kOperators = 700;
  std::string rows;
  auto add = [&](int op, const std::string& company, const std::string& at) {
    rows += (rows.empty() ? "('o" : ",('o") + std::to_string(op) + "','a','" + company + "','" +
            at + "')";
  };
  for (int i = 0; i < kOperators; ++i) {
    const std::string company = "c" + std::to_string(i % 3);
    add(i, company, At(h, 1, i % 60));
    add(i, "cz", At(h, 5, i % 60));      // later row of the same slice
    add(i, company, At(h, 31, i % 60));  // another worker's slice
  }
  Log("insert into log_op(operator_id,action,company_id,operation_at) values " + rows);
  JobResult r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(overview(), (std::vector<std::string>{row({"c0", "0", "234", "0", "0", "0", hEnd}),
                                                  row({"c1", "0", "233", "0", "0", "0", hEnd}),
                                                  row({"c2", "0", "233", "0", "0", "0", hEnd})}));
}

TEST(OverviewJobTest, NewUsersAreStoredWithTheHourAndAFailingRowLeavesTheOldHour) {
  JobEnv env;
  std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(hEnd, h);
  Log("insert into company(id) values ('c1');"
      "insert into user(user_id,user_name,product_code,company_id,create_at) "
      "select concat('u', lpad(seq, 4, '0')), 'n', 'pc', 'c1', '" +
      At(h, 5, 0) + "' from seq_1_to_4500");
  // What an earlier computation of the hour stored.
  Report("insert into user_info_dt(user_id,user_name,product_code,dt) values ('old','n','pc','" +
         hEnd +
         "');insert into cr_overview(cnt_n,cnt_a,size,traffic_up,traffic_down,dt,company_id) "
         "values (1,0,0,0,0,'" +
         hEnd + "','c1')");
  const auto oldOverview = overview();
  // The last user's row fails: the hour's transaction is rolled back whole,
  // the old rows stay and the hour stays at "START".
  Report("alter table user_info_dt add constraint no_last check (user_id <> 'u4500')");
  JobResult r = env.Run({});
  Report("alter table user_info_dt drop constraint no_last");
  EXPECT_EQ(r.status, 1);
  const size_t saveError = r.log.find("[cr_overview] 保存数据到数据库时发生错误。dt:" + hEnd);
  EXPECT_NE(saveError, std::string::npos) << r.log;
  // The failed batch is reported once, by the hour loop, before its summary:
  // the located failure, then the failing statement.
  std::vector<std::string> failed = LinesWith(r.log, "no_last");
  ASSERT_EQ(failed.size(), 1u) << r.log;
  EXPECT_NE(failed[0].find(" -- "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("statistics/hourloop/hour_loop.cc:"), std::string::npos) << failed[0];
  // The statement that failed: the new users' load (or, on a server that
  // refuses local files, the failing row's insert).
  std::vector<std::string> statement =
      LinesWith(r.log, "[sql]:LOAD DATA LOCAL INFILE 'user_info_dt' INTO TABLE user_info_dt");
  for (const std::string& line : LinesWith(r.log, "[sql]:insert into user_info_dt"))
    statement.push_back(line);
  ASSERT_EQ(statement.size(), 1u) << r.log;
  EXPECT_LT(r.log.find(failed[0]), r.log.find(statement[0]));
  EXPECT_LT(r.log.find(statement[0]), saveError);
  EXPECT_EQ(Report("select count(*), max(user_id) from user_info_dt"),
            std::vector<std::string>{"1\told"});
  EXPECT_EQ(Status("003"), "START " + h + " " + hEnd);
  EXPECT_EQ(overview(), oldOverview);

  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(Report("select count(*), count(distinct user_id) from user_info_dt"),
            std::vector<std::string>{"4500\t4500"});
  EXPECT_EQ(overview(), std::vector<std::string>{row({"c1", "4500", "0", "0", "0", "0", hEnd})});
  EXPECT_NE(r.log.find("[us_user] 正在处理：4000 dt:" + hEnd + " threadId:0"), std::string::npos);
}

// The company list cannot be read again after a saved hour: the next hour
// would lack the zero rows of the quiet companies, so the run stops there
// (exit 1). The saved hour stays stored and "OK" (one transaction), and the
// next run reads the list afresh.
TEST(OverviewJobTest, CompanyListLostAfterASavedHourStopsTheRun) {
  JobEnv env;
  std::string h1 = HourStart(2), h2 = HourStart(1), hEnd = HourStart(0);
  ResetData(hEnd, h1);
  Log("insert into company(id) values ('c1'),('c2');"
      "insert into log_op(operator_id,action,company_id,operation_at) values ('o1','a','c1','" +
      At(h1, 5, 0) + "')");
  // The list is read through a view that fails (a subquery of more than one
  // row) once the overview holds two rows, that is after the first save.
  struct CompanyView {
    CompanyView() {
      Log("rename table company to company_rows;"
          "create view company as select id from company_rows where "
          "coalesce((select 1 from morla_report.cr_overview), 1) = 1");
    }
    ~CompanyView() { Restore(); }
    void Restore() {
      if (!restored) Log("drop view company; rename table company_rows to company");
      restored = true;
    }
    bool restored = false;
  } view;

  JobResult r = env.Run({});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_NE(r.log.find("get company err = "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("初始化失败。dt:" + h2), std::string::npos) << r.log;
  EXPECT_EQ(Status("003"), "OK " + h2 + " NULL");

  view.Restore();
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(overview(), (std::vector<std::string>{row({"c1", "0", "1", "0", "0", "0", h2}),
                                                  row({"c2", "0", "0", "0", "0", "0", h2}),
                                                  row({"c1", "0", "0", "0", "0", "0", hEnd}),
                                                  row({"c2", "0", "0", "0", "0", "0", hEnd})}));
  EXPECT_EQ(Status("003"), "OK " + hEnd + " NULL");
}

// The operator marks against the harness's Redis (index 3, the job's): a
// reply that is not an answer (an error reply, a lost connection) is an error,
// never "already counted".
TEST(ChkRepeatTest, AnswersOnlyWhatRedisAnswered) {
  cache::Init(testing_util::Env("MORLA_REDIS_URL"), 3, 240, 3);
  cache::Conn admin = cache::Get();
  utils::Error err;
  auto cmd = [&](std::vector<std::string> argv) {
    admin.Do(argv, &err);
    EXPECT_TRUE(err.ok()) << argv[0] << ": " << err.Text();
  };
  cmd({"flushdb"});
  struct RestoreMemory {  // the limit goes back on every way out
    cache::Conn* c;
    ~RestoreMemory() {
      utils::Error e;
      c->Do({"config", "set", "maxmemory", "0"}, &e);
    }
  } restore{&admin};

  cache::Conn conn = cache::Get();
  std::vector<bool> repeat;
  EXPECT_TRUE(biz_hour_root::ChkRepeatEach("m", {"o1", "o2"}, &conn, &repeat).ok());
  EXPECT_EQ(repeat, (std::vector<bool>{false, false}));
  EXPECT_TRUE(biz_hour_root::ChkRepeatEach("m", {"o1", "o2", "o3"}, &conn, &repeat).ok());
  EXPECT_EQ(repeat, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(biz_hour_root::ChkRepeat("m", "o3", &conn, &err));
  EXPECT_TRUE(err.ok());

  // HGET answers an error: a key of another type.
  cmd({"set", "m4", "text"});
  EXPECT_NE(biz_hour_root::ChkRepeatEach("m4", {"o5"}, &conn, &repeat).Text().find("WRONGTYPE"),
            std::string::npos);
  // HGET answers, HSETNX is refused: Redis is out of memory.
  cmd({"config", "set", "maxmemory-policy", "noeviction"});
  cmd({"config", "set", "maxmemory", "1"});
  EXPECT_NE(biz_hour_root::ChkRepeatEach("m", {"o1", "o6"}, &conn, &repeat).Text().find("OOM"),
            std::string::npos);
  EXPECT_TRUE(biz_hour_root::ChkRepeat("m", "o7", &conn, &err));
  EXPECT_NE(err.Text().find("OOM"), std::string::npos) << err.Text();
  cmd({"config", "set", "maxmemory", "0"});
  EXPECT_TRUE(biz_hour_root::ChkRepeatEach("m", {"o6"}, &conn, &repeat).ok());
  EXPECT_EQ(repeat, std::vector<bool>{false});

  // The connection is lost between the two pipelines' commands.
  cache::Reply id = conn.Do({"client", "id"}, &err);
  ASSERT_TRUE(id);
  cmd({"client", "kill", "id", std::to_string(id->integer)});
  EXPECT_FALSE(biz_hour_root::ChkRepeatEach("m", {"o8"}, &conn, &repeat).ok());
  EXPECT_TRUE(conn.Unreachable());
  cmd({"flushdb"});
  cache::Close();
}

}  // namespace
}  // namespace statistics
