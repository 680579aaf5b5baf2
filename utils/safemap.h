// BeeMap: a map guarded by a read-write lock. Get takes the shared lock, Set
// the exclusive one, each for one access (SetEach one for many). Not
// copyable. The job's name maps hold every user of an hour and are read
// once per report row and written once per log row, so the map is a FlatMap.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "utils/flat_map.h"

namespace utils {

template <class K = std::string, class V = std::string>
class BeeMap {
 public:
  BeeMap() = default;
  BeeMap(const BeeMap&) = delete;
  BeeMap& operator=(const BeeMap&) = delete;

  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(mu_);
    const V* v = bm_.Find(key);
    if (!v) return std::nullopt;
    return *v;
  }
  bool Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    Put(key, value);
    return true;
  }
  // Set for entries 0 .. n-1 in order, all under one hold of the exclusive
  // lock; key(i) and value(i) give entry i. For writers that gather many
  // entries: no lock per entry.
  template <class KeyOf, class ValueOf>
  void SetEach(size_t n, KeyOf key, ValueOf value) {
    std::unique_lock lock(mu_);
    bm_.EmplaceEach(n, key, [&](size_t i, V& v, bool added) {
      if (added || v != value(i)) v = value(i);
    });
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return bm_.size();
  }

 private:
  // Under the exclusive lock: key holds value afterwards (an equal value is
  // not copied again).
  void Put(const K& key, const V& value) {
    auto [v, added] = bm_.TryEmplace(key, value);
    if (!added && *v != value) *v = value;
  }

  mutable std::shared_mutex mu_;
  FlatMap<K, V> bm_;
};

}  // namespace utils
