// Whether a running instance of the job holds the single-instance lock, as
// -status reports it. Today that is the pid-file lock; every other holder of
// the job's lock belongs in InstanceLock too, so that -status sees it.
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
