/*
 * Stores generated rows through the MySQL C client, either with prepared multi-row inserts or with
 * one LOAD DATA LOCAL INFILE fed from memory. Both writers build all their values before they open
 * the transaction, then send them and commit once at the end. They run on a connection from
 * Connect, which sets the local-file option that the load depends on. A failed step that is
 * checked prints its message and ends the process, so callers get no error to handle.
 */
#include "bench/bare_insert.h"

#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace bench {

namespace {

// std::exit runs no destructors of local objects, so an open transaction is not committed; the
// server rolls it back when the connection drops.
[[noreturn]] void die(const char* what, const char* msg) {
  std::fprintf(stderr, "%s: %s\n", what, msg);
  std::exit(1);
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

}  // namespace

MysqlPtr Connect(const db::Dsn& dsn) {
  MysqlPtr m(mysql_init(nullptr));
  unsigned local_infile = 1;
  // Has to come between mysql_init and mysql_real_connect, as the option is agreed on while
  // connecting.
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // An empty host or socket is passed as null, which makes the client library use its default.
  if (!mysql_real_connect(m.get(), dsn.host.empty() ? nullptr : dsn.host.c_str(), dsn.user.c_str(),
                          dsn.password.c_str(), dsn.dbname.c_str(), dsn.port,
                          dsn.socket.empty() ? nullptr : dsn.socket.c_str(), 0))
    die("connect", mysql_error(m.get()));
  if (mysql_query(m.get(), "SET time_zone = '+00:00'")) die("time zone", mysql_error(m.get()));
  return m;
}

void InsertRows(MYSQL* conn, const std::string& head, size_t n, size_t numbers, size_t texts,
                size_t rows_per_statement) {
  // Zero rows per statement counts as one; with a step of 0 the loop below would not advance.
  const size_t kChunk = std::max<size_t>(rows_per_statement, 1);
  const size_t cols = numbers + texts;
  std::string tuple = "(";
  for (size_t k = 0; k < cols; ++k) tuple += k ? ",?" : "?";
  tuple += ")";

  // The values of every row, made first as the job makes its rows first.
  std::vector<long long> ints(n * numbers);
  // Both arrays are row-major (value k of row i is at i * width + k) and are not resized after
  // this, so the binds can point into them.
  std::vector<std::string> strs(n * texts);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < numbers; ++k) ints[i * numbers + k] = static_cast<long long>(i + k);
    for (size_t k = 0; k + 1 < texts; ++k) strs[i * texts + k] = "bench" + std::to_string(i);
    if (texts) strs[i * texts + texts - 1] = "2000-01-01 00:00:00";
  }

  // The number of placeholders depends on the number of rows, so a statement fits one chunk size
  // only. With n = 2500 and chunks of 1000, the sizes are 1000, 1000 and 500: two statements are
  // prepared and the first runs twice.
  std::map<size_t, std::unique_ptr<MYSQL_STMT, StmtCloser>> stmts;  // by rows
  if (mysql_query(conn, "START TRANSACTION")) die("begin", mysql_error(conn));
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  for (size_t first = 0; first < n; first += kChunk) {
    const size_t rows = std::min(kChunk, n - first);
    auto& stmt = stmts[rows];
    if (!stmt) {
      std::string sql = head + " values" + tuple;
      for (size_t r = 1; r < rows; ++r) sql += "," + tuple;
      stmt.reset(mysql_stmt_init(conn));
      if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()))
        die("prepare", mysql_stmt_error(stmt.get()));
    }
    binds.assign(rows * cols, MYSQL_BIND{});
    // Sized before the loop takes addresses into it; growing it later would leave b.length
    // dangling.
    lengths.assign(rows * cols, 0);
    for (size_t r = 0; r < rows; ++r) {
      const size_t i = first + r;
      for (size_t k = 0; k < cols; ++k) {
        MYSQL_BIND& b = binds[r * cols + k];
        if (k < numbers) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i * numbers + k];
        } else {
          // Text columns follow the numbers: with 24 numbers, column 25 is text 1 of the row.
          std::string& s = strs[i * texts + (k - numbers)];
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = s.data();
          b.buffer_length = lengths[r * cols + k] = s.size();
          b.length = &lengths[r * cols + k];
        }
      }
    }
    // The binds hold addresses, and execute reads the values through them, so each chunk is bound
    // again before it runs.
    if (mysql_stmt_bind_param(stmt.get(), binds.data()) || mysql_stmt_execute(stmt.get()))
      die("insert", mysql_stmt_error(stmt.get()));
  }
  stmts.clear();
  if (mysql_commit(conn)) die("commit", mysql_error(conn));
}

namespace {

// Read position in text that it does not own; the string must outlive the query.
struct Feed {
  const std::string* data;
  size_t done = 0;
};

int feedInit(void** ptr, const char*, void* userdata) {
  *ptr = userdata;
  return 0;
}
// Hands over the next piece, at most len bytes; 0 tells the client that the file has ended. Ten
// bytes read with len 4 go out as 4, 4, 2, 0.
int feedRead(void* ptr, char* buf, unsigned int len) {
  auto* f = static_cast<Feed*>(ptr);
  const size_t n = std::min<size_t>(len, f->data->size() - f->done);
  std::memcpy(buf, f->data->data() + f->done, n);
  f->done += n;
  return static_cast<int>(n);
}
void feedEnd(void*) {}
int feedError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "feed failed");
  return 2000;
}

}  // namespace

void LoadRows(MYSQL* conn, const std::string& table, const std::string& columns, size_t n,
              size_t numbers, size_t texts) {
  // The rows' text, made first as the job makes its rows first.
  std::string data;
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < numbers; ++k) {
      if (k) data += '\t';
      data += std::to_string(i + k);
    }
    for (size_t k = 0; k < texts; ++k) {
      // A tab goes before every field but the row's first, also when there are no numbers. Two
      // numbers and one text give row 3 as 3, 4 and the date-time.
      if (numbers + k) data += '\t';
      data += k + 1 < texts ? "bench" + std::to_string(i) : "2000-01-01 00:00:00";
    }
    data += '\n';
  }
  Feed feed{&data};
  // The handler replaces file access, so the name 'rows' below opens nothing. It keeps a pointer
  // to the local feed, hence each call registers its own.
  mysql_set_local_infile_handler(conn, feedInit, feedRead, feedEnd, feedError, &feed);
  const std::string sql = "LOAD DATA LOCAL INFILE 'rows' INTO TABLE " + table +
                          " CHARACTER SET utf8mb4 (" + columns + ")";
  if (mysql_query(conn, "START TRANSACTION")) die("begin", mysql_error(conn));
  if (mysql_real_query(conn, sql.data(), sql.size())) die("load", mysql_error(conn));
  // With LOCAL, the server turns bad values and duplicate keys into warnings, so a successful
  // query is not enough. Checking before the commit keeps a partial load from being stored.
  if (mysql_affected_rows(conn) != n || mysql_warning_count(conn) != 0)
    die("load", "rows skipped or changed");
  if (mysql_commit(conn)) die("commit", mysql_error(conn));
}

}  // namespace bench
