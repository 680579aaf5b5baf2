// The job's lease across hosts, with the job run as a program against the
// harness's MariaDB: two starts on one database, a holder killed mid-hour,
// a lease taken away from a running job, and a database without the table;
// in process, the fence of a write and the lease's own connection.
// Each job gets a pid file of its own, as on two hosts. A write lock on
// log_task_hour holds a run inside its first phase, with its hour at "START".
#include "statistics/common/lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "statistics/tests/job_env.h"
#include "utils/db/batch.h"
#include "utils/db/db_mysql.h"
#include "utils/db/dsn.h"
#include "utils/testing/testing.h"

namespace statistics {
namespace {

using namespace testenv;
using testing_util::Env;

// Renewed every second; gone 20 s after the last renewal.
// The tests hold the job in its first phase by a table lock; the refresh
// window's re-check, which reads the log tables before the hours, is off.
constexpr char kShortLease[] =
    "[morla_statistics]\nlease_renew_seconds = 1\nlease_expiry_seconds = 20\nrefresh_hours = 0\n";
// An expiry far past the time a whole run takes on a busy machine: a start
// that comes through before it took the row at once.
constexpr char kLongLease[] =
    "[morla_statistics]\nlease_renew_seconds = 1\nlease_expiry_seconds = 300\nrefresh_hours = 0\n";
constexpr char kLeaseName[] = "statistics-hour";

// Holds a write lock on a log table while it lives (or until Unlock): the
// job's workers wait on it.
class TableLock {
 public:
  explicit TableLock(const std::string& table) : pool_(db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1)) {
    EXPECT_TRUE(db::DoExec(*pool_, "lock tables " + table + " write", {}).ok());
  }
  ~TableLock() { Unlock(); }
  void Unlock() {
    if (pool_) db::CloseDB(pool_);
  }

 private:
  db::PoolPtr pool_;
};

std::string holderOf(pid_t pid) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return std::string(host) + ":" + std::to_string(pid);
}

// "locked_by live" of the hourly lease, or empty text without a row.
std::string Lease() {
  auto rows = Report(std::string("select concat_ws(' ', locked_by, lock_until > now(6)) from "
                                 "job_lease where name = '") +
                     kLeaseName + "'");
  return rows.empty() ? "" : rows[0];
}

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kPolls = 1800;  // three minutes

bool waitForStatus(const std::string& id, const std::string& want) {
  for (int i = 0; i < kPolls && Status(id) != want; ++i) std::this_thread::sleep_for(kPoll);
  return Status(id) == want;
}

bool waitForLease(const std::string& want) {
  for (int i = 0; i < kPolls && Lease() != want; ++i) std::this_thread::sleep_for(kPoll);
  return Lease() == want;
}

bool waitForLog(const JobEnv& env, const std::string& fragment) {
  for (int i = 0; i < kPolls && ReadFile(env.logFile).find(fragment) == std::string::npos; ++i) {
    std::this_thread::sleep_for(kPoll);
  }
  return ReadFile(env.logFile).find(fragment) != std::string::npos;
}

// One span of root r1 in the hour h.
void loadSpan(const std::string& h) {
  Log("insert into log_task_hour(user_id,project_id,root_user_id,operation,max_bitrate,"
      "min_bitrate,traffic,size,start_at,finish_at) values ('u1','p1','r1',1,10,10,42,0,'" +
      At(h, 30, 0) + "','" + At(h, 30, 1) + "')");
}

std::vector<std::string> rootTraffic() {
  return Report("select dt, traffic_up from cr_data_by_root_user_hour order by dt");
}

class JobLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WaitPastTheHourTurn();
    Report("delete from job_lease");
  }
  void TearDown() override { Report("delete from job_lease"); }
};

