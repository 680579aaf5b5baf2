/*
 * Ties a run's writes to its lease. A database batch gets its guard from FenceBatch and is
 * committed by FinishFenced, which turns a failed guard into a lost lease. The Redis deletions
 * commit a batch holding only the guard, then send a script that compares the Redis clock with a
 * deadline. All of this depends on the shared RunLease.
 */
#include "statistics/common/fence.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "statistics/common/settings.h"

namespace statistics::common {

namespace {

// The command only before ARGV[1], microseconds on the Redis server's clock:
// FLUSHDB, or DEL of KEYS[1].
constexpr const char* kFlushBefore =
    "local t = redis.call('TIME') "
    "if tonumber(t[1]) * 1000000 + tonumber(t[2]) < tonumber(ARGV[1]) then "
    "redis.call('FLUSHDB') return 1 end return 0";
constexpr const char* kDelBefore =
    "local t = redis.call('TIME') "
    "if tonumber(t[1]) * 1000000 + tonumber(t[2]) < tonumber(ARGV[1]) then "
    "redis.call('DEL', KEYS[1]) return 1 end return 0";

// The Redis server's clock in microseconds.
utils::Error redisMicros(cache::Conn* conn, long long* out) {
  utils::Error err;
  cache::Reply r = conn->Do({"TIME"}, &err);
  if (!err.ok()) return err;
  // TIME answers with seconds and microseconds as two strings: "12" and "345" give 12000345.
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2)
    return utils::Error("redis: unexpected reply to TIME");
  *out = std::atoll(r->element[0]->str) * 1000000LL + std::atoll(r->element[1]->str);
  return {};
}

}  // namespace

void FenceBatch(db::Batch* batch) {
  if (RunLease) RunLease->Fence(batch);
}

utils::Error FinishFenced(db::Batch* batch, const std::string& dt, bool* fenced) {
  utils::Error err = batch->Finish();
  *fenced = batch->GuardFailed();
  // RunLease is used unchecked: FenceBatch adds a guard only when there is a lease, which must
  // stay set until here.
  if (*fenced) RunLease->FenceFailed(dt);
  return err;
}

utils::Error ExecFenced(const std::string& sql, db::Args args, const std::string& dt, bool* fenced,
                        std::source_location where) {
  db::Batch batch(*DBmysqlReport);
  FenceBatch(&batch);
  batch.Add(sql, std::move(args));
  utils::Error err = FinishFenced(&batch, dt, fenced);
  db::ReportFailure(batch, where);
  return err;
}

namespace {

// Runs script (kFlushBefore or kDelBefore, on keys) within the lease; see
// FlushMarks.
utils::Error withinLease(cache::Conn* conn, const char* plain, const char* script,
                         const std::vector<std::string>& keys, const std::string& dt, bool* fenced,
                         std::source_location where) {
  *fenced = false;
  utils::Error err;
  if (!RunLease) {
    std::vector<std::string> argv{plain};
    argv.insert(argv.end(), keys.begin(), keys.end());
    conn->Do(argv, &err);
    utils::LogFailure(err, where);
    return err;
  }
  // Read before the lease is confirmed. The guard moves lock_until to at least expirySeconds past
  // its own later moment, so a deadline counted from here ends first. Read afterwards, it could
  // outlast the lease.
  long long before = 0;
  if (err = redisMicros(conn, &before); !err.ok()) {
    utils::LogFailure(err, where);
    return err;
  }
  // No statement is added: committing the guard alone confirms the lease and extends it.
  db::Batch batch(*DBmysqlReport);
  FenceBatch(&batch);
  if (err = FinishFenced(&batch, dt, fenced); !err.ok()) {
    db::ReportFailure(batch, where);
    return err;
  }
  // With before at 5000000 and an expiry of 120 seconds, the deadline is 125000000.
  long long deadline = before + RunLease->settings().expirySeconds * 1000000LL;
  // EVAL takes the number of keys ahead of them, 0 for the flush and 1 for DEL; the deadline after
  // them becomes ARGV[1].
  std::vector<std::string> argv{"EVAL", script, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.push_back(std::to_string(deadline));
  cache::Reply r = conn->Do(argv, &err);
  if (!err.ok()) {
    utils::LogFailure(err, where);
    return err;
  }
  // The script returns 1 even when the key did not exist, and 0 once the deadline is reached.
  if (r && r->type == REDIS_REPLY_INTEGER && r->integer == 1) return {};
  *fenced = true;
  RunLease->FenceFailed(dt);
  return utils::Error("redis write refused: the lease was confirmed too long ago");
}

}  // namespace

utils::Error FlushMarks(cache::Conn* conn, const std::string& dt, bool* fenced,
                        std::source_location where) {
  return withinLease(conn, "flushdb", kFlushBefore, {}, dt, fenced, where);
}

std::string MarksKey(const std::string& hourStart) {
  std::string run = RunLease ? RunLease->runId() : "pid" + std::to_string(::getpid());
  return "op_marks:" + run + ":" + hourStart;
}

utils::Error DropMarks(cache::Conn* conn, const std::string& key, const std::string& dt,
                       bool* fenced, std::source_location where) {
  return withinLease(conn, "del", kDelBefore, {key}, dt, fenced, where);
}

}  // namespace statistics::common
