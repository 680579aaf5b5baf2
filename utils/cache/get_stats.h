// Counts of this process's cache reads (DoGet) by outcome, for its metrics.
// A hit is a value that decoded; a miss, a key that did not exist; an error,
// a read that could not tell (Redis unreachable or skipped while the breaker
// is open, an error reply, a value that does not decode). Counting is one
// relaxed atomic addition; the counts only grow, for the process's lifetime.
#pragma once

#include <cstdint>

namespace cache {

enum class GetResult { kHit, kMiss, kError };

struct GetCounts {
  uint64_t hit = 0;
  uint64_t miss = 0;
  uint64_t error = 0;
};

void CountGet(GetResult result);
GetCounts CountsOfGets();

}  // namespace cache
