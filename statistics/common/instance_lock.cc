/*
 * Folds the outcomes of two locks into one result and words the refusal from it. When the lease is
 * refused or fails, the pid lock is given back.
 */
#include "statistics/common/instance_lock.h"

namespace statistics::common {

InstanceLock::Result InstanceLock::Acquire(const std::string& pidFile, const LeaseSettings& lease,
                                           utils::Error* err) {
  Release();
  switch (pid_.Acquire(pidFile, err)) {
    case PidLock::Result::kHeld:
      return Result::kHeldHere;
    case PidLock::Result::kError:
      return Result::kError;
    case PidLock::Result::kAcquired:
      break;
  }
  // Fills holder_, which a return of kHeldHere above leaves as it was.
  switch (lease_.Acquire(lease, &holder_, err, /*localHolderDead=*/true)) {
    case JobLease::Result::kAcquired:
      return Result::kAcquired;
    case JobLease::Result::kHeld:
      pid_.Release();
      return Result::kHeldElsewhere;
    case JobLease::Result::kError:
      break;
  }
  pid_.Release();
  return Result::kError;
}

void InstanceLock::Release() {
  // Joins the renewing thread and frees the row while the pid file still keeps out another start
  // on this host.
  lease_.Release();
  pid_.Release();
}

std::string RefusalLine(InstanceLock::Result result, const LeaseHolder& holder) {
  switch (result) {
    case InstanceLock::Result::kHeldHere:
      return "morla statistics 不能重复启动，程序退出。";
    case InstanceLock::Result::kHeldElsewhere:
      return "morla statistics 已在其他实例运行，程序退出。locked_by:" + holder.lockedBy +
             " lock_until:" + holder.lockUntil;
    default:
      return "";
  }
}

}  // namespace statistics::common
