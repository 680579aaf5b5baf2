// The writing half of the bare client (job_bare): report rows stored with
// prepared inserts of one row, or of 1,000 rows (bulk), or with one LOAD
// DATA LOCAL INFILE fed from memory (load), on a plain client connection,
// one transaction per call, as directly as the client library allows.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <memory>
#include <string>

#include "utils/db/dsn.h"

namespace bench {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// A plain connection to the DSN's database (local files allowed, for
// LoadRows); a failure ends the program.
MysqlPtr Connect(const db::Dsn& dsn);

// Inserts n rows of `numbers` integer and `texts` text columns (the last one
// the date-time "2000-01-01 00:00:00") with "<head> values(?,...)" in one
// transaction of statements of up to rows_per_statement rows. Failures end
// the program.
void InsertRows(MYSQL* m, const std::string& head, size_t n, size_t numbers, size_t texts,
                size_t rows_per_statement);

// The same n rows as InsertRows, written as tab-separated text in memory
// first and stored with one "LOAD DATA LOCAL INFILE" into table (columns) in
// one transaction. Failures, and rows the server skipped or changed, end the
// program.
void LoadRows(MYSQL* m, const std::string& table, const std::string& columns, size_t n,
              size_t numbers, size_t texts);

}  // namespace bench
