// LoadRows: report rows as the text that "LOAD DATA LOCAL INFILE" reads with
// kLoadFormat (tab between fields, newline after each row, backslash as the
// escape): tabs, newlines, carriage returns, NUL bytes and backslashes in a
// text are escaped, NULL is \N, an empty text an empty field; every other
// byte goes as it is, so any UTF-8 arrives unchanged. Batch::Load (batch.h)
// sends the text from memory inside the batch's transaction.
//
// LocalInfileAccepted tells whether the server takes such loads from this
// client (its local_infile setting) whole; ask once at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/db/db_mysql.h"

namespace db {

// The character set and field format that LoadRows writes, for the
// statement "LOAD DATA LOCAL INFILE '<any name>' INTO TABLE t <kLoadFormat> (columns)".
inline constexpr const char* kLoadFormat =
    "CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' "
    "LINES TERMINATED BY '\\n'";

class LoadRows {
 public:
  void Int(int64_t v);
  void Text(std::string_view s);
  void Null();
  // Ends the row whose fields were added since the last one.
  void EndRow();

  std::string_view data() const { return data_; }
  size_t rows() const { return rows_; }
  size_t bytes() const { return data_.size(); }
  void Clear();

 private:
  void field();

  std::string data_;
  size_t rows_ = 0;
  bool in_row_ = false;  // a field was added to the current row
};

// True when the server accepts LOAD DATA LOCAL INFILE from this client and
// keeps a load in its transaction (not a Galera node with
// wsrep_load_data_splitting on); false also when it cannot be asked.
bool LocalInfileAccepted(Pool& pool);

}  // namespace db
