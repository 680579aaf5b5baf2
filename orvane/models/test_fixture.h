// Shared set-up of the service's integration tests: the report and log pools
// and the Redis cache (index 4) on the harness servers, cleared before every
// test, plus helpers to write rows and inspect the cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvane/common/common.h"
#include "utils/cache/redis.h"
#include "utils/db/db_mysql.h"
#include "utils/testing/testing.h"

namespace orvane::testenv {

inline void OpenPools() {
  if (!common::DBmysqlReport) {
    common::DBmysqlLog = db::OpenDB(testing_util::Env("MORLA_DSN_LOG"), 0, 8, 4);
    common::DBmysqlReport = db::OpenDB(testing_util::Env("MORLA_DSN_REPORT"), 0, 8, 4);
    cache::Init(testing_util::Env("MORLA_REDIS_URL"), 8, 240, 4);
  }
}

inline void Report(const std::string& sql) { testing_util::Sql("morla_report", sql); }
inline void Log(const std::string& sql) { testing_util::Sql("morla_log", sql); }

// Empties the tables the queries read and the service's cache index.
inline void Reset() {
  OpenPools();
  for (const char* table :
       {"cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview",
        "cr_report_status", "cr_rollup_span", "cr_rollup_root_user", "cr_rollup_project",
        "cr_rollup_user", "cr_rollup_company", "cr_rollup_overview"}) {
    Report(std::string("delete from ") + table);
  }
  Log("delete from log_task_hour");
  // After a Redis restart by an earlier test, idle pooled connections fail
  // once each before the pool dials afresh.
  utils::Error err;
  for (int i = 0; i < 10; ++i) {
    err = {};
    cache::Get().Do({"FLUSHDB"}, &err);
    if (err.ok()) break;
  }
  ASSERT_TRUE(err.ok()) << err.Text();
}

// Remaining lifetime of a cache key in seconds; -2 when it does not exist.
inline long long CacheTtl(const std::string& key) {
  utils::Error err;
  auto reply = cache::Get().Do({"TTL", key}, &err);
  if (!err.ok() || !reply || reply->type != REDIS_REPLY_INTEGER) return -100;
  return reply->integer;
}

// One hourly root-user row.
inline void RootHour(const std::string& user, const std::string& dt, long long up,
                     long long down = 0, long long min_up = 0, long long max_up = 0) {
  Report(
      "insert into cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down, "
      "min_bitrate_up, max_bitrate_up, file_cnt_up, size) values ('" +
      user + "','" + dt + "'," + std::to_string(up) + "," + std::to_string(down) + "," +
      std::to_string(min_up) + "," + std::to_string(max_up) + ",1," + std::to_string(up) + ")");
}

// One hourly project-user row.
inline void ProjectHour(const std::string& project, const std::string& user, const std::string& dt,
                        long long up) {
  Report(
      "insert into cr_data_by_project_user_hour (project_id, user_id, dt, traffic_up) "
      "values ('" +
      project + "','" + user + "','" + dt + "'," + std::to_string(up) + ")");
}

// One company overview row; dt is the end of its hour.
inline void OverViewHour(const std::string& company, const std::string& dt, long long cnt_n,
                         long long cnt_a, long long up) {
  Report(
      "insert into cr_overview (company_id, dt, cnt_n, cnt_a, size, traffic_up, "
      "traffic_down) values ('" +
      company + "','" + dt + "'," + std::to_string(cnt_n) + "," + std::to_string(cnt_a) + ",5," +
      std::to_string(up) + ",1)");
}

inline void Progress(const std::string& status_dt) {
  Report("insert into cr_report_status (status_id, status_code, status_dt) values ('002','OK','" +
         status_dt + "')");
}

// One transfer span of a root user finishing at finish_at.
inline void Transfer(const std::string& root, int op, long long traffic,
                     const std::string& finish_at) {
  Log("insert into log_task_hour (root_user_id, operation, traffic, finish_at) values ('" + root +
      "'," + std::to_string(op) + "," + std::to_string(traffic) + ",'" + finish_at + "')");
}

// Runs scripts/test-env.sh with a command (stop-mysql, start-mysql, ...).
inline void Harness(const std::string& command) {
  const std::string cmd = testing_util::Env("MORLA_SOURCE_DIR") + "/scripts/test-env.sh " +
                          command + " '" + testing_util::Env("MORLA_TEST_ENV") +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Restarts a stopped server however the test ends.
struct Restart {
  std::string command;
  ~Restart() { Harness(command); }
};

}  // namespace orvane::testenv
