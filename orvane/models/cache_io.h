// The queries' reads and writes of the Redis cache, where a cache failure is
// reported: once, at critical level with the query's place (utils::LogFailure).
// A failure is never an answer: a read that fails is a miss, and a write
// that fails leaves the answer as it is.
#pragma once

#include <source_location>
#include <string>

#include "utils/cache/redis.h"
#include "utils/error.h"

namespace orvane::models {

// cache::DoGet; a value read ahead for the request stands in for the GET
// (cache::AheadScope).
template <class T>
bool ReadCached(const std::string& key, T* dest,
                std::source_location loc = std::source_location::current()) {
  utils::Error err;
  const bool hit = cache::DoGet(key, dest, &err);
  utils::LogFailure(err, loc);
  return hit;
}

// cache::DoSetText.
inline void WriteCachedText(const std::string& key, const std::string& text, int64_t lifetime,
                            std::source_location loc = std::source_location::current()) {
  utils::Error err;
  cache::DoSetText(key, text, lifetime, &err);
  utils::LogFailure(err, loc);
}

// cache::DoSet.
template <class T>
void WriteCached(const std::string& key, const T& value, int64_t lifetime,
                 std::source_location loc = std::source_location::current()) {
  WriteCachedText(key, cache::EncodeForCache(value), lifetime, loc);
}

}  // namespace orvane::models
