// Single-instance guard: an exclusive flock on the pid file, held for the
// whole run, with the process id written into the file (decimal, no line
// end). A pid file left by a dead process does not block: its lock died with
// it. Release deletes the file while still holding the lock.
#pragma once

#include <string>

#include "utils/error.h"

namespace statistics::common {

class PidLock {
 public:
  enum class Result { kAcquired, kHeld, kError };

  PidLock() = default;
  ~PidLock() { Release(); }
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;

  // kHeld when another process holds the lock; kError (with *err) when the
  // file cannot be opened, locked or written.
  Result Acquire(const std::string& path, utils::Error* err);
  bool Held() const { return fd_ >= 0; }
  // Deletes the pid file and drops the lock; nothing when not held.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace statistics::common
