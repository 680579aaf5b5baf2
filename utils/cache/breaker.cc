#include "utils/cache/breaker.h"

#include <string>

#include "utils/log.h"

namespace cache {

Breaker::Breaker(Clock::duration cool_down, NowFn now) : cool_down_(cool_down), now_(now) {}

bool Breaker::Allow() {
  if (state_.load(std::memory_order_acquire) == State::kClosed) return true;
  std::lock_guard lock(mu_);
  if (state_.load(std::memory_order_relaxed) == State::kClosed) return true;
  Clock::time_point now = now_.load()();
  if (now < until_) return false;
  state_.store(State::kProbing, std::memory_order_release);
  until_ = now + cool_down_;
  return true;
}

void Breaker::RecordSuccess() {
  // Closed: nothing to do. Open: a late answer to a call sent before the
  // breaker opened; only the probe closes it.
  if (state_.load(std::memory_order_acquire) != State::kProbing) return;
  {
    std::lock_guard lock(mu_);
    if (state_.load(std::memory_order_relaxed) != State::kProbing) return;
    state_.store(State::kClosed, std::memory_order_release);
  }
  utils::LogInfo("[redis] the server answers again; cache back on");
}

void Breaker::RecordFailure(std::string_view why) {
  if (cool_down_ == Clock::duration::zero()) return;
  State was;
  {
    std::lock_guard lock(mu_);
    was = state_.load(std::memory_order_relaxed);
    if (was == State::kOpen) return;  // a late failure of a call sent before it opened
    until_ = now_.load()() + cool_down_;
    state_.store(State::kOpen, std::memory_order_release);
  }
  std::string line = "[redis] ";
  line += why;
  line += was == State::kProbing ? "; probe failed, cache off for another " : "; cache off for ";
  line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cool_down_).count());
  line += " ms cool-down (reads are misses, writes skipped)";
  utils::LogWarn(line);
}

}  // namespace cache
