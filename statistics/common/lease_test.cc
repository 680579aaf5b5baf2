// The job's lease across hosts, with the job run as a program against the
// harness's MariaDB: two starts on one database, a holder killed mid-hour,
// a lease taken away from a running job, and a database without the table.
// Each job gets a pid file of its own, as on two hosts. A write lock on
// log_task_hour holds a run inside its first phase, with its hour at "START".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "statistics/tests/job_env.h"
#include "utils/db/db_mysql.h"
#include "utils/testing/testing.h"

namespace statistics {
namespace {

using namespace testenv;
using testing_util::Env;

// Renewed every second; gone 8 s after the last renewal.
constexpr char kShortLease[] =
    "[morla_statistics]\nlease_renew_seconds = 1\nlease_expiry_seconds = 8\n";
constexpr char kLeaseName[] = "statistics-hour";

// Holds a write lock on a log table while it lives (or until Unlock): the
// job's workers wait on it.
class TableLock {
 public:
  explicit TableLock(const std::string& table) : pool_(db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1)) {
    EXPECT_FALSE(db::DoExec(*pool_, "lock tables " + table + " write", {}));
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
constexpr int kPolls = 600;  // one minute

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
  void SetUp() override { Report("delete from job_lease"); }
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

TEST_F(JobLeaseTest, KilledHolderBlocksOtherStartsUntilExpiryThenTheHourIsResumed) {
  JobEnv env;
  env.profile = env.WriteProfile("lease.ini", kShortLease);
  const std::string h = HourStart(1), hEnd = HourStart(0);
  ResetData(h, hEnd);
  loadSpan(h);

  TableLock hold("log_task_hour");
  pid_t killed = env.Start({});
  ASSERT_TRUE(waitForStatus("002", "START " + h + " " + hEnd));
  kill(killed, SIGKILL);
  EXPECT_EQ(env.Wait(killed).status, -1);
  hold.Unlock();

  // Its pid file no longer blocks (the lock died with it), its lease does.
  JobResult r = env.Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("已在其他实例运行，程序退出。locked_by:" + holderOf(killed)),
            std::string::npos)
      << r.log;
  EXPECT_EQ(Status("002"), "START " + h + " " + hEnd);

  ASSERT_TRUE(waitForLease(holderOf(killed) + " 0"));
  r = env.Run({});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("统计开始时间：" + h + " 统计结束时间：" + hEnd), std::string::npos)
      << r.log;
  EXPECT_EQ(rootTraffic(), (std::vector<std::string>{h + "\t42"}));
  EXPECT_EQ(Status("002"), "OK " + hEnd + " NULL");
}

TEST_F(JobLeaseTest, RunWhoseLeaseIsTakenStopsBeforeItsNextWrite) {
  JobEnv env;
  env.profile = env.WriteProfile(
      "lease.ini", "[morla_statistics]\nlease_renew_seconds = 1\nlease_expiry_seconds = 300\n");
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
