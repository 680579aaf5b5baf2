// The service's request metrics: per route, the answers by HTTP status and a
// histogram of answer times, and the gauge of open connections.
//
// The tables are sized once, before serving (SetRoutes), for the router's
// routes plus "other" (paths that matched none); counting is then a few
// relaxed atomic additions, with no lock and no allocation. A reader (the
// /metrics answer) may see a request in one table before another; every
// figure only grows, the gauge aside.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::metrics {

// Upper bounds of the answer-time buckets, in seconds, then in nanoseconds.
inline constexpr std::array<const char*, 14> kBucketLabels = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",  "0.5",    "1",     "2.5",  "5",     "10"};
inline constexpr std::array<int64_t, 14> kBucketNanos = {
    500'000,       1'000'000,     2'500'000,     5'000'000,     10'000'000,
    25'000'000,    50'000'000,    100'000'000,   250'000'000,   500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// HTTP statuses counted: 100 to 599.
inline constexpr unsigned kFirstStatus = 100;
inline constexpr size_t kStatuses = 500;

struct RouteStats {
  std::array<std::atomic<uint64_t>, kStatuses> by_status{};  // [status - kFirstStatus]
  // Answers per bucket, not cumulative; the last one past 10 s.
  std::array<std::atomic<uint64_t>, kBucketNanos.size() + 1> buckets{};
  std::atomic<uint64_t> sum_nanos{0};
};

// Index of the bucket of an answer time.
size_t BucketOf(std::chrono::nanoseconds elapsed);

class Registry {
 public:
  // Route i of the router is paths[i]; route -1 (or any index past them) is
  // "other". Called once, before the server starts.
  void SetRoutes(std::vector<std::string> paths);

  void CountRequest(int route, unsigned status, std::chrono::nanoseconds elapsed);
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }

  // The route labels: the paths, then "other"; Stats(i) for each.
  const std::vector<std::string>& Labels() const { return labels_; }
  const RouteStats& Stats(size_t i) const { return stats_[i]; }
  int64_t Connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::string> labels_ = {"other"};
  std::unique_ptr<RouteStats[]> stats_ = std::make_unique<RouteStats[]>(1);
  std::atomic<int64_t> connections_{0};
};

}  // namespace orvane::metrics
