#include "utils/db/batch.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "utils/db/bulk_insert.h"
#include "utils/db/load_rows.h"
#include "utils/db/local_infile.h"
#include "utils/db/mysql_conn.h"
#include "utils/db/pool.h"
#include "utils/db/trace.h"
#include "utils/log.h"

namespace db {

using internal::StmtPtr;

namespace {

// The arguments of a multi-row insert stay below this, and below half the
// server's max_allowed_packet.
constexpr size_t kMaxChunkBytes = 4 << 20;
// Multi-row statements kept prepared per batch (one per row count).
constexpr size_t kMaxMultiStatements = 4;

utils::Error Query(MYSQL* m, const char* sql, size_t len) {
  if (mysql_real_query(m, sql, len)) return internal::ConnFailure(m);
  return {};
}

// The first cell of a one-value query, or empty text when it failed.
std::string QueryValue(MYSQL* m, const char* sql, size_t len) {
  if (!Query(m, sql, len).ok()) return {};
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m),
                                                               &mysql_free_result);
  if (!res) return {};
  MYSQL_ROW row = mysql_fetch_row(res.get());
  unsigned long* lengths = mysql_fetch_lengths(res.get());
  if (!row || !row[0] || !lengths) return {};
  return std::string(row[0], lengths[0]);
}

}  // namespace

struct Batch::State {
  Pool* pool = nullptr;
  Lease lease;
  bool begun = false;
  bool done = false;
  utils::Error err;
  utils::Error rollback_err;  // a rollback that failed after err
  std::string failed_sql;     // the statement that failed, when one did
  // Statements added one by one, not yet sent.
  std::vector<std::string> sqls;
  std::vector<Args> args;
  // The single-row statement last prepared, and its text.
  StmtPtr single;
  std::string single_sql;
  // Multi-row statements of multi_sql, by their number of rows.
  std::string multi_sql;
  std::vector<std::pair<size_t, StmtPtr>> multi;
  size_t chunk_bytes = 0;  // 0: not asked yet
  // The guard of the commit; empty for none.
  std::string guard_sql;
  Args guard_args;
  int idle_limit = 0;
  bool guard_failed = false;

  MYSQL* mysql() const { return lease.get(); }
  bool Begin();
  bool Run(std::span<const std::string> sqls, std::span<const Args> args);
  bool RunOne(const std::string& sql, const Args& args);
  bool RunGuard();
  bool RunLoad(const std::string& sql, const LoadRows& rows);
  utils::Error RunChunk(const std::string& sql, const internal::InsertShape& shape,
                        std::span<const Args> rows);
  bool TransactionOpen();
  size_t ChunkBytes();
  void Fail(utils::Error f, const std::string& sql);
  utils::Error Rollback();
};

bool Batch::State::Begin() {
  static constexpr char kBegin[] = "START TRANSACTION";
  begun = true;
  const std::string idle = "SET SESSION idle_transaction_timeout = " + std::to_string(idle_limit);
  auto begin = [&] {
    utils::Error f;
    if (idle_limit > 0) f = Query(mysql(), idle.data(), idle.size());
    if (f.ok()) f = Query(mysql(), kBegin, sizeof kBegin - 1);
    return f;
  };
  utils::Error f = lease.Acquire(*pool, false);
  if (f.ok()) f = begin();
  // A pooled connection found lost before anything ran is dropped, and the
  // transaction begun once more on a new one.
  if (!f.ok() && lease.reused() && internal::IsConnectionGone(f.Code())) {
    lease.MarkBroken();
    f = lease.Acquire(*pool, true);
    if (f.ok()) f = begin();
  }
  if (f.ok()) return true;
  if (internal::IsClientError(f.Code())) lease.MarkBroken();
  lease.Reset();
  err = f;
  done = true;
  return false;
}

// Rolls back; a failing rollback leaves the connection unfit for reuse (its
// transaction state is unknown) and gives its error.
utils::Error Batch::State::Rollback() {
  if (!mysql_rollback(mysql())) return {};
  lease.MarkBroken();
  return internal::ConnFailure(mysql());
}

void Batch::State::Fail(utils::Error f, const std::string& sql) {
  if (internal::IsClientError(f.Code())) lease.MarkBroken();
  single.reset();
  multi.clear();
  rollback_err = Rollback();
  failed_sql = sql;
  lease.Reset();
  err = f;
  done = true;
}

