// LocalCopy: cached values kept in the process, exact as long as Redis tells
// the process of every change (tracking, see tracking.h).
//
// A session is one life of the invalidation connection. While none is open
// the copy is empty and bypassed: Lookup finds nothing and Store keeps
// nothing. A read that may fill the copy takes a Ticket (the session and the
// generation) before its command is sent; Store keeps the value only when
// the session is still the same and no invalidation or flush came since
// (every one moves the generation on), so a value read before an
// invalidation is never kept after it. The connection that read the value
// must have been tracked for that session; the caller checks that.
//
// Values carry a deadline (their Redis expiry as seen from here, never
// later): an expired value is never found. Each value has an answer slot
// (answer_slot.h). Memory is bounded by max_bytes (keys, values, room for
// their slots' answers and a fixed cost per entry); the least recently used
// entries go first. A max_bytes of 0 keeps nothing. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/cache/answer_slot.h"

namespace cache {

class LocalCopy {
 public:
  using Clock = std::chrono::steady_clock;
  // Counted for each entry beside its key and value.
  static constexpr size_t kEntryCost = 96;
  // What an entry counts: key, value, the longest answer its slot keeps, and
  // the fixed cost.
  static size_t Cost(std::string_view key, std::string_view text) {
    return key.size() + 2 * text.size() + AnswerSlot::kSlack + kEntryCost;
  }

  struct Ticket {
    uint64_t session = 0;  // 0: no session, nothing will be kept
    uint64_t generation = 0;
    int64_t client_id = 0;  // of the session's invalidation connection
  };

  explicit LocalCopy(size_t max_bytes);
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;

  // Opens a new session for the invalidation connection with that Redis
  // client id and connection name (empties the copy); returns the session
  // number (never 0).
  uint64_t Open(int64_t client_id, std::string tracker_name = {});
  // Ends the session: empties the copy and bypasses it until the next Open.
  void Close();
  // The current session, generation and the client id to redirect
  // invalidations to (session 0 when none is open).
  Ticket Begin() const;
  // The name of that session's invalidation connection, for a reader to
  // check that its redirect reaches it; empty when the session is not the
  // current one or was opened without a name.
  std::string TrackerName(uint64_t session) const;
  // Keeps text under key until deadline, when ticket is still current.
  void Store(const std::string& key, std::string text, Clock::time_point deadline,
             const Ticket& ticket);
  // The value of key when kept and not expired, and its answer slot when
  // slot is not null.
  bool Lookup(const std::string& key, std::string* text,
              std::shared_ptr<AnswerSlot>* slot = nullptr);
  // Drops key (Redis says it changed, was deleted or expired).
  void Invalidate(std::string_view key);
  // Drops everything (Redis says a database was flushed, or a connection
  // that read values for the copy was lost); the session stays.
  void Flush();

  size_t Bytes() const;
  size_t Count() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> text;
    Clock::time_point deadline;
    std::shared_ptr<AnswerSlot> slot;
  };
  using Lru = std::list<Entry>;  // most recently used first

  void EraseLocked(Lru::iterator it);
  void ClearLocked();

  const size_t max_bytes_;
  mutable std::mutex mu_;
  uint64_t session_ = 0;
  uint64_t last_session_ = 0;
  int64_t client_id_ = 0;
  std::string tracker_name_;
  uint64_t generation_ = 0;
  size_t bytes_ = 0;
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> index_;  // views of Entry::key
};

}  // namespace cache
