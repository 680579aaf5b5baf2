// RowSink: one table's report rows on their way into the hour's batch, each
// handed over as it is made. Where the report database takes local files
// (LoadLocal, asked once at start) the rows are loaded from memory, a
// statement per few MiB of rows, so that no more than that is held; else
// each row is the single-row insert, which the batch sends as multi-row
// inserts. Either way the rows are stored in the order they were made, in
// the batch's transaction. Flush after the last row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "statistics/common/settings.h"
#include "utils/db/batch.h"
#include "utils/db/load_rows.h"

namespace statistics::common {

class RowSink {
 public:
  // Rows of one load statement at most (bytes of their text).
  static constexpr size_t kLoadChunkBytes = 4 << 20;

  // insert: "insert into t(columns) values(?,...)"; load: "LOAD DATA LOCAL
  // INFILE '<name>' INTO TABLE t <db::kLoadFormat> (the same columns)".
  // Both texts must outlive the sink.
  RowSink(db::Batch* batch, const std::string& insert, const std::string& load)
      : batch_(batch), insert_(insert), load_(load), local_(LoadLocal) {}

  void Int(int64_t v) {
    if (local_) {
      rows_.Int(v);
    } else {
      args_.emplace_back(v);
    }
  }
  void Text(std::string_view s) {
    if (local_) {
      rows_.Text(s);
    } else {
      args_.emplace_back(std::string(s));
    }
  }
  // Ends the row; false once the batch failed.
  bool EndRow() {
    if (!local_) return batch_->Add(insert_, std::exchange(args_, {}));
    rows_.EndRow();
    return rows_.bytes() < kLoadChunkBytes || Flush();
  }
  // Sends the rows not sent yet; false once the batch failed.
  bool Flush() {
    if (!local_ || rows_.rows() == 0) return true;
    const bool ok = batch_->Load(load_, rows_);
    rows_.Clear();
    return ok;
  }

 private:
  db::Batch* batch_;
  const std::string& insert_;
  const std::string& load_;
  const bool local_;
  db::LoadRows rows_;
  db::Args args_;
};

// The load statement for a table and its column list, in db::kLoadFormat.
inline std::string LoadStatement(const std::string& table, const std::string& columns) {
  return "LOAD DATA LOCAL INFILE '" + table + "' INTO TABLE " + table + " " + db::kLoadFormat +
         " (" + columns + ")";
}

}  // namespace statistics::common
