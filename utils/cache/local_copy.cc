/*
 * Keeps values in a list ordered by use, with a hash index pointing into it, all under one mutex.
 * Store admits a value only if its ticket still matches the session and generation, then evicts
 * from the list's tail until the value fits. Removals go through EraseLocked or ClearLocked, which
 * keep the list, the index and bytes_ in step.
 */
#include "utils/cache/local_copy.h"

#include <utility>

namespace cache {

LocalCopy::LocalCopy(size_t max_bytes) : max_bytes_(max_bytes) {}

uint64_t LocalCopy::Open(int64_t client_id, std::string tracker_name) {
  std::lock_guard lock(mu_);
  ClearLocked();
  // Close doesn't reset last_session_, so a ticket from session 1 can't match after a reopen,
  // which gives 2.
  session_ = ++last_session_;
  client_id_ = client_id;
  tracker_name_ = std::move(tracker_name);
  return session_;
}

void LocalCopy::Close() {
  std::lock_guard lock(mu_);
  ClearLocked();
  session_ = 0;
  client_id_ = 0;
  tracker_name_.clear();
}

std::string LocalCopy::TrackerName(uint64_t session) const {
  std::lock_guard lock(mu_);
  return session != 0 && session == session_ ? tracker_name_ : std::string();
}

LocalCopy::Ticket LocalCopy::Begin() const {
  std::lock_guard lock(mu_);
  return Ticket{session_, generation_, client_id_};
}

void LocalCopy::Store(const std::string& key, std::string text, Clock::time_point deadline,
                      const Ticket& ticket) {
  // Has to be computed before text is moved from below.
  const size_t cost = Cost(key, text);
  auto slot = std::make_shared<AnswerSlot>(text.size());
  auto value = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mu_);
  if (ticket.session == 0 || ticket.session != session_ || ticket.generation != generation_) {
    return;
  }
  // The older value goes even when the new one proves too large to keep. The size check that
  // follows also ensures the eviction loop stops, at the latest with an empty list and bytes_ at
  // 0.
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
  if (cost > max_bytes_) return;
  while (bytes_ + cost > max_bytes_) EraseLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(value), deadline, std::move(slot)});
  // The index key is a view of the string inside the list node, not of the caller's key, which may
  // not outlive this call.
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += cost;
}

bool LocalCopy::Lookup(const std::string& key, std::string* text,
                       std::shared_ptr<AnswerSlot>* slot) {
  std::shared_ptr<const std::string> found;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    if (Clock::now() >= it->second->deadline) {
      EraseLocked(it->second);
      return false;
    }
    // Splicing relinks the node without moving it, so the index's iterator and view stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    found = it->second->text;
    if (slot) *slot = it->second->slot;
  }
  *text = *found;  // copied outside the lock
  return true;
}

void LocalCopy::Invalidate(std::string_view key) {
  std::lock_guard lock(mu_);
  // Moves on even when key isn't held, since a read of it may be in flight.
  ++generation_;
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
}

void LocalCopy::Flush() {
  std::lock_guard lock(mu_);
  ClearLocked();
}

size_t LocalCopy::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t LocalCopy::Count() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

void LocalCopy::EraseLocked(Lru::iterator it) {
  bytes_ -= Cost(it->key, *it->text);
  // Must precede the list erase, which frees the string that the index key views.
  index_.erase(it->key);
  lru_.erase(it);
}

void LocalCopy::ClearLocked() {
  ++generation_;
  index_.clear();
  lru_.clear();
  bytes_ = 0;
}

}  // namespace cache
