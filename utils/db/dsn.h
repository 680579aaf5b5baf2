// Data source names of the MySQL pools:
//   user:password@tcp(host:port)/dbname?option=value&...
//   user:password@unix(/path/to.sock)/dbname
// The password may be empty ("user:@tcp(...)" or "user@tcp(...)"). Options
// understood: timeout, readTimeout, writeTimeout (seconds, with or without a
// trailing "s"; also durations such as "500ms", "1m30s", "1h", rounded up to
// whole seconds); others are ignored.
#pragma once

#include <string>

#include "utils/error.h"

namespace db {

struct Dsn {
  std::string user;
  std::string password;
  std::string host;  // empty with a unix socket
  unsigned port = 3306;
  std::string socket;  // unix socket path, empty with tcp
  std::string dbname;
  int connect_timeout = 5;  // seconds
  int read_timeout = 30;
  int write_timeout = 30;
};

utils::Error ParseDsn(const std::string& text, Dsn* out);
// The DSN with the password replaced by "***", for log lines.
std::string RedactDsn(const std::string& text);

}  // namespace db
