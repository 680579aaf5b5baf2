// Tracking: the connection on which Redis tells this process which cached
// keys changed, keeping a LocalCopy exact.
//
// A thread of its own dials (dial: a ready connection's socket, as
// cache::DialSocket gives), asks the connection's client id, subscribes to
// "__redis__:invalidate" and then opens a session of the copy under that id.
// Connections that read values for the copy send
// "CLIENT TRACKING on REDIRECT <id>" first; Redis then sends here every key
// they read that changes, is deleted or expires (by name, whatever the
// database: a key of the same name elsewhere drops ours too), and a null
// message when a database is flushed. Each key is dropped from the copy as
// soon as its message arrives; a null message drops everything.
//
// Redis sends nothing for SWAPDB: a second connection keeps a marker key
// ("qx_lc__" + the connection's name, db_marker.h) in the database and moves
// it on every ping interval; a marker that is not where it was left (the
// database was swapped, swapped back or flushed) empties the copy. The
// invalidation connection is named (CLIENT SETNAME) with a name of its own,
// which readers check their redirect against (LocalCopy::TrackerName).
//
// The connection is pinged every ping interval (kPingInterval unless the
// constructor is given another, as tests do to keep the marker's check out of
// the way or to time it); when it is lost, or silent for a ping interval plus
// the time-out, the copy is closed (emptied and
// bypassed) and the thread dials again after kRedialPause. The destructor
// stops and joins the thread and closes the copy.
#pragma once

#include <chrono>
#include <thread>

#include "utils/cache/local_copy.h"
#include "utils/error.h"

namespace cache {

class Tracking {
 public:
  using DialFn = int (*)(utils::Error* err);
  static constexpr auto kRedialPause = std::chrono::seconds(1);
  static constexpr auto kPingInterval = std::chrono::seconds(1);
  static constexpr const char* kMarkerPrefix = "qx_lc__";

  // copy must outlive the Tracking.
  Tracking(LocalCopy* copy, DialFn dial, std::chrono::milliseconds timeout,
           std::chrono::milliseconds ping_interval = kPingInterval);
  ~Tracking();
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

 private:
  void Run(std::stop_token stop);

  LocalCopy* const copy_;
  const DialFn dial_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds ping_interval_;
  const int wake_fd_;    // eventfd: written when the thread is asked to stop
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace cache