bool Batch::State::RunOne(const std::string& sql, const Args& a) {
  internal::TraceSql(sql, a);
  utils::Error f;
  if (!single || single_sql != sql) {
    single.reset();
    f = internal::Prepare(mysql(), sql, &single);
    if (f.ok()) single_sql = sql;
  }
  if (f.ok()) f = internal::Execute(single.get(), a);
  if (f.ok()) f = internal::Discard(single.get());
  if (!f.ok()) {
    Fail(std::move(f), sql);
    return false;
  }
  return true;
}

// The guard; false (the batch ended) when it failed or changed no row.
bool Batch::State::RunGuard() {
  internal::TraceSql(guard_sql, guard_args);
  StmtPtr stmt;
  utils::Error f = internal::Prepare(mysql(), guard_sql, &stmt);
  if (f.ok()) f = internal::Execute(stmt.get(), guard_args);
  if (f.ok()) f = internal::Discard(stmt.get());
  if (!f.ok()) {
    Fail(std::move(f), guard_sql);
    return false;
  }
  if (mysql_stmt_affected_rows(stmt.get()) == 1) return true;
  stmt.reset();
  single.reset();
  multi.clear();
  rollback_err = Rollback();
  lease.Reset();
  guard_failed = true;
  err = utils::Error("guard changed no row: " + guard_sql);
  done = true;
  return false;
}

// The server's first warning, as "Level Code: Message".
static std::string firstWarning(MYSQL* m) {
  static constexpr char kAsk[] = "SHOW WARNINGS LIMIT 1";
  if (!Query(m, kAsk, sizeof kAsk - 1).ok()) return "(warnings not readable)";
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m),
                                                               &mysql_free_result);
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  if (!row || !row[0] || !row[1] || !row[2]) return "(no warning text)";
  return std::string(row[0]) + " " + row[1] + ": " + row[2];
}

bool Batch::State::RunLoad(const std::string& sql, const LoadRows& rows) {
  internal::TraceSql(sql, {static_cast<int64_t>(rows.rows())});
  uint64_t affected = 0;
  unsigned warnings = 0;
  utils::Error f = internal::LoadFromMemory(mysql(), sql, rows.data(), &affected, &warnings);
  if (f.ok() && (warnings != 0 || affected != rows.rows())) {
    f = utils::Error("load stored " + std::to_string(affected) + " of " +
                     std::to_string(rows.rows()) + " rows with " + std::to_string(warnings) +
                     " warnings; first: " + firstWarning(mysql()));
  }
  if (!f.ok()) {
    Fail(std::move(f), sql);
    return false;
  }
  return true;
}

utils::Error Batch::State::RunChunk(const std::string& sql, const internal::InsertShape& shape,
                                    std::span<const Args> rows) {
  if (multi_sql != sql) {
    multi.clear();
    multi_sql = sql;
  }
  auto it = std::find_if(multi.begin(), multi.end(),
                         [&](const auto& e) { return e.first == rows.size(); });
  if (it == multi.end()) {
    StmtPtr stmt;
    if (utils::Error f =
            internal::Prepare(mysql(), internal::MultiRowText(shape, rows.size()), &stmt);
        !f.ok())
      return f;
    if (multi.size() >= kMaxMultiStatements) multi.erase(multi.begin());
    multi.emplace_back(rows.size(), std::move(stmt));
    it = multi.end() - 1;
  }
  MYSQL_STMT* stmt = it->second.get();
  if (utils::Error f = internal::ExecuteRows(stmt, rows); !f.ok()) return f;
  return internal::Discard(stmt);
}

// Whether the server still holds the transaction after a failed statement (a
// deadlock ends it, a duplicate key only the statement).
bool Batch::State::TransactionOpen() {
  static constexpr char kAsk[] = "SELECT @@in_transaction";
  return QueryValue(mysql(), kAsk, sizeof kAsk - 1) == "1";
}

size_t Batch::State::ChunkBytes() {
  if (chunk_bytes == 0) {
    static constexpr char kAsk[] = "SELECT @@max_allowed_packet";
    std::string v = QueryValue(mysql(), kAsk, sizeof kAsk - 1);
    size_t server = v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
    chunk_bytes = std::clamp<size_t>(server / 2, 1, kMaxChunkBytes);
  }
  return chunk_bytes;
}

