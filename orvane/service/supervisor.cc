/*
 * One background thread wakes at a fixed tick, asks the server whether it progresses, pings the
 * service manager if so, and every few seconds sends a status line with the request rate since the
 * last one. mu_ guards only done_, which the destructor sets to end the thread; the checks
 * themselves run unlocked.
 */
#include "orvane/service/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orvane/common/common.h"
#include "orvane/metrics/readiness.h"
#include "utils/log.h"
#include "utils/service_manager.h"

namespace orvane::service {

namespace {
// Status reports at most this far apart (the readiness check behind them
// takes up to a second).
constexpr auto kStatusEvery = std::chrono::seconds(5);
}  // namespace

std::string StatusLine(const std::string& addr, int64_t conns, double rps, const std::string& mysql,
                       const std::string& redis) {
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.1f", rps);
  return "listening on " + addr + ", " + std::to_string(conns) + " connections, " + rate +
         " req/s, MariaDB " + mysql + ", Redis " + redis;
}

uint64_t TotalRequests(const metrics::Registry& registry) {
  uint64_t total = 0;
  for (size_t i = 0; i < registry.Labels().size(); ++i) {
    // Relaxed loads may miss answers being counted right now; they fall into the next report's
    // rate.
    for (const auto& n : registry.Stats(i).by_status) total += n.load(std::memory_order_relaxed);
  }
  return total;
}

Supervisor::Supervisor(web::Server* server, const metrics::Registry* registry, std::string addr)
    : server_(server),
      registry_(registry),
      addr_(std::move(addr)),
      watchdog_(utils::WatchdogInterval()) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  thread_ = std::thread([this] { Run(); });
}

Supervisor::~Supervisor() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the change cannot slip in between Run's test of done_ and its wait
    // and lose the wake-up.
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Supervisor::Run() {
  using namespace std::chrono;
  const bool pings = watchdog_.count() > 0;
  // A watchdog of 400 ms gives a tick of 100 ms and a limit of 200 ms; one of 30 s gives 5 s, as a
  // quarter would be 7.5 s, and a limit of 15 s.
  const auto tick = pings ? std::min<microseconds>(watchdog_ / 4, kStatusEvery) : kStatusEvery;
  const auto limit = pings ? duration_cast<milliseconds>(watchdog_ / 2) : milliseconds(10000);
  // Set back by one period so that the first pass reports at once.
  auto last_status = steady_clock::now() - kStatusEvery;
  uint64_t last_total = TotalRequests(*registry_);
  auto last_count_at = steady_clock::now();
  bool stalled = false;
  std::unique_lock lock(mu_);
  while (!done_) {
    lock.unlock();
    const bool progressing = server_->Progressing(limit);
    if (progressing && pings) utils::Notify("WATCHDOG=1");
    // Logged on the change only, not at every tick of a long stall.
    if (!progressing && !stalled) {
      utils::LogError("[watchdog] an event loop or the handler pool made no progress for " +
                      std::to_string(limit.count()) + " ms: no more pings to the service manager");
    } else if (progressing && stalled) {
      utils::LogWarn("[watchdog] the event loops and the handler pool progress again");
    }
    stalled = !progressing;
    const auto now = steady_clock::now();
    if (now - last_status >= kStatusEvery) {
      const metrics::Readiness r = metrics::CheckReadiness(common::DBmysqlReport.get());
      const uint64_t total = TotalRequests(*registry_);
      // Measured, not assumed to be 5 s, as the readiness check adds to the gap: 60 answers in 6 s
      // give 10.0.
      const double secs = duration<double>(steady_clock::now() - last_count_at).count();
      const double rps = secs > 0 ? static_cast<double>(total - last_total) / secs : 0;
      last_total = total;
      last_count_at = steady_clock::now();
      last_status = now;
      utils::Notify("STATUS=" + StatusLine(addr_, registry_->Connections(), rps, r.mysql, r.redis));
    }
    lock.lock();
    // Returns at once when done_ was set while the lock was released.
    cv_.wait_for(lock, tick, [this] { return done_; });
  }
}

}  // namespace orvane::service
