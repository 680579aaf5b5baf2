// Readiness for /readyz at a bounded cost, whatever the rate of asking: one
// probe (readiness.h: a ping of each dependency, side by side) at a time, on
// a thread of its own, and its result reused for a second. Those who ask
// while a probe runs wait for it instead of starting their own, and nobody
// holds a thread while waiting: the answer is handed to a callback.
//
// A dependency's failure text (the client's error) goes to the log, once
// per change, never into the result's states.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvane/metrics/readiness.h"

namespace orvane::metrics {

class ReadyProbe {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(const Readiness&)>;

  // probe: one check of every dependency; may block about a second.
  explicit ReadyProbe(std::function<Readiness()> probe,
                      Clock::duration reuse = std::chrono::seconds(1));
  ~ReadyProbe();  // waits for a probe under way
  ReadyProbe(const ReadyProbe&) = delete;
  ReadyProbe& operator=(const ReadyProbe&) = delete;

  // The last result while it is younger than reuse. Otherwise nullopt, and
  // done is called once, on the probe's thread, with the result of the probe
  // under way or of the next one.
  std::optional<Readiness> Get(Done done);
  // Get, waiting for the result when it must.
  Readiness Now();
  // Probes run so far.
  int Probes() const;

 private:
  void Loop();
  void LogChanges(const Readiness& r);

  const std::function<Readiness()> probe_;
  const Clock::duration reuse_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Readiness> last_;
  Clock::time_point last_at_;
  std::vector<Done> waiting_;
  std::string logged_mysql_, logged_redis_;  // probe thread only
  int probes_ = 0;
  bool stop_ = false;
  std::thread thread_;  // started by the first Get that needs a probe
};

}  // namespace orvane::metrics
