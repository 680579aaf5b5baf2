// One request and its answer on their way through a session: read, the
// steps ahead of the controller (cache read, token check), the controller
// on the loop or on a handler thread, the write.
//
// A session owns one Exchange and reuses it for each request of its
// connection; only one request of a connection is under way at a time. The
// thread that holds the request (the loop's, or a handler's while it runs
// the controller) is the only one that touches it. Request and answer stay
// where they are for the whole exchange: the controller points at them.
#pragma once

#include <chrono>
#include <memory>

#include "orvane/web/web.h"

namespace orvane::web {

// The steps run ahead of the controller, side by side; each finishes on the
// loop's thread, and the last one to finish moves the request on.
struct AheadSteps {
  int left = 0;               // steps not finished yet
  bool no_auth_conn = false;  // the token check found no connection free: 503

  // One step finished: true when it was the last.
  bool Finish() { return --left <= 0; }
};

struct Exchange {
  enum class Phase {
    kReading,   // the head or body is read
    kRefusing,  // a request that cannot be read on is refused
    kOpened,    // read and routed: counted among the requests under way
    kAhead,     // waiting for the steps ahead
    kHandler,   // waiting for a handler thread, or running on one
    kWriting,   // the answer is being written
  };

  Request req;
  Response rsp;
  std::unique_ptr<Controller> ctl;  // null: the router answered already
  bool keep_alive = false;          // as the request asks; cleared while stopping
  unsigned version = 11;            // 10 or 11
  Phase phase = Phase::kReading;
  AheadSteps ahead;
  std::chrono::steady_clock::time_point started;    // first bytes of the request
  std::chrono::steady_clock::time_point queued_at;  // handed to the handler pool

  // True once the request counts among those under way (the server's busy
  // count): from its routing until its answer is written. A refusal never
  // counts.
  bool Counted() const { return phase != Phase::kReading && phase != Phase::kRefusing; }

  // Drops the request, the answer and the controller of the last exchange;
  // the next one starts reading.
  void Reset() {
    req = Request{};
    rsp = Response{};
    ctl.reset();
    keep_alive = false;
    version = 11;
    phase = Phase::kReading;
    ahead = AheadSteps{};
  }
};

}  // namespace orvane::web
