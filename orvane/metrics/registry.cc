/*
 * Counts each request into its route's row of atomics, by status, by time bucket and in a running
 * sum of nanoseconds.
 */
#include "orvane/metrics/registry.h"

namespace orvane::metrics {

// Bounds are inclusive: 500,000 ns gives 0, 500,001 gives 1, and anything past 10 s gives 14, the
// extra last bucket.
size_t BucketOf(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  size_t i = 0;
  while (i < kBucketNanos.size() && ns > kBucketNanos[i]) ++i;
  return i;
}

void Registry::SetRoutes(std::vector<std::string> paths) {
  paths.emplace_back("other");
  stats_ = std::make_unique<RouteStats[]>(paths.size());
  labels_ = std::move(paths);
}

void Registry::CountRequest(int route, unsigned status, std::chrono::nanoseconds elapsed) {
  const size_t other = labels_.size() - 1;
  // With three paths "other" is index 3, so routes -1, 3 and 7 all land there.
  const size_t i =
      route < 0 || static_cast<size_t>(route) >= other ? other : static_cast<size_t>(route);
  RouteStats& s = stats_[i];
  if (status >= kFirstStatus && status - kFirstStatus < kStatuses) {
    s.by_status[status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
  }
  s.buckets[BucketOf(elapsed)].fetch_add(1, std::memory_order_relaxed);
  const int64_t ns = elapsed.count();
  s.sum_nanos.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
}

}  // namespace orvane::metrics
