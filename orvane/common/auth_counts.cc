#include "orvane/common/auth_counts.h"

#include <atomic>

namespace orvane::common {
namespace {

// Indexed by AuthResult. Process-wide like the checks they count, which read
// only process-wide settings.
std::atomic<uint64_t> counts[3];

}  // namespace

void CountAuth(AuthResult result) {
  counts[static_cast<int>(result)].fetch_add(1, std::memory_order_relaxed);
}

AuthCounts CountsOfAuth() {
  AuthCounts c;
  c.ok = counts[0].load(std::memory_order_relaxed);
  c.refused = counts[1].load(std::memory_order_relaxed);
  c.error = counts[2].load(std::memory_order_relaxed);
  return c;
}

}  // namespace orvane::common
