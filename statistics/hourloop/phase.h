// One phase of an hour: six workers, one per ten-minute slice, each on its
// own thread. The driver waits on a condition variable until every worker has
// set its finished flag or one has set the error flag, and joins all worker
// threads before RunPhase returns, so no worker outlives the hour's state.
//
// Worker contract: merge the results (under the driver's locks), then call
// SetFinished(index); on failure call SetError() and never SetFinished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "utils/cache/redis.h"

namespace statistics::hourloop {

using Worker =
    std::function<void(const std::string& sliceStart, const std::string& sliceEnd, int index)>;

class PhaseState {
 public:
  // mtx guards hasFinished; the driver uses the same mutex for its
  // accumulator.
  explicit PhaseState(std::mutex* mtx) : mtx_(mtx) {}
  PhaseState(const PhaseState&) = delete;
  PhaseState& operator=(const PhaseState&) = delete;

  const std::string& title() const { return title_; }
  std::atomic<int64_t>& rowCnt() { return rowCnt_; }
  bool hasError() const { return hasError_.load(); }

  void SetFinished(int index);
  void SetError();

  // Runs worker on the six slices of the hour from workDtStart; logs
  // title + "开始。dt:" + workDt first. True when all six finished.
  bool Run(const std::string& title, const std::string& workDt, const std::string& workDtStart,
           const Worker& worker);

 private:
  std::mutex* mtx_;
  std::condition_variable cv_;
  std::string title_;
  std::map<int, bool> hasFinished_;  // under *mtx_
  std::atomic<bool> hasError_{false};
  bool checkFinish_ = true;
  std::atomic<int64_t> rowCnt_{0};
};

// Logs title + "正在处理：" + count + " dt:" + workDt + " threadId:" + index
// when count is a multiple of 2000.
// A pooled Redis connection switched to the database index; on a failed
// "select" logs it (utils::LogFailure), sets the phase's error flag and gives
// nothing.
std::optional<cache::Conn> SelectCacheConn(PhaseState* phase, int64_t index);

void LogProgress(const std::string& title, int64_t count, const std::string& workDt, int index);

}  // namespace statistics::hourloop
