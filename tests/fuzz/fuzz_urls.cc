// The DSN and Redis URL parsers on arbitrary text; the redacted forms never
// show a parsed password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_common.h"
#include "utils/cache/redis_url.h"
#include "utils/db/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  db::Dsn dsn;
  // Passwords holding ":" or "*" are left out of the check: the mask ":***"
  // next to the user name could spell them without revealing anything.
  auto checkable = [](const std::string& pw) {
    return pw.size() >= 6 && pw.find_first_of(":*") == std::string::npos;
  };
  // The password's bytes occur in the text only as the field itself (just
  // before the "@"), or nowhere when the field is percent-encoded: anywhere
  // else (a query, a path) the redacted form may show them without leaking.
  auto only_in_field = [&text](const std::string& pw) {
    const size_t at = text.find(pw);
    if (at == std::string::npos) return true;
    return at == text.rfind(pw) && text.compare(at + pw.size(), 1, "@") == 0;
  };
  if (db::ParseDsn(text, &dsn).ok() && checkable(dsn.password) &&
      dsn.user.find(dsn.password) == std::string::npos &&
      dsn.host.find(dsn.password) == std::string::npos &&
      dsn.socket.find(dsn.password) == std::string::npos &&
      dsn.dbname.find(dsn.password) == std::string::npos && only_in_field(dsn.password)) {
    if (db::RedactDsn(text).find(dsn.password) != std::string::npos) std::abort();
  }
  cache::RedisUrl url;
  if (cache::ParseRedisUrl(text, &url).ok() && checkable(url.password) &&
      url.user.find(url.password) == std::string::npos &&
      url.host.find(url.password) == std::string::npos && only_in_field(url.password)) {
    if (cache::RedactRedisUrl(text).find(url.password) != std::string::npos) std::abort();
  }
  return 0;
}
