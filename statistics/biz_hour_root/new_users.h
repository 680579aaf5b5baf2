// NewUsers: the hour's new users (user_id, user_name, product_code), kept
// packed until the hour's transaction stores them. A million new users an
// hour held as three strings each took some 100 bytes a user and, in one
// growing vector, twice that while it moved; here each field is its length
// and its bytes in chunks of 1 MiB, about the size of the text itself.
// Not thread-safe: a worker fills its own and hands its chunks over whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace statistics::biz_hour_root {

class NewUsers {
 public:
  void Add(std::string_view id, std::string_view name, std::string_view productCode) {
    const size_t need = 3 * sizeof(uint32_t) + id.size() + name.size() + productCode.size();
    if (chunks_.empty() || chunks_.back().size() + need > std::max(kChunkBytes, need)) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(kChunkBytes, need));
    }
    std::string& c = chunks_.back();
    for (std::string_view f : {id, name, productCode}) {
      const uint32_t n = static_cast<uint32_t>(f.size());
      c.append(reinterpret_cast<const char*>(&n), sizeof n);
      c.append(f);
    }
    ++count_;
  }
  // Takes other's users after its own; other is left empty.
  void Append(NewUsers&& other) {
    for (auto& c : other.chunks_) chunks_.push_back(std::move(c));
    count_ += other.count_;
    other.Clear();
  }
  // fn(id, name, productCode) for each user in the order added, until fn
  // gives false; false then.
  template <class Fn>
  bool ForEach(Fn fn) const {
    for (const std::string& c : chunks_) {
      for (size_t at = 0; at < c.size();) {
        std::string_view f[3];
        for (auto& v : f) {
          uint32_t n;
          std::memcpy(&n, c.data() + at, sizeof n);
          v = std::string_view(c.data() + at + sizeof n, n);
          at += sizeof n + n;
        }
        if (!fn(f[0], f[1], f[2])) return false;
      }
    }
    return true;
  }
  size_t size() const { return count_; }
  void Clear() {
    chunks_.clear();
    count_ = 0;
  }

 private:
  static constexpr size_t kChunkBytes = 1 << 20;
  std::vector<std::string> chunks_;
  size_t count_ = 0;
};

}  // namespace statistics::biz_hour_root
