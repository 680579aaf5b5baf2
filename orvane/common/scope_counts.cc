#include "orvane/common/scope_counts.h"

#include <atomic>

namespace orvane::common {
namespace {

// Indexed by ScopeRefusal; process-wide like the scope they count.
std::atomic<uint64_t> counts[2];

}  // namespace

void CountScopeRefusal(ScopeRefusal reason) {
  counts[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
}

ScopeRefusalCounts CountsOfScopeRefusals() {
  ScopeRefusalCounts c;
  c.wrong_company = counts[0].load(std::memory_order_relaxed);
  c.unknown_owner = counts[1].load(std::memory_order_relaxed);
  return c;
}

}  // namespace orvane::common