bool Batch::State::Run(std::span<const std::string> s, std::span<const Args> a) {
  if (done) return false;
  if (!begun && !Begin()) return false;
  size_t i = 0;
  while (i < s.size()) {
    size_t run_end = i + 1;
    while (run_end < s.size() && s[run_end] == s[i]) ++run_end;
    internal::InsertShape shape;
    const bool bulk = run_end - i >= 2 && internal::ParseInsert(s[i], &shape);
    while (i < run_end) {
      size_t n = bulk ? internal::ChunkRows(a.subspan(i, run_end - i), shape.params, ChunkBytes())
                      : run_end - i;
      if (n >= 2) {
        utils::Error f = RunChunk(s[i], shape, a.subspan(i, n));
        if (f.ok()) {
          for (size_t j = i; j < i + n; ++j) internal::TraceSql(s[j], a[j]);
          i += n;
          continue;
        }
        // The failed statement changed nothing; its rows are run one by one
        // below to find the failing one, unless the transaction is gone.
        if (internal::IsClientError(f.Code()) || !TransactionOpen()) {
          for (size_t j = i; j < i + n; ++j) internal::TraceSql(s[j], a[j]);
          Fail(std::move(f), s[i]);
          return false;
        }
      }
      for (size_t j = i; j < i + n; ++j)
        if (!RunOne(s[j], a[j])) return false;
      i += n;
    }
  }
  return true;
}

Batch::Batch(Pool& pool) : state_(std::make_unique<State>()) { state_->pool = &pool; }

Batch::~Batch() {
  State& s = *state_;
  if (s.begun && !s.done) {
    s.single.reset();
    s.multi.clear();
    // Left unfinished (its caller unwinds): no caller is left to report a
    // failed rollback, so it is logged here.
    utils::LogFailure(s.Rollback());
  }
}

bool Batch::Add(const std::string& sql, Args args) {
  State& s = *state_;
  if (s.done) return false;
  s.sqls.push_back(sql);
  s.args.push_back(std::move(args));
  if (s.sqls.size() < internal::kMaxChunkRows) return true;
  bool ok = s.Run(s.sqls, s.args);
  s.sqls.clear();
  s.args.clear();
  return ok;
}

bool Batch::AddAll(std::span<const std::string> sqls, std::span<const Args> args) {
  State& s = *state_;
  if (!s.sqls.empty()) {
    bool ok = s.Run(s.sqls, s.args);
    s.sqls.clear();
    s.args.clear();
    if (!ok) return false;
  }
  return s.Run(sqls, args);
}

bool Batch::Load(const std::string& sql, const LoadRows& rows) {
  State& s = *state_;
  if (s.done) return false;
  if (!s.sqls.empty() || !s.begun) {
    bool ok = s.Run(s.sqls, s.args);
    s.sqls.clear();
    s.args.clear();
    if (!ok) return false;
  }
  return s.RunLoad(sql, rows);
}

void Batch::Guard(std::string sql, Args args, int idle_limit_seconds) {
  state_->guard_sql = std::move(sql);
  state_->guard_args = std::move(args);
  state_->idle_limit = idle_limit_seconds;
}

bool Batch::GuardFailed() const { return state_->guard_failed; }

const utils::Error& Batch::error() const { return state_->err; }

void ReportFailure(const Batch& batch, std::source_location where) {
  const Batch::State& s = *batch.state_;
  if (s.err.ok()) return;
  if (!s.guard_failed) utils::LogFailure(s.err, where);
  utils::LogFailure(s.rollback_err, where);
  if (!s.failed_sql.empty()) utils::LogError("[sql]:" + s.failed_sql);
}

utils::Error Batch::Finish() {
  State& s = *state_;
  if (!s.done && (!s.sqls.empty() || !s.begun)) {
    s.Run(s.sqls, s.args);
    s.sqls.clear();
    s.args.clear();
  }
  if (s.done) return s.err;
  if (!s.guard_sql.empty() && !s.RunGuard()) return s.err;
  s.single.reset();
  s.multi.clear();
  s.done = true;
  if (mysql_commit(s.mysql())) {
    utils::Error f = internal::ConnFailure(s.mysql());
    if (internal::IsClientError(f.Code())) s.lease.MarkBroken();
    s.rollback_err = s.Rollback();
    s.err = f;
  }
  s.lease.Reset();
  return s.err;
}

}  // namespace db
