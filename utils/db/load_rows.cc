#include "utils/db/load_rows.h"

#include <charconv>

namespace db {

void LoadRows::field() {
  if (in_row_) data_ += '\t';
  in_row_ = true;
}

void LoadRows::Int(int64_t v) {
  field();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  data_.append(buf, end);
}

void LoadRows::Text(std::string_view s) {
  field();
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    char esc;
    switch (s[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      case '\0':
        esc = '0';
        break;
      default:
        continue;
    }
    data_.append(s.data() + plain, i - plain);
    data_ += '\\';
    data_ += esc;
    plain = i + 1;
  }
  data_.append(s.data() + plain, s.size() - plain);
}

void LoadRows::Null() {
  field();
  data_ += "\\N";
}

void LoadRows::EndRow() {
  data_ += '\n';
  in_row_ = false;
  ++rows_;
}

void LoadRows::Clear() {
  data_.clear();
  rows_ = 0;
  in_row_ = false;
}

bool LocalInfileAccepted(Pool& pool) {
  Rows rows;
  if (!Query(pool, "select @@local_infile", {}, &rows).ok()) return false;
  if (rows.empty() || rows[0].empty() || rows[0][0] != "1") return false;
  // A Galera node that splits loads commits every 10,000 rows on its own:
  // the hour would no longer be one transaction.
  rows.clear();
  if (!Query(pool, "select @@wsrep_load_data_splitting", {}, &rows).ok()) return true;  // no Galera
  return rows.empty() || rows[0].empty() || rows[0][0] != "1";
}

}  // namespace db
