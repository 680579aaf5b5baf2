#include "utils/db/db_mysql.h"

#include <csignal>
#include <mutex>

#include "utils/db/batch.h"
#include "utils/db/dsn.h"
#include "utils/db/mysql_conn.h"
#include "utils/db/pool.h"
#include "utils/db/row_stream.h"
#include "utils/db/trace.h"
#include "utils/log.h"

namespace db {

namespace {

// What one attempt on a connection gave.
struct Outcome {
  utils::Error failure;
  bool sent = false;    // the statement went out: it may have run, and never runs again
  bool broken = false;  // the connection must not be reused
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
  if (utils::Error f = lease.Acquire(pool, false); !f.ok()) return Outcome{std::move(f)};
  Outcome out = attempt(lease.conn());
  if (!out.failure.ok() && !out.sent && lease.reused() &&
      internal::IsConnectionGone(out.failure.Code())) {
    lease.MarkBroken();
    if (utils::Error f = lease.Acquire(pool, true); !f.ok()) return Outcome{std::move(f)};
    out = attempt(lease.conn());
  }
  if (out.broken || internal::IsClientError(out.failure.Code())) lease.MarkBroken();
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

Dsn ParsedOrFatal(const std::string& dsn) {
  Dsn parsed;
  if (utils::Error err = ParseDsn(dsn, &parsed); !err.ok()) {
    utils::LogCritical(err.Text());
    throw utils::FatalError(err);
  }
  return parsed;
}

PoolPtr Open(const Dsn& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle,
             StatementLimit limit) {
  static std::once_flag library_init;
  std::call_once(library_init, [] {
    mysql_library_init(0, nullptr, nullptr);
    IgnoreSigpipe();
  });
  auto pool = std::make_shared<Pool>(dsn, max_life_time, max_open, max_idle, limit);
  utils::LogInfo("[db opened]");
  return pool;
}

}  // namespace

PoolPtr OpenDB(const std::string& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle) {
  return Open(ParsedOrFatal(dsn), max_life_time, max_open, max_idle, StatementLimit::kNone);
}

PoolPtr OpenDB(const Dsn& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle) {
  return Open(dsn, max_life_time, max_open, max_idle, StatementLimit::kNone);
}

PoolPtr OpenReaderDB(const std::string& dsn, int64_t max_life_time, int64_t max_open,
                     int64_t max_idle) {
  return Open(ParsedOrFatal(dsn), max_life_time, max_open, max_idle, StatementLimit::kReadTimeout);
}

void CloseDB(PoolPtr& pool) {
  if (pool) pool->Close();
  pool.reset();
  utils::LogInfo("[db closed] mysql");
}

utils::Error Query(Pool& pool, const std::string& sql, const Args& args, Rows* rows) {
  rows->clear();
  RowStream stream(pool, sql, args);
  for (; stream.Valid(); stream.Next()) rows->push_back(stream.row());
  // A connection lost while reading loses the rows read before it too.
  if (!stream.status().ok()) rows->clear();
  return stream.status();
}

utils::Error Exec(Pool& pool, const std::string& sql, const Args& args) {
  internal::TraceSql(sql, args);
  Outcome out = WithConnection(pool, [&](internal::Connection& c) {
    internal::StmtPtr stmt;
    if (utils::Error f = internal::Prepare(c.mysql.get(), sql, &stmt); !f.ok())
      return Outcome{std::move(f)};
    if (utils::Error f = internal::Execute(stmt.get(), args); !f.ok())
      return Outcome{std::move(f), true};
    return Outcome{internal::Discard(stmt.get()), true};
  });
  return out.failure;
}

utils::Error DoQuery(Pool& pool, const std::string& sql, const Args& args, Rows* rows,
                     std::source_location where) {
  utils::Error err = Query(pool, sql, args, rows);
  utils::LogFailure(err, where);
  return err;
}

utils::Error DoExec(Pool& pool, const std::string& sql, const Args& args,
                    std::source_location where) {
  utils::Error err = Exec(pool, sql, args);
  utils::LogFailure(err, where);
  return err;
}

utils::Error DoExecBatch(Pool& pool, const std::vector<std::string>& sqls,
                         const std::vector<Args>& args, std::source_location where) {
  if (sqls.size() != args.size()) {
    utils::Error err("sql: " + std::to_string(sqls.size()) + " statements but " +
                     std::to_string(args.size()) + " argument lists");
    utils::LogFailure(err, where);
    return err;
  }
  Batch batch(pool);
  batch.AddAll(sqls, args);
  utils::Error err = batch.Finish();
  ReportFailure(batch, where);
  return err;
}

}  // namespace db
