#include "utils/db/row_stream.h"

#include "utils/db/mysql_conn.h"
#include "utils/db/pool.h"
#include "utils/db/trace.h"

namespace db {

struct RowStream::State {
  Lease lease;
  MYSQL_STMT* stmt = nullptr;
  std::string sql;
  internal::ResultReader reader;
  bool last = false;    // the row at hand is the last one the stream can give
  bool forget = false;  // the statement failed: prepare it anew next time
};

namespace {

// Prepares (or reuses) and executes the statement and binds its result.
// *sent tells whether the statement went out.
utils::Error Start(Lease& lease, const std::string& sql, const Args& args, MYSQL_STMT** stmt,
                   internal::ResultReader* reader, bool* sent) {
  internal::Connection& c = lease.conn();
  *sent = false;
  if (utils::Error f = internal::PrepareCached(c, sql, stmt); !f.ok()) return f;
  *sent = true;
  if (utils::Error f = internal::Execute(*stmt, args); !f.ok()) {
    // Even as the first packet of the lease (a statement prepared earlier),
    // a lost connection here cannot tell "never arrived" from "arrived and
    // ran": the pool's check before lending took care of the first case.
    internal::ForgetStatement(c, sql);
    return f;
  }
  if (utils::Error f = reader->Start(*stmt); !f.ok()) {
    internal::ForgetStatement(c, sql);
    return f;
  }
  return {};
}

}  // namespace

RowStream::RowStream(Pool& pool, const std::string& sql, const Args& args)
    : state_(std::make_unique<State>()) {
  internal::TraceSql(sql, args);
  State& s = *state_;
  s.sql = sql;
  utils::Error f = s.lease.Acquire(pool, false);
  bool sent = false;
  if (f.ok()) f = Start(s.lease, sql, args, &s.stmt, &s.reader, &sent);
  // A pooled connection that turns out lost before the statement went out is
  // dropped, and the statement tried once more on a new one.
  if (!f.ok() && !sent && s.lease.reused() && internal::IsConnectionGone(f.Code())) {
    s.lease.MarkBroken();
    f = s.lease.Acquire(pool, true);
    if (f.ok()) f = Start(s.lease, sql, args, &s.stmt, &s.reader, &sent);
  }
  if (!f.ok()) {
    if (internal::IsClientError(f.Code())) s.lease.MarkBroken();
    s.lease.Reset();
    s.stmt = nullptr;
    status_ = f;
    return;
  }
  Next();
}

RowStream::~RowStream() {
  // The rows left unread are read off and dropped; the connection is not
  // lent again.
  if (state_->stmt) {
    state_->lease.MarkBroken();
    Finish();
  }
}

void RowStream::Next() {
  State& s = *state_;
  valid_ = false;
  if (!s.stmt) return;
  if (s.last) {
    Finish();
    return;
  }
  utils::Error f;
  internal::ResultReader::Step step = s.reader.Read(&row_, &f);
  if (!f.ok()) {
    // An error among the rows (the server's statement limit, a kill, the
    // read time-out) ends them: the rows read so far are not the answer.
    s.forget = true;
    status_ = f;
    if (internal::IsClientError(f.Code())) s.lease.MarkBroken();
  }
  if (step == internal::ResultReader::Step::kEnd) {
    Finish();
    return;
  }
  s.last = step == internal::ResultReader::Step::kLastRow;
  valid_ = true;
}

void RowStream::Finish() {
  State& s = *state_;
  mysql_stmt_free_result(s.stmt);
  s.stmt = nullptr;
  if (s.forget) internal::ForgetStatement(s.lease.conn(), s.sql);
  s.lease.Reset();
}

}  // namespace db
