// A value read from Redis ahead of the code that needs it: the service reads
// the first cache key of a request while no thread waits on Redis, and the
// handler's read of that key takes this outcome instead of asking again.
//
// AheadScope hands the value to the cache reads (redis.h, ReadText and DoGet)
// made on the calling thread while the scope lives; a read of the same key
// takes it, a read of another key goes to Redis. The value is held per
// thread, which is sound because a handler runs from start to end on the one
// thread that opened its scope (a socket thread or a handler-pool thread),
// never yields to another request in between, and the scope puts back what
// was there before when it ends, exceptions included.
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

// Lives on the stack of the code that runs one request; value may be null
// (nothing read ahead). Not copyable.
class AheadScope {
 public:
  explicit AheadScope(const Prefetched* value);
  ~AheadScope();
  AheadScope(const AheadScope&) = delete;
  AheadScope& operator=(const AheadScope&) = delete;

  // The value of the innermost scope on this thread, null when none.
  static const Prefetched* Current();

 private:
  const Prefetched* outer_;
};

}  // namespace cache
