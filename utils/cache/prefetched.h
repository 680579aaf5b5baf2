// A value read from Redis ahead of the code that needs it: the service reads
// the first cache key of a request while no thread waits on Redis, and the
// handler's read of that key takes this outcome instead of asking again.
#pragma once

#include <memory>
#include <string>

#include "utils/cache/answer_slot.h"

namespace cache {

struct Prefetched {
  std::string key;
  bool found = false;  // false: the key did not exist
  std::string text;    // the value when found
  // Redis was not asked because its breaker was open: a miss for the
  // handler, an error for the cache's counts.
  bool breaker_open = false;
  // The value's answer slot when it came from the local copy.
  std::shared_ptr<AnswerSlot> slot = nullptr;
};

}  // namespace cache
