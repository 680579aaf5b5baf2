// Private to package db: sending a run of identical single-row inserts as
// multi-row inserts. "insert ... values(?,...,?)" repeated k times becomes
// "insert ... values(?,...,?),(?,...,?),..." with the rows' arguments one
// after the other, so that the server stores the same rows in the same order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utils/db/db_mysql.h"

namespace db::internal {

// At most this many rows go in one multi-row statement.
inline constexpr size_t kMaxChunkRows = 1000;
// The server refuses a prepared statement with more placeholders.
inline constexpr size_t kMaxPlaceholders = 65535;

// A single-row insert that can be repeated: the text before its tuple of
// placeholders, the tuple, and the placeholders in it.
struct InsertShape {
  std::string_view head;   // "insert into t(a,b) values"
  std::string_view tuple;  // "(?,?)"
  size_t params = 0;
};

// True when sql is an insert that ends in "values(...)" whose tuple holds only
// placeholders, with no placeholder before it; fills *out then.
bool ParseInsert(std::string_view sql, InsertShape* out);

// The text of a multi-row insert of `rows` rows.
std::string MultiRowText(const InsertShape& shape, size_t rows);

// How many of rows, from the first, go in one statement: each with `params`
// arguments, at most kMaxChunkRows and kMaxPlaceholders placeholders, and
// arguments of at most max_bytes in all (unless the first row alone is
// larger). At least 1 when rows is not empty.
size_t ChunkRows(std::span<const Args> rows, size_t params, size_t max_bytes);

}  // namespace db::internal
