// AnswerSlot: the answer one route last made from one kept value. Each value
// the local copy keeps (local_copy.h) carries a slot. A route whose answer
// depends on the value's text alone keeps its encoded answer there, and a
// later request that finds the same kept value sends those bytes without
// decoding and encoding again. The slot lives and dies with its value: a
// changed, expired or dropped value never meets an answer made from another.
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace cache {

class AnswerSlot {
 public:
  // Longest answer kept: the value's size plus this. The local copy counts
  // that much for every entry, so its bound holds with the slots filled.
  static constexpr size_t kSlack = 256;

  explicit AnswerSlot(size_t value_size) : limit_(value_size + kSlack) {}

  // The answer made by route, or null.
  std::shared_ptr<const std::string> Get(const void* route) const {
    std::lock_guard lock(mu_);
    return route == route_ ? answer_ : nullptr;
  }
  // Keeps route's answer, replacing another route's; one over the limit is
  // not kept.
  void Set(const void* route, const std::string& answer) {
    if (answer.size() > limit_) return;
    auto kept = std::make_shared<const std::string>(answer);
    std::lock_guard lock(mu_);
    route_ = route;
    answer_ = std::move(kept);
  }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  const void* route_ = nullptr;
  std::shared_ptr<const std::string> answer_;
};

}  // namespace cache