TEST_F(JobLeaseTest, OfTwoStartsOnOneDatabaseOneComputesAndTheOtherRefuses) {
  JobEnv a, b;  // two pid files, as on two hosts
  a.profile = a.WriteProfile("lease.ini", kShortLease);
  b.profile = b.WriteProfile("lease.ini", kShortLease);
  const std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, hEnd);
  loadSpan(h);

  TableLock hold("log_task_hour");
  pid_t pa = a.Start({}), pb = b.Start({});
  ASSERT_TRUE(waitForStatus("002", "START " + h + " " + hEnd));
  const std::string lease = Lease();
  const bool aHolds = lease == holderOf(pa) + " 1";
  ASSERT_TRUE(aHolds || lease == holderOf(pb) + " 1") << lease;
  JobEnv& loserEnv = aHolds ? b : a;
  JobResult loser = loserEnv.Wait(aHolds ? pb : pa);
  hold.Unlock();
  JobResult winner = (aHolds ? a : b).Wait(aHolds ? pa : pb);

  EXPECT_EQ(loser.status, 0);
  EXPECT_NE(loser.log.find("morla statistics 已在其他实例运行，程序退出。locked_by:" +
                           holderOf(aHolds ? pa : pb)),
            std::string::npos)
      << loser.log;
  EXPECT_EQ(loser.log.find("[redis db]"), std::string::npos);  // set up nothing
  EXPECT_FALSE(utils::FileIsExist(loserEnv.pidFile));
  EXPECT_EQ(winner.status, 0) << winner.log;
  EXPECT_EQ(rootTraffic(), (std::vector<std::string>{h + "\t42"}));
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
  EXPECT_EQ(Lease(), holderOf(aHolds ? pa : pb) + " 0");  // freed at the end
}

// A holder killed on this host is replaced at once by the next start there
// (the pid-file lock and the process are gone); a row naming another host
// blocks until it expires.
TEST_F(JobLeaseTest, KilledHolderIsReplacedAtOnceHereAndAfterExpiryElsewhere) {
  JobEnv env;
  const std::string h = HourStart(1), hEnd = HourStart(0);
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "row names another host" : "row names this host");
    env.profile = env.WriteProfile("lease.ini", elsewhere ? kShortLease : kLongLease);
    Report("delete from job_lease");
    ResetData(h, hEnd);
    loadSpan(h);
    TableLock hold("log_task_hour");
    pid_t killed = env.Start({});
    ASSERT_TRUE(waitForStatus("002", "START " + h + " " + hEnd));
    kill(killed, SIGKILL);
    EXPECT_EQ(env.Wait(killed).status, -1);
    hold.Unlock();
    std::string holder = holderOf(killed);
    if (elsewhere) {
      holder = "elsewhere:" + std::to_string(killed);
      Report("update job_lease set locked_by = '" + holder + "'");
      JobResult refused = env.Run({});
      EXPECT_EQ(refused.status, 0);
      const std::string line = "已在其他实例运行，程序退出。locked_by:" + holder + " lock_until:";
      EXPECT_NE(refused.log.find(line), std::string::npos) << refused.log;
      EXPECT_NE(refused.err.find(line), std::string::npos) << refused.err;
      EXPECT_EQ(Status("002"), "START " + h + " " + hEnd);
      ASSERT_TRUE(waitForLease(holder + " 0"));
    }
    auto started = std::chrono::steady_clock::now();
    JobResult r = env.Run({});
    EXPECT_EQ(r.status, 0) << r.log;
    if (!elsewhere) {
      EXPECT_NE(r.log.find("taken from locked_by:" + holder), std::string::npos) << r.log;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150))
          << "waited for the row's expiry";
    }
    EXPECT_NE(r.log.find("统计开始时间：" + h + " 统计结束时间：" + hEnd), std::string::npos)
        << r.log;
    EXPECT_EQ(rootTraffic(), (std::vector<std::string>{h + "\t42"}));
    EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
  }
}

