#include "statistics/common/fence.h"

#include <cstdlib>

#include "statistics/common/settings.h"

namespace statistics::common {

namespace {

// FLUSHDB only before ARGV[1], microseconds on the Redis server's clock.
constexpr const char* kFlushBefore =
    "local t = redis.call('TIME') "
    "if tonumber(t[1]) * 1000000 + tonumber(t[2]) < tonumber(ARGV[1]) then "
    "redis.call('FLUSHDB') return 1 end return 0";

// The Redis server's clock in microseconds; 0 with *err on failure.
long long redisMicros(cache::Conn* conn, utils::Error* err) {
  cache::Reply r = conn->Do({"TIME"}, err);
  if (*err) return 0;
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
    *err = utils::Error("redis: unexpected reply to TIME");
    return 0;
  }
  return std::atoll(r->element[0]->str) * 1000000LL + std::atoll(r->element[1]->str);
}

}  // namespace

void FenceBatch(db::Batch* batch) {
  if (RunLease) RunLease->Fence(batch);
}

utils::Error FinishFenced(db::Batch* batch, const std::string& dt, bool* fenced) {
  utils::Error err = batch->Finish();
  *fenced = batch->GuardFailed();
  if (*fenced) RunLease->FenceFailed(dt);
  return err;
}

utils::Error ExecFenced(const std::string& sql, db::Args args, const std::string& dt,
                        bool* fenced) {
  db::Batch batch(*DBmysqlReport);
  FenceBatch(&batch);
  batch.Add(sql, std::move(args));
  return FinishFenced(&batch, dt, fenced);
}

utils::Error FlushMarks(cache::Conn* conn, const std::string& dt, bool* fenced) {
  *fenced = false;
  utils::Error err;
  if (!RunLease) {
    conn->Do({"flushdb"}, &err);
    return err;
  }
  long long before = redisMicros(conn, &err);
  if (err) return err;
  db::Batch batch(*DBmysqlReport);
  FenceBatch(&batch);
  if (auto dbErr = FinishFenced(&batch, dt, fenced)) return dbErr;
  long long deadline = before + RunLease->settings().expirySeconds * 1000000LL;
  cache::Reply r = conn->Do({"EVAL", kFlushBefore, "0", std::to_string(deadline)}, &err);
  if (err) return err;
  if (r && r->type == REDIS_REPLY_INTEGER && r->integer == 1) return {};
  *fenced = true;
  RunLease->FenceFailed(dt);
  return utils::Error("redis flush refused: the lease was confirmed too long ago");
}

}  // namespace statistics::common
