/*
 * Lends connections and takes them back, with idle_, open_ and closed_ guarded by one mutex.
 * Acquire loops: after a failed check, an eviction or a wait it looks at the state afresh, since
 * other threads may have changed it. Checking and dialling run with the lock released, but open_
 * already counts that connection, so max_open_ holds meanwhile. Lease hands its connection back
 * through Release, which keeps or closes it and wakes a waiter.
 */
#include "utils/db/pool.h"

#include <algorithm>
#include <utility>

#include "utils/db/liveness.h"

namespace db {

using internal::Clock;
using internal::Connection;

namespace {

size_t EffectiveMaxIdle(int64_t max_open, int64_t max_idle) {
  // Zero makes Release close every connection. Otherwise the cap follows max_open: 10 idle with 5
  // open gives 5.
  if (max_idle <= 0) return 0;
  if (max_open > 0) max_idle = std::min(max_idle, max_open);
  return static_cast<size_t>(max_idle);
}

}  // namespace

Pool::Pool(Dsn dsn, int64_t max_life_seconds, int64_t max_open, int64_t max_idle,
           StatementLimit limit)
    : dsn_(std::move(dsn)),
      max_life_(max_life_seconds > 0 ? std::chrono::seconds(max_life_seconds)
                                     : Clock::duration::zero()),
      max_open_(max_open),
      max_idle_(EffectiveMaxIdle(max_open, max_idle)),
      statement_seconds_(limit == StatementLimit::kReadTimeout ? dsn_.read_timeout : 0) {}

// Lent connections are not waited for. A Lease keeps a plain pointer to the pool, so the pool must
// outlive any lease holding a connection.
Pool::~Pool() { Close(); }

bool Pool::Expired(const Connection& c, Clock::time_point now) const {
  return max_life_ != Clock::duration::zero() && now - c.created >= max_life_;
}

utils::Error Pool::Acquire(bool fresh, std::unique_ptr<Connection>* out, bool* reused) {
  // A DSN with a read time limit bounds the wait for a free connection too:
  // a pool exhausted by stalled statements fails the caller as they do.
  const bool bounded = dsn_.read_timeout > 0;
  // Fixed once before the loop, so repeated wakeups do not extend the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(dsn_.read_timeout);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return utils::Error("sql: database is closed", 0);
    if (!fresh && !idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      Clock::time_point now = Clock::now();
      const bool expired = Expired(*c, now);
      const bool ping = now - c->returned >= ping_after_idle_;
      // The check may talk to the server, so other threads must not wait on the lock for it. The
      // connection has left idle_, so nobody else can take it.
      lock.unlock();
      const bool usable = !expired && internal::StillUsable(c->mysql.get(), ping);
      if (!usable) c.reset();
      lock.lock();
      if (usable) {
        *out = std::move(c);
        *reused = true;
        return {};
      }
      --open_;
      cv_.notify_one();
      continue;
    }
    if (max_open_ > 0 && open_ >= max_open_ && fresh && !idle_.empty()) {
      // Make room for the new connection by dropping the oldest idle one.
      std::unique_ptr<Connection> old = std::move(idle_.front());
      idle_.erase(idle_.begin());
      --open_;
      lock.unlock();
      old.reset();
      lock.lock();
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // Takes the slot before dialling; otherwise two callers could both see the last free slot. A
      // failed dial gives it back and wakes a waiter.
      ++open_;
      lock.unlock();
      internal::MysqlPtr m;
      utils::Error f = internal::Connect(dsn_, &m, statement_seconds_);
      if (!f.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return f;
      }
      auto c = std::make_unique<Connection>();
      c->mysql = std::move(m);
      c->created = c->returned = Clock::now();
      *out = std::move(c);
      *reused = false;
      return {};
    }
    if (!bounded) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return utils::Error("sql: no free connection within " + std::to_string(dsn_.read_timeout) +
                          "s (max_open_conns " + std::to_string(max_open_) + " in use)");
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> c, bool broken) {
  std::unique_lock lock(mu_);
  Clock::time_point now = Clock::now();
  if (broken || closed_ || Expired(*c, now) || idle_.size() >= max_idle_) {
    --open_;
    cv_.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  c->returned = now;
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Pool::Count(int64_t* in_use, int64_t* idle) {
  std::lock_guard lock(mu_);
  *idle = static_cast<int64_t>(idle_.size());
  *in_use = open_ - *idle;
}

void Pool::Close() {
  // Declared outside the locked block so that the connections are destroyed after the mutex is
  // released.
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int64_t>(idle.size());
  }
  // Every waiter must wake to see closed_ and return its error.
  cv_.notify_all();
}

utils::Error Lease::Acquire(Pool& pool, bool fresh) {
  // Gives back a held connection first, with its broken_ mark still set. With max_open 1, the
  // lease would otherwise wait for itself.
  Reset();
  utils::Error f = pool.Acquire(fresh, &conn_, &reused_);
  if (f.ok()) pool_ = &pool;
  broken_ = false;
  return f;
}

void Lease::Reset() {
  if (conn_) pool_->Release(std::move(conn_), broken_);
  pool_ = nullptr;
  broken_ = false;
}

}  // namespace db
