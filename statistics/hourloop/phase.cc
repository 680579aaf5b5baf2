/*
 * Runs one worker function over six slices of an hour, a thread for each, and waits for the
 * outcome. The threads and the waiting caller share a map of finished flags, guarded by the
 * caller's mutex, and an error flag; SetFinished and SetError change these and wake the caller.
 * Run resets them first, so one object can serve several phases in turn, but not at the same time.
 */
#include "statistics/hourloop/phase.h"

#include <exception>
#include <thread>
#include <vector>

#include "utils/dt.h"
#include "utils/error.h"
#include "utils/log.h"

namespace statistics::hourloop {

void PhaseState::SetFinished(int index) {
  {
    std::lock_guard lock(*mtx_);
    hasFinished_[index] = true;
  }
  cv_.notify_all();
}

void PhaseState::SetError() {
  {
    std::lock_guard lock(*mtx_);
    // Atomic, yet set under the mutex: otherwise the change could fall between the waiter's test
    // and its sleep, and the wake-up would be lost.
    hasError_ = true;
  }
  cv_.notify_all();
}

bool PhaseState::Run(const std::string& title, const std::string& workDt,
                     const std::string& workDtStart, const Worker& worker) {
  title_ = title;
  utils::LogInfo(title_ + "开始。dt:" + workDt);
  hasError_ = false;
  checkFinish_ = true;
  rowCnt_ = 0;
  {
    std::lock_guard lock(*mtx_);
    hasFinished_.clear();
  }

  std::vector<std::jthread> threads;  // joined on every way out
  threads.reserve(6);
  for (int i = 0; i < 6; ++i) {
    std::string start = utils::GetTimeStr(workDtStart, 60, 6, i);
    std::string end = utils::GetTimeStr(workDtStart, 60, 6, i + 1);
    {
      std::lock_guard lock(*mtx_);
      // Must precede the thread's start: set later, it could overwrite the worker's true and the
      // wait might never end.
      hasFinished_[i] = false;
    }
    threads.emplace_back([this, &worker, start = std::move(start), end = std::move(end), i] {
      try {
        worker(start, end, i);
      } catch (const std::exception& e) {  // workers guard themselves; last resort
        utils::LogError(e.what());
        SetError();
      } catch (...) {
        SetError();
      }
    });
  }

  bool failed = false;
  {
    std::unique_lock lock(*mtx_);
    cv_.wait(lock, [&] {
      checkFinish_ = true;
      for (const auto& [index, done] : hasFinished_) {
        if (!done) {
          checkFinish_ = false;
          break;
        }
      }
      if (checkFinish_) return true;
      failed = hasError_.load();
      return failed;
    });
  }
  // The wait's lock is released by now; a late worker needs that mutex in SetFinished, so joining
  // under it would deadlock.
  threads.clear();  // join: late workers of a failed phase end before the state goes
  return !failed;
}

void LogProgress(const std::string& title, int64_t count, const std::string& workDt, int index) {
  // A count of 0 passes too.
  if (count % 2000 != 0) return;
  utils::LogInfo(title + "正在处理：" + std::to_string(count) + " dt:" + workDt +
                 " threadId:" + std::to_string(index));
}

std::optional<cache::Conn> SelectCacheConn(PhaseState* phase, int64_t index) {
  cache::Conn conn = cache::Get();
  utils::Error err;
  conn.Do({"select", std::to_string(index)}, &err);
  if (!err.ok()) {
    utils::LogFailure(err);
    phase->SetError();
    return std::nullopt;
  }
  return conn;
}

}  // namespace statistics::hourloop
