/*
 * Callers queue callbacks under mu_, and one lazily started thread probes, stores the result with
 * its time, and hands it to the queue. The probe and the callbacks run with the lock released, so
 * neither holds up a caller of Get.
 */
#include "orvane/metrics/ready_probe.h"

#include <future>
#include <utility>

#include "utils/log.h"

namespace orvane::metrics {

ReadyProbe::ReadyProbe(std::function<Readiness()> probe, Clock::duration reuse)
    : probe_(std::move(probe)), reuse_(reuse) {}

ReadyProbe::~ReadyProbe() {
  {
    // Set under the lock so that Loop cannot miss the wake between testing stop_ and sleeping. The
    // lock is released before the join, since Loop needs it to finish.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<Readiness> ReadyProbe::Get(Done done) {
  std::lock_guard lock(mu_);
  if (last_ && Clock::now() - last_at_ < reuse_) return last_;
  waiting_.push_back(std::move(done));
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  wake_.notify_one();
  return std::nullopt;
}

Readiness ReadyProbe::Now() {
  auto promise = std::make_shared<std::promise<Readiness>>();
  std::future<Readiness> later = promise->get_future();
  // Get either returns a fresh result, leaving the promise unused, or keeps the callback, whose
  // shared copy holds the promise until it is set.
  if (std::optional<Readiness> now = Get([promise](const Readiness& r) { promise->set_value(r); }))
    return *now;
  return later.get();
}

int ReadyProbe::Probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

void ReadyProbe::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) break;
    ++probes_;
    lock.unlock();
    const Readiness r = probe_();
    LogChanges(r);
    lock.lock();
    last_ = r;
    last_at_ = Clock::now();
    // Taken after the probe, so callers who queued while it ran share its result. Those who come
    // during the callbacks below find last_ or queue for the next round.
    std::vector<Done> done = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    for (Done& d : done) d(r);
    lock.lock();
  }
  // Whoever still waits gets the last result, or "not ready" at the stop.
  std::vector<Done> done = std::move(waiting_);
  Readiness r = last_.value_or(Readiness{"stopping", "stopping", "", ""});
  lock.unlock();
  for (Done& d : done) d(r);
}

void ReadyProbe::LogChanges(const Readiness& r) {
  auto log = [](const char* name, const std::string& state, const std::string& error,
                std::string* logged) {
    const std::string now = error.empty() ? state : error;
    if (now == *logged) return;
    if (state == "ok") {
      // A first "ok" is silent, as nothing was logged before; a later one marks a recovery.
      if (!logged->empty()) utils::LogInfo(std::string("[readyz] ") + name + " ok");
    } else {
      utils::LogWarn(std::string("[readyz] ") + name + " " + state + ": " +
                     (error.empty() ? state : error));
    }
    *logged = now;
  };
  log("mysql", r.mysql, r.mysql_error, &logged_mysql_);
  log("redis", r.redis, r.redis_error, &logged_redis_);
}

}  // namespace orvane::metrics
