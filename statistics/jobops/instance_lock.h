// Whether a running instance of the job holds the single-instance lock, as
// -status reports it for this host: the pid-file lock. The lease across hosts
// is read from the report database beside it (common::ReadLeaseHolder).
#pragma once

#include <string>

namespace statistics::jobops {

struct LockHolder {
  bool held = false;
  std::string what;  // for the status line: who holds it, or why it is free
};

// Probes the pid file's flock with a shared, non-blocking lock that is let go
// at once; a start that tries its exclusive lock in those few microseconds is
// refused as if an instance ran. A file left by a dead process is not held.
LockHolder InstanceLock(const std::string& pidFile);

}  // namespace statistics::jobops
