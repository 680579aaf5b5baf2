// FlatMap: a hash map for the job's accumulators and name maps, which take
// one or more lookups per log row and are never erased from.
//
// The entries live in a deque, in the order they were added (references to
// them stay valid as the map grows); an open-addressed table of 8-byte slots
// (32 bits of the hash, the entry's index) finds them. A lookup reads one or
// two adjacent slots and then the entry, where a node-based map reads its
// bucket, the node before and the node. Iteration is in the order of
// insertion. Not thread-safe; no erase.
//
// A map larger than the processor's caches pays a miss for the slot and one
// for the entry on nearly every lookup; EmplaceEach takes a batch of keys and
// fetches the slots and entries of later keys while it works on the current
// one, so that those misses overlap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace utils {

template <class K, class V, class Hash = std::hash<K>>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;

  FlatMap() = default;
  FlatMap(FlatMap&&) noexcept = default;
  FlatMap& operator=(FlatMap&&) noexcept = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;

  // The value of key, or null.
  V* Find(const K& key) {
    const size_t at = Lookup(key, Hash{}(key)).second;
    return at == kNone ? nullptr : &entries_[at].second;
  }
  const V* Find(const K& key) const { return const_cast<FlatMap*>(this)->Find(key); }

  // The value of key, added as V(args...) when the key is new; true when it
  // was added.
  template <class... Args>
  std::pair<V*, bool> TryEmplace(const K& key, Args&&... args) {
    return EmplaceHashed(key, Hash{}(key), std::forward<Args>(args)...);
  }
  V& operator[](const K& key) { return *TryEmplace(key).first; }

  // For i from 0 to n-1 in order: the value of key(i), added as V() when
  // new, given to fn(i, value, added). The same as TryEmplace on each key in
  // turn, with the slots and entries of later keys fetched ahead.
  template <class KeyOf, class Fn>
  void EmplaceEach(size_t n, KeyOf key, Fn fn) {
    constexpr size_t kAhead = 8;  // keys between fetching an entry and using it
    hashes_.resize(n);
    for (size_t i = 0; i < n; ++i) hashes_[i] = Hash{}(key(i));
    for (size_t i = 0; i < n && i < 2 * kAhead; ++i) FetchSlot(hashes_[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) FetchSlot(hashes_[i + 2 * kAhead]);
      if (i + kAhead < n) FetchEntry(hashes_[i + kAhead]);
      auto [v, added] = EmplaceHashed(key(i), hashes_[i]);
      fn(i, *v, added);
    }
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  template <class... Args>
  std::pair<V*, bool> EmplaceHashed(const K& key, size_t h, Args&&... args) {
    auto [slot, at] = Lookup(key, h);
    if (at != kNone) return {&entries_[at].second, false};
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      Grow();
      slot = Lookup(key, h).first;
    }
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[slot] = Tag(h) << 32 | entries_.size();  // the new entry's index + 1
    return {&entries_.back().second, true};
  }

  // Hints to the processor: the slot of hash h, and the entry that slot
  // holds (read from the slot, which FetchSlot brought in earlier).
  void FetchSlot(size_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  void FetchEntry(size_t h) const {
    if (slots_.empty()) return;
    const uint64_t s = slots_[h & (slots_.size() - 1)];
    if (s == 0) return;
    const char* e = reinterpret_cast<const char*>(&entries_[(s & 0xffffffffu) - 1]);
    __builtin_prefetch(e);  // the key, and a small value beside it
    __builtin_prefetch(e + std::min<size_t>(sizeof(value_type), 128) - 1);
  }

  static uint64_t Tag(size_t h) { return static_cast<uint64_t>(h) >> 32 ^ (h & 0xffffffffu); }

  // The slot where key is or would go, and its entry's index (kNone: absent).
  std::pair<size_t, size_t> Lookup(const K& key, size_t h) const {
    if (slots_.empty()) return {0, kNone};
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = Tag(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return {i, kNone};
      if (s >> 32 == tag) {
        const size_t at = static_cast<size_t>(s & 0xffffffffu) - 1;
        if (entries_[at].first == key) return {i, at};
      }
    }
  }

  // Doubles the table (at least 16 slots) and places every entry again.
  void Grow() {
    std::vector<uint64_t> slots(slots_.empty() ? 16 : 2 * slots_.size(), 0);
    const size_t mask = slots.size() - 1;
    for (size_t at = 0; at < entries_.size(); ++at) {
      const size_t h = Hash{}(entries_[at].first);
      size_t i = h & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = Tag(h) << 32 | (at + 1);
    }
    slots_ = std::move(slots);
  }

  std::deque<value_type> entries_;
  std::vector<uint64_t> slots_;  // 0: empty; else tag << 32 | (index + 1)
  std::vector<size_t> hashes_;   // the keys of EmplaceEach's batch, hashed
};

}  // namespace utils
