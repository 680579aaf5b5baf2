// Use and Ping of db_mysql.h: looks at a pool from outside its statements.
#include <algorithm>

#include "utils/db/db_mysql.h"
#include "utils/db/mysql_conn.h"
#include "utils/db/pool.h"

namespace db {
namespace {

// A DSN's limit in seconds (0: none) held to at most limit.
int Capped(int seconds, int limit) { return seconds <= 0 ? limit : std::min(seconds, limit); }

}  // namespace

PoolUse Use(Pool& pool) {
  PoolUse use;
  pool.Count(&use.in_use, &use.idle);
  return use;
}

utils::Error Ping(Pool& pool, int limit_seconds) {
  Dsn dsn = pool.dsn();
  dsn.connect_timeout = Capped(dsn.connect_timeout, limit_seconds);
  dsn.read_timeout = Capped(dsn.read_timeout, limit_seconds);
  dsn.write_timeout = Capped(dsn.write_timeout, limit_seconds);
  internal::MysqlPtr m;
  if (utils::Error f = internal::Connect(dsn, &m); !f.ok()) return f;
  if (mysql_ping(m.get()) != 0) return internal::ConnFailure(m.get());
  return utils::Error();
}

}  // namespace db
