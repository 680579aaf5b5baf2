/*
 * Turns the descriptor limit into connection budgets and keeps the queue from which a waiting
 * connection is claimed for closing. A connection's state is one atomic mark: Enter stores a fresh
 * stamp in it and queues the same stamp, Leave clears it without the lock, and TakeOldest claims
 * it by swapping the queued stamp for -1. A queued stamp that differs from the mark is stale, so
 * TakeOldest skips it and Compact drops it.
 */
#include "orvane/web/conn_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace orvane::web {

ConnectionCap ComputeCap(size_t max_conns, uint64_t soft_limit, size_t reserve) {
  const uint64_t by_fd = soft_limit > reserve ? soft_limit - reserve : 1;
  if (by_fd < max_conns) return {static_cast<size_t>(std::max<uint64_t>(by_fd, 1)), true};
  return {std::max<size_t>(max_conns, 1), false};
}

size_t AuthConnsPerLoop(size_t auth_conns, size_t loops, uint64_t soft_limit, size_t reserve) {
  loops = std::max<size_t>(loops, 1);
  const uint64_t left = soft_limit > reserve ? soft_limit - reserve : 0;
  const uint64_t total = std::min<uint64_t>(auth_conns, left / 4);
  return static_cast<size_t>(std::max<uint64_t>(total / loops, 1));
}

uint64_t DescriptorSoftLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  return rl.rlim_cur;
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit stays
  }
  return DescriptorSoftLimit();
}

void WaitingList::Enter(const std::shared_ptr<Evictable>& c) {
  std::lock_guard lock(mu_);
  if (c->mark_.load() != 0) return;
  const int64_t stamp = next_stamp_++;
  c->mark_.store(stamp);
  queue_.emplace_back(c, stamp);
  if (queue_.size() >= compact_at_) Compact();
}

bool WaitingList::Leave(Evictable* c) {
  int64_t m = c->mark_.load();
  // A failed exchange reloads m, so the loop stops if a claim came first and never overwrites -1.
  while (m > 0 && !c->mark_.compare_exchange_weak(m, 0)) {
  }
  return m >= 0;
}

std::shared_ptr<Evictable> WaitingList::TakeOldest() {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    auto [weak, stamp] = std::move(queue_.front());
    queue_.pop_front();
    std::shared_ptr<Evictable> c = weak.lock();
    if (c && c->mark_.compare_exchange_strong(stamp, -1)) return c;
  }
  return nullptr;
}

void WaitingList::Compact() {
  std::erase_if(queue_, [](const auto& entry) {
    std::shared_ptr<Evictable> c = entry.first.lock();
    return !c || c->mark_.load() != entry.second;
  });
  // Doubling what survived means at least that many more Enters before the next full scan.
  compact_at_ = std::max<size_t>(1024, 2 * queue_.size());
}

}  // namespace orvane::web
