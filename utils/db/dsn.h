// Data source names of the MySQL pools:
//   user:password@tcp(host:port)/dbname?option=value&...
//   user:password@unix(/path/to.sock)/dbname
// The password may be empty ("user:@tcp(...)" or "user@tcp(...)"). Options
// understood: timeout, readTimeout, writeTimeout (seconds, with or without a
// trailing "s"; also durations such as "500ms", "1m30s", "1h", rounded up to
// whole seconds); tls (false, the default: no TLS asked for; true: TLS
// required and the server's certificate checked against tlsCA, else the
// system's authorities, for the DSN's host; skip-verify: TLS required, the
// certificate not checked) and tlsCA (a PEM file of authorities; implies
// tls=true unless tls says skip-verify); others are ignored. Without
// readTimeout and writeTimeout a statement may run and wait as long as the
// server takes; the connect limit is 5 s unless timeout says otherwise.
#pragma once

#include <string>

#include "utils/error.h"

namespace db {

enum class TlsMode { kOff, kVerify, kSkipVerify };

struct Dsn {
  std::string user;
  std::string password;
  std::string host;  // empty with a unix socket
  unsigned port = 3306;
  std::string socket;  // unix socket path, empty with tcp
  std::string dbname;
  int connect_timeout = 5;  // seconds
  int read_timeout = 0;     // seconds, 0: no limit
  int write_timeout = 0;    // seconds, 0: no limit
  TlsMode tls = TlsMode::kOff;
  std::string tls_ca;  // PEM file of the authorities to check the server against
};

utils::Error ParseDsn(const std::string& text, Dsn* out);
// The DSN with the password replaced by "***", for log lines.
std::string RedactDsn(const std::string& text);

}  // namespace db
