// Private to package db: the connection pool behind db::Pool.
//
// Connections are made lazily. Acquire lends an idle connection (the most
// recently used, once its socket shows that the server still holds it; one
// idle for 5 s or more is also pinged) or dials a new one; an idle connection
// that fails the check is dropped. When max_open connections are out it waits
// until one comes back: with the DSN's readTimeout set, at most that long,
// then it fails. Release keeps a connection idle unless it is
// broken, too old, the pool is closed or max_idle are already idle. A pool
// whose statements are limited has the server stop any statement on its
// connections that runs past the DSN's readTimeout, so one the client gave up
// on does not run on in the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/db/dsn.h"
#include "utils/db/mysql_conn.h"

namespace db {

enum class StatementLimit {
  kNone,         // a statement runs as long as the server takes
  kReadTimeout,  // the server stops a statement after the DSN's readTimeout
};

class Pool {
 public:
  Pool(Dsn dsn, int64_t max_life_seconds, int64_t max_open, int64_t max_idle,
       StatementLimit limit = StatementLimit::kNone);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // fresh: skip the idle connections and dial a new one.
  utils::Error Acquire(bool fresh, std::unique_ptr<internal::Connection>* out, bool* reused);
  void Release(std::unique_ptr<internal::Connection> c, bool broken);
  // Closes the idle connections now and the lent ones when they come back;
  // later Acquire calls fail.
  void Close();

  // Connections lent out (or being dialled) and idle, at this moment.
  void Count(int64_t* in_use, int64_t* idle);
  const Dsn& dsn() const { return dsn_; }

  // Test hook: how long a connection must have been idle to be pinged first.
  void SetPingAfterIdleForTest(internal::Clock::duration d) { ping_after_idle_ = d; }

 private:
  bool Expired(const internal::Connection& c, internal::Clock::time_point now) const;

  const Dsn dsn_;
  const internal::Clock::duration max_life_;  // zero: no limit
  const int64_t max_open_;                    // <= 0: no limit
  const size_t max_idle_;
  const int statement_seconds_;  // 0: no server-side limit
  internal::Clock::duration ping_after_idle_ = std::chrono::seconds(5);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<internal::Connection>> idle_;  // most recent last
  int64_t open_ = 0;                                         // idle + lent + being dialled
  bool closed_ = false;
};

// A lent connection, given back when the lease ends.
class Lease {
 public:
  Lease() = default;
  ~Lease() { Reset(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  utils::Error Acquire(Pool& pool, bool fresh);
  MYSQL* get() const { return conn_->mysql.get(); }
  internal::Connection& conn() const { return *conn_; }
  // True when the connection came from the idle list (it may have died there).
  bool reused() const { return reused_; }
  void MarkBroken() { broken_ = true; }
  void Reset();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<internal::Connection> conn_;
  bool reused_ = false;
  bool broken_ = false;
};

}  // namespace db
