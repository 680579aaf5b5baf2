// BeeMap: a map guarded by a read-write lock. Get takes the shared lock, Set
// the exclusive one, each for one access. Not copyable.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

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
  size_t Size() const {
    std::shared_lock lock(mu_);
    return bm_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> bm_;
};

}  // namespace utils
