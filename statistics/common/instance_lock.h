// The job's single-instance lock: the pid-file lock (one run per host), then
// the lease in the report database (one run across hosts), held together for
// the whole run and released in the reverse order. Every mode that writes
// reports takes it through Acquire. Holding the pid file proves that no run
// of this profile lives on this host, so a live lease naming this host and a
// process that is gone is taken at once instead of waiting for its expiry.
#pragma once

#include <string>

#include "statistics/common/lease.h"
#include "statistics/common/pid_lock.h"
#include "utils/error.h"

namespace statistics::common {

class InstanceLock {
 public:
  // kHeldHere: the pid file is locked by a run on this host; kHeldElsewhere:
  // a live lease belongs to another run (see holder()).
  enum class Result { kAcquired, kHeldHere, kHeldElsewhere, kError };

  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // On anything but kAcquired nothing stays held.
  Result Acquire(const std::string& pidFile, const LeaseSettings& lease, utils::Error* err);
  const LeaseHolder& holder() const { return holder_; }
  JobLease& lease() { return lease_; }
  // The lease first, then the pid file; nothing for what is not held.
  void Release();

 private:
  PidLock pid_;
  JobLease lease_;
  LeaseHolder holder_;
};

// The line a start refused for result logs at info level; empty for
// kAcquired and kError.
std::string RefusalLine(InstanceLock::Result result, const LeaseHolder& holder);

}  // namespace statistics::common
