#include "utils/cache/get_stats.h"

#include <atomic>

namespace cache {
namespace {

// Indexed by GetResult. Process-wide like the pool whose reads they count.
std::atomic<uint64_t> counts[3];

}  // namespace

void CountGet(GetResult result) {
  counts[static_cast<int>(result)].fetch_add(1, std::memory_order_relaxed);
}

GetCounts CountsOfGets() {
  GetCounts c;
  c.hit = counts[0].load(std::memory_order_relaxed);
  c.miss = counts[1].load(std::memory_order_relaxed);
  c.error = counts[2].load(std::memory_order_relaxed);
  return c;
}

}  // namespace cache
