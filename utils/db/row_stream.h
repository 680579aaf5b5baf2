// RowStream: the rows of one query, read one at a time as the server sends
// them, so that a large result is never held whole.
//
//   db::RowStream q(pool, sql, args);
//   for (; q.Valid(); q.Next()) use(q.row());
//   if (q.status()) ...                       // failed: the caller reports it
//
// The trace line and the retry on a pooled connection found broken are
// Query's; a failure is returned, never logged. As with Query, an error of
// the server that ends the rows early is not reported: the stream just ends;
// a connection lost while reading is, through status(). The connection
// stays lent until the last row was read or the stream is destroyed; a
// stream left before its end drops the rest and closes it. The server drops a client
// that reads nothing for its net_write_timeout (60 s by default), so keep
// the work per row short.
#pragma once

#include <memory>
#include <string>

#include "utils/db/db_mysql.h"

namespace db {

class RowStream {
 public:
  RowStream(Pool& pool, const std::string& sql, const Args& args);
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // True while row() holds a row.
  bool Valid() const { return valid_; }
  // The current row, one cell per result column. Only while Valid().
  const Row& row() const { return row_; }
  // Moves to the next row; Valid() turns false at the end.
  void Next();
  // The query's failure, or the loss of the connection that ended the rows
  // early; empty when every row was read, or when the server ended the rows
  // early with an error of its own (not reported, as in Query). Check it
  // once the rows are done.
  const utils::Error& status() const { return status_; }

 private:
  struct State;
  void Finish();

  std::unique_ptr<State> state_;
  Row row_;
  bool valid_ = false;
  utils::Error status_;
};

}  // namespace db
