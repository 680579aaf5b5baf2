// Limits on open connections: the cap that the configured maximum and the
// process's descriptor limit give, and the list of connections that may be
// closed to make room when descriptors run short.
//
// Under descriptor pressure the server closes the connection that has waited
// longest for a request head without having received a byte of it (a fresh
// connection, or an idle keep-alive one), never one with a request under way.
// A connection marks itself with WaitingList::Enter when it starts such a
// wait and clears the mark with Leave when bytes arrive; TakeOldest, on the
// accepting thread, claims the oldest marked one. Exactly one of the two wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::web {

// Descriptors kept free for the listener, pools, logs and the cache readers
// (the authentication clients' connections come on top: AuthConnsPerLoop).
inline constexpr size_t kDescriptorReserve = 64;

struct ConnectionCap {
  size_t cap = 0;               // connections open at most
  bool by_descriptors = false;  // the descriptor limit, not max_conns, gives cap
};

// min(max_conns, soft_limit - reserve), at least 1.
ConnectionCap ComputeCap(size_t max_conns, uint64_t soft_limit, size_t reserve);

// Connections each of `loops` authentication clients may hold: auth_conns
// shared evenly, but all of them together at most a quarter of what the
// reserve leaves of soft_limit, so that a low descriptor limit still leaves
// most descriptors to clients; at least 1. The caller adds loops times this
// to the reserve it gives ComputeCap.
size_t AuthConnsPerLoop(size_t auth_conns, size_t loops, uint64_t soft_limit, size_t reserve);

// The soft RLIMIT_NOFILE (a huge number when unlimited).
uint64_t DescriptorSoftLimit();
// Raises the soft RLIMIT_NOFILE to the hard one; returns the soft limit.
uint64_t RaiseDescriptorLimit();

// A connection that can be closed to make room.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection on its own thread; called at most once.
  virtual void Evict() = 0;

 private:
  friend class WaitingList;
  // > 0: waiting since that stamp; 0: not waiting; -1: claimed for eviction.
  std::atomic<int64_t> mark_{0};
};

class WaitingList {
 public:
  // c starts waiting for a request head (a no-op while it is marked already).
  void Enter(const std::shared_ptr<Evictable>& c);
  // c received bytes or gave up waiting: false when it was claimed for
  // eviction meanwhile, and must then close.
  static bool Leave(Evictable* c);
  // Claims the connection that has waited longest and still waits; null when
  // none does. The caller then calls its Evict.
  std::shared_ptr<Evictable> TakeOldest();

 private:
  void Compact();  // drops entries of connections gone or no longer waiting

  std::mutex mu_;
  std::deque<std::pair<std::weak_ptr<Evictable>, int64_t>> queue_;  // oldest first
  int64_t next_stamp_ = 1;
  size_t compact_at_ = 1024;
};

}  // namespace orvane::web
