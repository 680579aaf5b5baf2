// When a cached route may be answered on the socket thread that read it,
// from the value read ahead: only when nothing in its handler can block or
// take long. That excludes a caller still to be checked with the
// authentication service (one accepted ahead is settled), a value that does not decode (the handler
// would then query MySQL), a large value and a long series for the gap filler; such requests go to
// the handler pool.
#pragma once

#include <cstdint>

#include "utils/cache/prefetched.h"

namespace orvane::biz {

// Longest daily series and largest value answered on a socket thread.
inline constexpr int64_t kQuickDates = 92;
inline constexpr size_t kQuickValueBytes = 64 * 1024;

using ValueDecodes = bool (*)(const std::string& text);

// caller_settled: no token check, or one made ahead that accepted;
// dates: the rows the gap filler makes (0 for a route without one);
// decodes: the check of the route's query (models/cached_value.h).
bool QuickAnswer(bool caller_settled, const cache::Prefetched& value, int64_t dates,
                 ValueDecodes decodes);

}  // namespace orvane::biz
