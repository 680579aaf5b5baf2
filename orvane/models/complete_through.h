// How far the report figures are complete: the end of the last hour that
// both hourly drivers of the job have finished. That is the earlier
// status_dt of the progress rows kHourProgressId and kOverviewProgressId (each row's status_dt is
// the end of its driver's last finished hour, also while the next hour is
// under way). Answers carry it as "X-Data-Complete-Through" in ISO 8601 UTC.
//
// CompleteThroughWatch keeps the value in the process and reads it again
// once per period on a thread of its own, so an answer never waits on the
// database for it. A failed read keeps the last value (the rows only move
// forward); until a first read succeeds there is no value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/db/db_mysql.h"
#include "utils/error.h"

namespace orvane::models {

inline constexpr const char* kCompleteThroughHeader = "X-Data-Complete-Through";

// "2026-12-17 15:00:00" -> "2026-12-17T15:00:00Z"; empty text for anything
// that is not a 19-character date-time text.
std::string IsoUtc(std::string_view dt);

// One query on the report database: *iso is the ISO text of the earlier
// status_dt of kHourProgressId and kOverviewProgressId, or empty text when either row is missing.
utils::Error ReadCompleteThrough(db::Pool& report, std::string* iso);

class CompleteThroughWatch {
 public:
  // Reads once at once, then every period until destroyed.
  CompleteThroughWatch(db::PoolPtr report, std::chrono::milliseconds period);
  ~CompleteThroughWatch();
  CompleteThroughWatch(const CompleteThroughWatch&) = delete;
  CompleteThroughWatch& operator=(const CompleteThroughWatch&) = delete;

  // The last value read; null while none was. A new value is a new object,
  // so callers may keep text made from it until the pointer changes.
  std::shared_ptr<const std::string> Value() const;

 private:
  void refresh();
  void run();

  const db::PoolPtr report_;
  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                     // guarded by mu_
  std::shared_ptr<const std::string> value_;  // guarded by mu_
  bool failing_ = false;                      // refresh thread only: last read failed
  std::thread thread_;                        // last: started when the rest is ready
};

// The watch whose value the answers carry; set once at start-up, null when
// the service runs without one (the header is then left off).
inline const CompleteThroughWatch* CompleteThrough = nullptr;

// The header value for an answer now: the watch's value, or null.
inline std::shared_ptr<const std::string> CompleteThroughNow() {
  return CompleteThrough ? CompleteThrough->Value() : nullptr;
}

}  // namespace orvane::models
