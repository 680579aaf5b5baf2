// MySQL access: a thread-safe connection pool and the statement runners.
//
// Every statement is a server-side prepared statement whose "?" placeholders
// are bound to the arguments (texts or 64-bit integers). Every cell is read
// back as text: NULL as empty text, DATETIME as "YYYY-MM-DD HH:MM:SS", DECIMAL
// as its digits. Before each statement the line "[sql]: <text> args:<Args2Str>"
// is logged at trace level on the "sql" logger (utils::LogSql), whose level
// the logging configuration may set apart from the root's. Query, Exec,
// Batch (batch.h) and RowStream (row_stream.h) return their failures and log
// none; DoQuery, DoExec and DoExecBatch also report one with
// utils::LogFailure at their caller's place, for callers that are themselves
// the boundary that reports. Each new connection uses utf8mb4 and time zone
// '+00:00', and has no read or write time limit unless the DSN sets one. A
// pooled connection found broken before its statement was sent is discarded
// and the statement tried once more on a fresh connection; a statement that
// failed after it was sent (time-out, connection lost during it) is never run
// again.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/util.h"

namespace db {

using Arg = utils::SqlArg;
using Args = utils::SqlArgs;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

class Pool;                 // opaque; safe for concurrent use
enum class StatementLimit;  // pool.h
using PoolPtr = std::shared_ptr<Pool>;
struct Dsn;  // dsn.h

// Creates the pool (connects lazily) and logs "[db opened]". max_life_time in
// seconds (<= 0: no age limit); max_open (<= 0: no limit; callers wait for a
// free connection when reached); max_idle (<= 0: none kept; never more than
// max_open when that is positive). A DSN that cannot be parsed is logged at
// critical level and raised as utils::FatalError. The first call sets SIGPIPE
// to be ignored when it still has its default action (a write to a connection
// the server closed then fails instead of ending the process).
PoolPtr OpenDB(const std::string& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle);
// The same with a DSN already parsed (for options set by the program rather
// than pasted into the text).
PoolPtr OpenDB(const Dsn& dsn, int64_t max_life_time, int64_t max_open, int64_t max_idle);
// OpenDB for a reader that gives up on a statement after the DSN's
// readTimeout: the server stops the statement at that limit too
// (max_statement_time on each connection), so an abandoned statement does not
// run on beside its retry.
PoolPtr OpenReaderDB(const std::string& dsn, int64_t max_life_time, int64_t max_open,
                     int64_t max_idle);
// Closes every connection; logs "[db closed] mysql". Resets the pointer.
void CloseDB(PoolPtr& pool);

// The pool's connections at this moment: lent out (or being dialled), idle.
struct PoolUse {
  int64_t in_use = 0;
  int64_t idle = 0;
};
PoolUse Use(Pool& pool);
// Whether the pool's database answers: connects afresh with the pool's DSN,
// each limit (connect, read, write) at most limit_seconds, and pings. Takes
// none of the pool's connections and logs nothing. The client's error text
// (never the DSN) on failure.
utils::Error Ping(Pool& pool, int limit_seconds);

// Rows in server order, each with one cell per result column; none after a
// failure. The whole result is held: for a large one, read a RowStream
// (row_stream.h) instead.
utils::Error Query(Pool& pool, const std::string& sql, const Args& args, Rows* rows);
// One statement outside any explicit transaction.
utils::Error Exec(Pool& pool, const std::string& sql, const Args& args);

// Query and Exec, a failure reported with utils::LogFailure at where.
utils::Error DoQuery(Pool& pool, const std::string& sql, const Args& args, Rows* rows,
                     std::source_location where = std::source_location::current());
utils::Error DoExec(Pool& pool, const std::string& sql, const Args& args,
                    std::source_location where = std::source_location::current());
// All statements in one Batch (batch.h), in order; at the first failure rolls
// back and returns its error, reported at where with db::ReportFailure (which
// logs "[sql]:<statement>" at error level after it). Consecutive single-row
// inserts of one text go to the server as multi-row inserts, with the same
// rows, trace lines and failures. sqls.size() must equal args.size().
utils::Error DoExecBatch(Pool& pool, const std::vector<std::string>& sqls,
                         const std::vector<Args>& args,
                         std::source_location where = std::source_location::current());

}  // namespace db
