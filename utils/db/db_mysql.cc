#include "utils/db/db_mysql.h"

#include <csignal>
#include <mutex>

#include "utils/db/dsn.h"
#include "utils/db/mysql_conn.h"
#include "utils/db/pool.h"
#include "utils/log.h"

namespace db {

using internal::Failure;

namespace {

void TraceSql(const std::string& sql, const Args& args) {
  if (!utils::LogSqlEnabled()) return;  // the "sql" logger's level, not the root's
  std::string line;
  std::string args_text = utils::Args2Str(args);
  line.reserve(7 + sql.size() + 6 + args_text.size());
  line.append("[sql]: ").append(sql).append(" args:").append(args_text);
  utils::LogSql(line);
}

// What one attempt on a connection gave.
struct Outcome {
  Failure failure;
  bool sent = false;      // the statement went out: it may have run, and never runs again
  bool reported = false;  // the failure was already logged
  bool broken = false;    // the connection must not be reused
};

// Runs attempt(Connection&) on a pooled connection. The pool checks a reused
// connection before lending it; one that still turns out lost before the
// statement went out (while preparing it or beginning the transaction, which
// run nothing) is dropped and the attempt repeated once on a new connection.
// A failure once the statement was sent (a time-out, a connection lost during
// the query) is returned as it is. Connections that failed on the client side
// are not given back.
template <class Attempt>
Outcome WithConnection(Pool& pool, Attempt attempt) {
  Lease lease;
  if (Failure f = lease.Acquire(pool, false)) return Outcome{std::move(f)};
  Outcome out = attempt(lease.conn());
  if (out.failure && !out.sent && lease.reused() &&
      internal::IsConnectionGone(out.failure.errnum)) {
    lease.MarkBroken();
    if (Failure f = lease.Acquire(pool, true)) return Outcome{std::move(f)};
    out = attempt(lease.conn());
  }
  if (out.broken || internal::IsClientError(out.failure.errnum)) lease.MarkBroken();
  return out;
}

// A write to a connection that the server has closed must fail with EPIPE,
// not end the process. A handler the program installed is left alone.
void IgnoreSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

PoolPtr OpenDB(const std::string& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle) {
  static std::once_flag library_init;
  std::call_once(library_init, [] {
    mysql_library_init(0, nullptr, nullptr);
    IgnoreSigpipe();
  });
  Dsn parsed;
  if (utils::Error err = ParseDsn(dsn, &parsed)) {
    utils::LogCritical(err.Text());
    throw utils::FatalError(err);
  }
  auto pool = std::make_shared<Pool>(std::move(parsed), max_life_time, max_open, max_idle);
  utils::LogInfo("[db opened]");
  return pool;
}

void CloseDB(PoolPtr& pool) {
  if (pool) pool->Close();
  pool.reset();
  utils::LogInfo("[db closed] mysql");
}

utils::Error DoQuery(Pool& pool, const std::string& sql, const Args& args, Rows* rows) {
  TraceSql(sql, args);
  rows->clear();
  Outcome out = WithConnection(pool, [&](internal::Connection& c) {
    // Queries reuse the connection's prepared statement: one round trip each.
    MYSQL_STMT* stmt = nullptr;
    if (Failure f = internal::PrepareCached(c, sql, &stmt)) return Outcome{std::move(f)};
    if (Failure f = internal::Execute(stmt, args)) {
      internal::ForgetStatement(c, sql);
      // Even as the first packet of the lease (a statement prepared earlier),
      // a lost connection here cannot tell "never arrived" from "arrived and
      // ran": the pool's check before lending took care of the first case.
      return Outcome{std::move(f), true};
    }
    // An error that ends the rows early keeps the rows read so far; it only
    // tells whether the connection is still usable.
    Failure stream = internal::FetchAll(stmt, rows);
    if (stream) internal::ForgetStatement(c, sql);
    if (internal::IsClientError(stream.errnum)) return Outcome{std::move(stream), true, true};
    return Outcome{{}, true};
  });
  if (out.failure && !out.reported) {
    rows->clear();
    utils::CheckErr(out.failure.err, 2);
    return out.failure.err;
  }
  return {};
}

utils::Error DoExec(Pool& pool, const std::string& sql, const Args& args) {
  TraceSql(sql, args);
  Outcome out = WithConnection(pool, [&](internal::Connection& c) {
    internal::StmtPtr stmt;
    if (Failure f = internal::Prepare(c.mysql.get(), sql, &stmt)) return Outcome{std::move(f)};
    if (Failure f = internal::Execute(stmt.get(), args)) return Outcome{std::move(f), true};
    return Outcome{internal::Discard(stmt.get()), true};
  });
  if (out.failure) {
    utils::CheckErr(out.failure.err, 2);
    return out.failure.err;
  }
  return {};
}

utils::Error DoExecBatch(Pool& pool, const std::vector<std::string>& sqls,
                         const std::vector<Args>& args) {
  if (sqls.size() != args.size()) {
    utils::Error err("sql: " + std::to_string(sqls.size()) + " statements but " +
                     std::to_string(args.size()) + " argument lists");
    utils::CheckErr(err, 2);
    return err;
  }
  Outcome out = WithConnection(pool, [&](internal::Connection& c) {
    MYSQL* m = c.mysql.get();
    static constexpr char kBegin[] = "START TRANSACTION";
    if (mysql_real_query(m, kBegin, sizeof kBegin - 1)) {
      return Outcome{internal::ConnFailure(m)};
    }
    // Rolls back after a failure; a failing rollback is reported too and
    // leaves the connection unfit for reuse (its transaction state is unknown).
    auto rollback = [&](Outcome failed) {
      if (mysql_rollback(m)) {
        Failure rb = internal::ConnFailure(m);
        utils::CheckErr(rb.err, 2);
        failed.broken = true;
      }
      failed.reported = true;
      return failed;
    };
    internal::StmtPtr stmt;
    const std::string* prepared = nullptr;
    for (size_t i = 0; i < sqls.size(); ++i) {
      TraceSql(sqls[i], args[i]);
      Failure f;
      if (!prepared || *prepared != sqls[i]) {
        stmt.reset();
        prepared = nullptr;
        f = internal::Prepare(m, sqls[i], &stmt);
        if (!f) prepared = &sqls[i];
      }
      if (!f) f = internal::Execute(stmt.get(), args[i]);
      if (!f) f = internal::Discard(stmt.get());
      if (f) {
        utils::CheckErr(f.err, 2);
        Outcome failed = rollback(Outcome{std::move(f), true});
        utils::LogError("[sql]:" + sqls[i]);
        return failed;
      }
    }
    stmt.reset();
    if (mysql_commit(m)) {
      Failure f = internal::ConnFailure(m);
      utils::CheckErr(f.err, 2);
      return rollback(Outcome{std::move(f), true});
    }
    return Outcome{{}, true};
  });
  if (out.failure && !out.reported) utils::CheckErr(out.failure.err, 2);
  return out.failure.err;
}

}  // namespace db
