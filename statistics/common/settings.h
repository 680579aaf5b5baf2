// Process-wide settings of the statistics job. The entry writes them once
// during start-up, before any driver or worker thread exists; afterwards they
// are only read (the two long-lived Redis connections only on the main
// thread).
#pragma once

#include <cstdint>
#include <string>

#include "statistics/common/lease.h"
#include "utils/cache/redis.h"
#include "utils/db/db_mysql.h"

namespace statistics::common {

inline bool DebugMode = false;
inline std::string PidFile;
inline std::string LogFile;
// Redis database index of the job: 3 for run type 2, 2 for run type 1.
inline int64_t RedisDBIndex = 3;
// 1 by day, 2 by hour (default).
inline int RUN_TYPE = 2;

// [morla_statistics] refresh_hours: the trailing hours that each run
// re-checks for late log rows after catching up (0: none).
inline int64_t RefreshHours = 24;
// [morla_statistics] refresh_full_hours: hours between two re-checks that
// read the whole window (the others read what came in since the last check);
// 0: every run reads it.
inline int64_t RefreshFullHours = 6;

// [morla_statistics] keep_hourly_days: hourly rows older than this many days
// are dropped by whole months after each run (retention/retention.h); 0
// keeps them all.
inline int64_t KeepHourlyDays = 0;

inline db::PoolPtr DBmysqlLog;
inline db::PoolPtr DBmysqlReport;
inline db::PoolPtr DBmysqlUser;

// True when the report database takes LOAD DATA LOCAL INFILE (asked once at
// start): the hour's report rows are then loaded from memory, else inserted.
inline bool LoadLocal = false;

// Selected to RedisDBIndex and flushed at start and before every hour.
inline cache::Conn RedisConn;
// Selected to database 1; carries no other command.
inline cache::Conn RedisConnUserInfoDt;

// The run's lease while the entry holds it; null when no lease was taken.
// Its writers fence their transactions with it (fence.h).
inline JobLease* RunLease = nullptr;
// What the hour loop and the writers ask before each write to the report
// database: true without a lease, else whether it is still valid.
inline bool LeaseValid() { return RunLease == nullptr || RunLease->Valid(); }

inline constexpr const char* kVersion = "0.0.1";

}  // namespace statistics::common
