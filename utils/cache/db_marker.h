// DbMarker: tells whether the Redis database under an index is still the
// one it was. Redis's tracking sends no invalidation for SWAPDB, so a copy
// of values read from one database could be served after another database
// was swapped in under its index. The marker is a key of this process alone
// (a lifetime of kLifetime, renewed by every check) whose value it moves on
// at each check with one "SET key n EX s GET"; the previous value coming
// back as anything but the last one set means the database was swapped,
// swapped back or flushed since the last check.
//
// The caller owns the socket (a ready connection on that database, as
// cache::DialSocket gives) and uses the marker from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/error.h"

namespace cache {

class DbMarker {
 public:
  static constexpr std::chrono::seconds kLifetime{60};

  DbMarker(int fd, std::string key, std::chrono::milliseconds timeout)
      : fd_(fd), key_(std::move(key)), timeout_(timeout) {}

  // Sets the marker afresh.
  utils::Error Place();
  // Moves the marker on; *same is false when the database holds anything
  // but the value set last (the marker is then in place again). An error for
  // a round trip that failed or took longer than the time-out.
  utils::Error Check(bool* same);

 private:
  utils::Error set(bool get_old, std::string* old, bool* had_old);

  const int fd_;
  const std::string key_;
  const std::chrono::milliseconds timeout_;
  uint64_t value_ = 0;
};

}  // namespace cache