// The fence decides in the database, whatever the holder believes: a write
// commits only while the row carries the run's id and has not expired.
TEST_F(JobLeaseTest, FencedWriteCommitsOnlyWhileTheRowIsTheRunsAndLive) {
  common::LeaseSettings settings;
  settings.dsn = Env("MORLA_DSN_REPORT");
  settings.name = kLeaseName;
  settings.renewSeconds = 100;  // no renewal during the test
  settings.expirySeconds = 300;
  db::PoolPtr pool = db::OpenDB(Env("MORLA_DSN_REPORT"), 0, 2, 2);
  struct Case {
    const char* name;
    const char* change;  // applied to the row before the write
    bool commits;
  } cases[] = {
      {"held", "", true},
      {"taken by another run", "run_id = 'other', locked_by = 'elsewhere:1'", false},
      {"expired by the database's clock", "lock_until = now(6) - interval 1 second", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report("delete from job_lease; delete from user_info_dt where user_id = 'fenced'");
    common::JobLease lease;
    common::LeaseHolder holder;
    utils::Error err;
    ASSERT_EQ(lease.Acquire(settings, &holder, &err), common::JobLease::Result::kAcquired);
    if (*c.change) Report(std::string("update job_lease set ") + c.change);
    db::Batch batch(*pool);
    lease.Fence(&batch);
    batch.Add("insert into user_info_dt(user_id,user_name,product_code,dt) values (?,?,?,?)",
              {std::string("fenced"), std::string("n"), std::string("pc"), HourStart(0)});
    EXPECT_EQ(batch.Finish().ok(), c.commits);
    EXPECT_EQ(batch.GuardFailed(), !c.commits);
    EXPECT_EQ(Report("select count(*) from user_info_dt where user_id = 'fenced'"),
              std::vector<std::string>{c.commits ? "1" : "0"});
  }
  Report("delete from user_info_dt where user_id = 'fenced'");
  db::CloseDB(pool);
}

// The lease's own connection gets its time limits on the parsed DSN, so a
// password holding "?", "&" or "=" still connects.
TEST_F(JobLeaseTest, PasswordWithQueryCharactersStillConnects) {
  db::Dsn report;
  ASSERT_TRUE(db::ParseDsn(Env("MORLA_DSN_REPORT"), &report).ok());
  const std::string password = "p?w&x=1";
  Report("create or replace user 'lease_pw'@'%' identified by '" + password +
         "'; grant select, insert, update on morla_report.job_lease to 'lease_pw'@'%'");
  common::LeaseSettings settings;
  settings.dsn = "lease_pw:" + password + "@tcp(" + report.host + ":" +
                 std::to_string(report.port) + ")/" + report.dbname;
  settings.name = kLeaseName;
  common::JobLease lease;
  common::LeaseHolder holder;
  utils::Error err;
  EXPECT_EQ(lease.Acquire(settings, &holder, &err), common::JobLease::Result::kAcquired)
      << err.Text();
  lease.Release();
  Report("drop user 'lease_pw'@'%'");
}

TEST_F(JobLeaseTest, RunWhoseLeaseIsTakenStopsBeforeItsNextWrite) {
  JobEnv env;
  env.profile =
      env.WriteProfile("lease.ini",
                       "[morla_statistics]\nlease_renew_seconds = 1\nlease_expiry_seconds = 300\n"
                       "refresh_hours = 0\n");
  const std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, h);  // the overview driver has an hour to compute too
  loadSpan(h);

  TableLock hold("log_task_hour");
  pid_t pid = env.Start({});
  ASSERT_TRUE(waitForStatus("002", "START " + h + " " + hEnd));
  Report(std::string("update job_lease set locked_by = 'thief:1', run_id = 'stolen' "
                     "where name = '") +
         kLeaseName + "'");
  EXPECT_TRUE(
      waitForLog(env, "[job lease] 租约已失去，停止写入。statistics-hour locked_by:thief:1"));
  hold.Unlock();  // the phases go on reading; nothing more is written
  JobResult r = env.Wait(pid);

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("租约已失效，停止写入。dt:" + hEnd), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("保存数据到数据库。"), std::string::npos);
  EXPECT_TRUE(rootTraffic().empty());
  EXPECT_EQ(Status("002"), "START " + h + " " + hEnd);
  EXPECT_EQ(Status("003"), "OK " + h + " NULL");
  EXPECT_EQ(Lease(), "thief:1 1");  // the exit leaves the new holder's row alone
}

TEST_F(JobLeaseTest, WithoutTheTableOrWithBadLeaseKeysTheJobFailsAndWritesNothing) {
  JobEnv env;
  const std::string h = HourStart(1);
  ResetData(h, h);
  loadSpan(h);
  struct Case {
    const char* name;
    std::string extra;  // appended to the profile
    const char* fragment;
  } cases[] = {
      {"no table", "", "job_lease"},
      {"expiry not past renewal",
       "[morla_statistics]\nlease_renew_seconds = 30\nlease_expiry_seconds = 30\n",
       "lease_expiry_seconds must be longer than lease_renew_seconds"},
  };
  Report("rename table job_lease to job_lease_away");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobResult r = env.Run({"-config", env.WriteProfile("case.ini", c.extra)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find(c.fragment), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("[redis db]"), std::string::npos);
    EXPECT_FALSE(utils::FileIsExist(env.pidFile));
  }
  Report("rename table job_lease_away to job_lease");
  EXPECT_EQ(Status("002"), "OK " + h + " NULL");
}

}  // namespace
}  // namespace statistics
