/*
 * Turns two dependency pings into one readiness result and its JSON. Redis is checked on a second
 * thread while the caller's thread checks MySQL, and CheckReadiness joins both. Each check notes
 * its start, pings, and lets Verdict choose the word from the error and the time spent.
 */
#include "orvane/metrics/readiness.h"

#include <chrono>
#include <future>

#include "utils/cache/redis.h"
#include "utils/json.h"

namespace orvane::metrics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(1);
constexpr size_t kReasonBytes = 160;

std::string Short(std::string text) {
  // The size test matters: resize alone would pad a shorter text with null bytes.
  if (text.size() > kReasonBytes) text.resize(kReasonBytes);
  return text;
}

struct State {
  std::string word;
  std::string error;  // the client's text, for the log
};

// An answer that came, but later than the limit, is no answer.
State Verdict(const utils::Error& err, Clock::time_point started) {
  // Time is tested before the error, so a ping failing after 1.2 s reads as no answer, with its
  // text kept.
  if (Clock::now() - started > kLimit)
    return {"no answer within 1 s", !err.ok() ? Short(err.Text()) : ""};
  if (!err.ok()) return {"failed", Short(err.Text())};
  return {"ok", ""};
}

State RedisState() {
  std::shared_ptr<cache::Breaker> breaker = cache::CurrentBreaker();
  if (breaker && breaker->Current() == cache::Breaker::State::kOpen) {
    return {"cool-down after failures", ""};
  }
  const Clock::time_point started = Clock::now();
  return Verdict(cache::Ping(), started);
}

State MysqlState(db::Pool* report) {
  if (report == nullptr) return {"not opened", ""};
  const Clock::time_point started = Clock::now();
  return Verdict(db::Ping(*report, static_cast<int>(kLimit.count())), started);
}

}  // namespace

Readiness CheckReadiness(db::Pool* report) {
  // The async policy forces a thread; the default one could defer this ping until get(), after
  // MySQL's.
  std::future<State> redis = std::async(std::launch::async, RedisState);
  State mysql = MysqlState(report);
  State cache = redis.get();
  return {mysql.word, cache.word, mysql.error, cache.error};
}

std::string ReadinessJson(const Readiness& r) {
  std::string out;
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.Key("status");
  if (r.Ready()) {
    w.String("ok");
  } else {
    w.String("unavailable");
    w.Key("mysql");
    w.String(r.mysql);
    w.Key("redis");
    w.String(r.redis);
  }
  w.EndObject();
  return out;
}

}  // namespace orvane::metrics
