// Batch: statements stored in one transaction, in the order they are added,
// sent while the caller is still adding them, so that a large batch is never
// held whole (DoExecBatch is a Batch of its two lists).
//
// A run of consecutive inserts of one text "insert ... values(?,...,?)" goes
// to the server as multi-row inserts of up to 1,000 rows (fewer when the
// placeholders or the packet would grow too large); the rows stored are the
// same, in the same order. The transaction begins with the first statement
// sent (with Finish when none was added). At the first statement that fails,
// the transaction is rolled back, the statement's text is kept for the report
// and nothing more runs: when a multi-row insert fails, its rows are run again
// one by one in the same transaction, so that the failing row, its error and
// the log lines are those of single-row inserts. Each statement's trace line
// is written as it runs, and for the rows of a multi-row insert once it ran,
// so the trace shows one line per statement as if each ran alone. (Only when
// a multi-row insert fails with the transaction already ended by the server,
// a deadlock or a lost connection, are all its rows traced and the first
// row's text kept.) A failure is not logged: the caller reports it once,
// with ReportFailure (the destructor's failed rollback aside).
//
// A guard makes the commit conditional: its statement runs after every added
// statement, right before COMMIT, in the same transaction, and must change
// exactly one row. When it changes none, the transaction is rolled back and
// Finish returns an error with GuardFailed() true; ReportFailure then logs
// only a rollback that failed (the caller says what the guard meant).
#pragma once

#include <memory>
#include <source_location>
#include <span>
#include <string>

#include "utils/db/db_mysql.h"

namespace db {

class LoadRows;  // load_rows.h

class Batch {
 public:
  explicit Batch(Pool& pool);
  // A batch not finished is rolled back; a failed rollback is then logged
  // here (utils::LogFailure), there being no caller left to report it.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Adds one statement; false once the batch has failed (nothing more runs).
  bool Add(const std::string& sql, Args args);
  // Adds sqls[i] with args[i] for each i, in order, without copying them.
  // The two lists must have the same length.
  bool AddAll(std::span<const std::string> sqls, std::span<const Args> args);
  // Runs what was added so far, then sql, a "LOAD DATA LOCAL INFILE"
  // statement in kLoadFormat (load_rows.h), fed with rows from memory, in
  // the same transaction. Its trace line is the statement's, with the
  // number of rows as its argument. It fails, like a failed insert, unless
  // the server stored every row and warned of nothing (a value changed or
  // a row skipped would otherwise pass unnoticed). False once the batch
  // has failed.
  bool Load(const std::string& sql, const LoadRows& rows);
  // Sets the guard; before the first Add. With idle_limit_seconds > 0 the
  // session's idle_transaction_timeout is set to it before the
  // transaction begins, so that the server rolls back the transaction of a
  // client that stopped in the middle of it (and frees its locks).
  void Guard(std::string sql, Args args, int idle_limit_seconds);
  // Runs what is left and commits; the first failure, or none.
  utils::Error Finish();
  // True when Finish rolled back because the guard changed no row.
  bool GuardFailed() const;
  // The first failure (Finish's answer), or none.
  const utils::Error& error() const;

 private:
  friend void ReportFailure(const Batch& batch, std::source_location where);
  struct State;
  std::unique_ptr<State> state_;
};

// Logs the batch's failure once, at where (the reporting boundary's place):
// utils::LogFailure of the failure, then of a rollback that failed after it,
// then "[sql]:<statement>" at error level when a statement failed (no blank
// after the colon, no arguments). Nothing when the batch has not failed; when
// its guard refused the commit, only the failed rollback.
void ReportFailure(const Batch& batch,
                   std::source_location where = std::source_location::current());

}  // namespace db
