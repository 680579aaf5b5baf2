// Breaker: keeps the process from waiting on a cache server that does not
// answer.
//
// Closed, every call may go to the server. A transport failure (a time-out,
// or a connection refused, reset or closed; not a miss and not an error reply
// such as WRONGTYPE, which come back at once) opens it for the cool-down:
// Allow then says no, so callers take reads as misses and skip writes without
// dialling or sending anything. After the cool-down Allow lets exactly one
// call through (the probe); its success closes the breaker, its failure opens
// it for another cool-down. A probe that reports nothing within a cool-down
// is given up and the next call probes again. A breaker with a zero cool-down
// is off: it allows everything and ignores reports.
//
// Opening logs one warning line, closing one info line. Safe for concurrent
// use; on a closed breaker Allow and RecordSuccess are one atomic load each.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

namespace cache {

class Breaker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();
  enum class State { kClosed, kOpen, kProbing };

  explicit Breaker(Clock::duration cool_down, NowFn now = &Clock::now);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // True when the caller may send its command; it must then report the
  // outcome with RecordSuccess or RecordFailure.
  bool Allow();
  // The server answered (a value, a miss or an error reply).
  void RecordSuccess();
  // The server could not be reached or did not answer in time; why goes
  // into the warning line.
  void RecordFailure(std::string_view why);

  State Current() const { return state_.load(std::memory_order_acquire); }
  // Test hook: the clock from now on (null: the steady clock).
  void SetClockForTest(NowFn now) { now_.store(now ? now : &Clock::now); }

 private:
  const Clock::duration cool_down_;
  std::atomic<NowFn> now_;
  std::atomic<State> state_{State::kClosed};
  std::mutex mu_;
  Clock::time_point until_{};  // end of the cool-down, or when a probe is given up
};

}  // namespace cache
