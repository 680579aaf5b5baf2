// Private to package db: one MySQL connection and the prepared statements run
// on it. Nothing here logs except a cell that cannot be read
// (utils::LogFailure; the row is still taken); callers decide what an error
// means.
#pragma once

#include <mysql.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/db/db_mysql.h"
#include "utils/db/dsn.h"
#include "utils/error.h"

namespace db::internal {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

using Clock = std::chrono::steady_clock;

// A pooled connection with its age, the time it last went idle, and the
// statements prepared on it, kept for reuse by their text (most recently used
// last). The statements are declared after the connection so that they are
// closed before it.
struct Connection {
  MysqlPtr mysql;
  Clock::time_point created;
  Clock::time_point returned;
  std::vector<std::pair<std::string, StmtPtr>> statements;
};

// Statements kept per connection; the least recently used one goes first.
inline constexpr size_t kMaxCachedStatements = 32;

// The errors below carry the client's error number as their Code() (0 when
// the failure did not come from the client library).

// True for the client's own errors (connection lost, time-outs, protocol):
// the connection is no longer fit for use.
inline bool IsClientError(unsigned errnum) { return errnum >= 2000 && errnum <= 2999; }
// The two errors of a lost connection (gone away, lost during the exchange).
// Alone they do not tell whether a statement reached the server.
inline bool IsConnectionGone(unsigned errnum) { return errnum == 2006 || errnum == 2013; }

// Connects with utf8mb4, the DSN's time-outs (none for reads and writes unless
// the DSN sets them) and no automatic reconnect, then sets the session time
// zone to UTC. statement_seconds > 0 also sets the session's
// max_statement_time: the server stops any statement that runs longer.
utils::Error Connect(const Dsn& dsn, MysqlPtr* out, int statement_seconds = 0);

utils::Error ConnFailure(MYSQL* m);
utils::Error StmtFailure(MYSQL_STMT* s);

// Prepares sql on m.
utils::Error Prepare(MYSQL* m, const std::string& sql, StmtPtr* out);
// The connection's prepared statement for sql, prepared on first use.
utils::Error PrepareCached(Connection& c, const std::string& sql, MYSQL_STMT** out);
// Forgets sql's statement after a failure, so the next use prepares it anew.
void ForgetStatement(Connection& c, const std::string& sql);
// Binds args to the statement's placeholders and executes it.
utils::Error Execute(MYSQL_STMT* s, const Args& args);
// Binds the argument lists of rows, one after the other, to the statement's
// placeholders (a multi-row insert) and executes it.
utils::Error ExecuteRows(MYSQL_STMT* s, std::span<const Args> rows);

// Reads the rows of an executed statement one at a time, as text cells, as
// the server sends them (nothing is held beyond the current row). An error
// that ends the row stream early ends reading; it is returned for the
// connection's sake only.
class ResultReader {
 public:
  enum class Step { kRow, kLastRow, kEnd };
  // Binds the result's columns; a statement without a result reads no row.
  utils::Error Start(MYSQL_STMT* s);
  // kRow: *row holds the next row. kLastRow: *row holds a row, and *failure
  // why no further row can be read. kEnd: no row; *failure is set when an
  // error ended the stream, a long cell that could not be read again
  // included (the row it belonged to is not given).
  Step Read(Row* row, utils::Error* failure);

 private:
  enum class Kind { kText, kInteger, kTime };
  struct Column {
    Kind kind = Kind::kText;
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    MYSQL_TIME time{};
    long long integer = 0;
    bool is_unsigned = false;
    unsigned decimals = 0;
    enum_field_types type = MYSQL_TYPE_NULL;
  };
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
};

// Reads and drops the result of an executed statement, if it has one.
utils::Error Discard(MYSQL_STMT* s);

}  // namespace db::internal
