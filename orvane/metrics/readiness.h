// Readiness of the service: whether the report database and Redis each
// answer a ping within a second.
//
// MySQL is pinged on a fresh connection made with the report pool's DSN and
// every limit held to 1 s, so a stalled server is told within about a second
// (not the pool's read limit) and the pool lends none of its connections.
// Redis is pinged through the cache pool; while the cache's breaker is open
// (a cool-down after Redis failed) it is not ready, without a ping. The two
// pings run side by side. Each state is one of a few fixed words ("ok",
// "failed", "no answer within 1 s", "cool-down after failures", "not
// opened"); the client's error text of a failure is kept apart, for the log
// only. Blocks up to about a second: run it off the event loops
// (ready_probe.h).
#pragma once

#include <string>

#include "utils/db/db_mysql.h"

namespace orvane::metrics {

struct Readiness {
  std::string mysql = "ok";
  std::string redis = "ok";
  std::string mysql_error;  // the client's text when mysql is "failed"
  std::string redis_error;
  bool Ready() const { return mysql == "ok" && redis == "ok"; }
};

// report: the report pool; null counts as not ready.
Readiness CheckReadiness(db::Pool* report);

// {"status":"ok"} when ready, else {"status":"unavailable","mysql":...,"redis":...}.
std::string ReadinessJson(const Readiness& r);

}  // namespace orvane::metrics
