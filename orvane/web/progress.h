// Progress of the server's threads, for the service manager's watchdog: a
// heartbeat is a small task posted to an event loop or to the handler pool
// that stamps the time it ran. A loop that has not turned (or a pool whose
// queue has not moved) for a while has a stale stamp; the process then stops
// telling the manager it is alive, and the manager restarts it.
//
// One heartbeat at most is in flight per loop or pool, so a stalled one does
// not pile up tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane::web {

struct Heartbeat {
  std::atomic<int64_t> last_ms{0};  // steady clock, when the last one ran
  std::atomic<bool> pending{false};
};

// Milliseconds of the steady clock.
int64_t SteadyMs();

// Posts the next heartbeat to executor unless one is still pending; true when
// the last one ran less than limit ago.
template <typename Executor, typename PostFn>
bool Beat(Heartbeat* hb, PostFn post, Executor&& ex, std::chrono::milliseconds limit) {
  if (!hb->pending.exchange(true)) {
    post(ex, [hb] {
      hb->last_ms.store(SteadyMs());
      hb->pending.store(false);
    });
  }
  return SteadyMs() - hb->last_ms.load() < limit.count();
}

}  // namespace orvane::web
