// BeeMap: a map guarded by a read-write lock. Get takes the shared lock, Set
// the exclusive one, each for one access (SetEach one for many). Not
// copyable. Nothing iterates the
// map, so it is hashed: the job's name maps hold every user of an hour and
// are written once per log row.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace utils {

template <class K = std::string, class V = std::string>
class BeeMap {
 public:
  BeeMap() = default;
  BeeMap(const BeeMap&) = delete;
  BeeMap& operator=(const BeeMap&) = delete;

  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = bm_.find(key);
    if (it == bm_.end()) return std::nullopt;
    return it->second;
  }
  bool Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    bm_.insert_or_assign(key, std::move(value));
    return true;
  }
  // Set, but when the key already holds an equal value only the shared lock
  // is taken: the map ends as after Set, and repeated writes of the same
  // value by many threads do not queue on the exclusive lock.
  void SetIfChanged(const K& key, const V& value) {
    {
      std::shared_lock lock(mu_);
      auto it = bm_.find(key);
      if (it != bm_.end() && it->second == value) return;
    }
    std::unique_lock lock(mu_);
    bm_.insert_or_assign(key, value);
  }
  // SetIfChanged for entries 0 .. n-1 in order, all under one hold of the
  // exclusive lock; key(i) and value(i) give entry i. For writers that
  // gather many entries: no lock per entry.
  template <class KeyOf, class ValueOf>
  void SetEach(size_t n, KeyOf key, ValueOf value) {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < n; ++i) {
      const V& v = value(i);
      auto [it, added] = bm_.try_emplace(key(i), v);
      if (!added && it->second != v) it->second = v;
    }
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return bm_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V> bm_;
};

}  // namespace utils
