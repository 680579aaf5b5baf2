// Redis URLs: redis://[[user]:password@]host[:port][/db]
#pragma once

#include <string>

#include "utils/error.h"

namespace cache {

struct RedisUrl {
  std::string host;
  int port = 6379;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = -1;           // -1: none given in the URL
};

utils::Error ParseRedisUrl(const std::string& text, RedisUrl* out);
// The URL with the password replaced by "***", for log lines.
std::string RedactRedisUrl(const std::string& text);

}  // namespace cache
