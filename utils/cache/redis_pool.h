// Private to package cache: the pool behind cache::Get and its test hooks.
//
// Idle connections are kept most recent first. Get drops idle ones older than
// the idle timeout, PINGs one that came back kBorrowTestAfter ago or more
// (dropping it when that fails) and otherwise dials a new connection. A
// borrow test that times out ends the search: the server hangs, and every
// further test or dial would wait as long.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "utils/cache/redis.h"
#include "utils/cache/redis_url.h"

namespace cache {

namespace internal {
using Clock = std::chrono::steady_clock;
using NowFn = Clock::time_point (*)();
constexpr auto kBorrowTestAfter = std::chrono::seconds(60);

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;
}  // namespace internal

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  // url_err: why the URL could not be parsed; every dial then fails with it.
  PoolImpl(RedisUrl url, utils::Error url_err, int64_t max_idles, int64_t idle_timeout_seconds,
           int64_t db_index, const PoolOptions& options);

  Conn Get();
  // A new connection's socket, taken out of its context (see cache::DialSocket).
  int DialSocket(utils::Error* err) const;
  // Takes back a lent connection (closes it when broken or the pool is closed).
  void Put(redisContext* ctx, bool broken);
  void Close();
  Breaker& breaker() { return breaker_; }
  std::chrono::milliseconds command_timeout() const { return command_timeout_ms_; }

  // Test hooks. The clock is the breaker's too.
  void SetClockForTest(internal::NowFn now) {
    now_.store(now ? now : &internal::Clock::now);
    breaker_.SetClockForTest(now);
  }
  size_t IdleCountForTest();

 private:
  // *unreachable: the failure was at the transport level.
  utils::Error Dial(internal::ContextPtr* out, bool* unreachable) const;
  internal::Clock::time_point Now() const { return now_.load()(); }

  struct Idle {
    internal::ContextPtr ctx;
    internal::Clock::time_point returned;
  };

  const RedisUrl url_;
  const utils::Error url_err_;
  const size_t max_idles_;
  const internal::Clock::duration idle_timeout_;  // zero: none
  const int64_t db_index_;
  const timeval connect_timeout_;
  const timeval command_timeout_;
  const std::chrono::milliseconds command_timeout_ms_;
  Breaker breaker_;
  std::atomic<internal::NowFn> now_{&internal::Clock::now};

  std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned first
  bool closed_ = false;
};

namespace internal {
// The installed pool, or null.
std::shared_ptr<PoolImpl> CurrentPool();
}  // namespace internal

}  // namespace cache
