/*
 * Opens the pid file read-only and tries a shared, non-blocking flock on it, so the answer comes
 * from the kernel's lock state and the pid stored inside serves only as text for the status line.
 */
#include "statistics/jobops/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace statistics::jobops {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string readPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace

LockHolder InstanceLock(const std::string& pidFile) {
  Fd f{::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return {false, "free (no pid file " + pidFile + ")"};
    return {false, "unknown: " + pidFile + ": " + std::strerror(errno)};
  }
  // The lock belongs to the open descriptor, so Fd's close on return also releases it.
  if (::flock(f.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {true, "held by pid " + readPid(f.fd) + " (" + pidFile + ")"};
    return {false, "unknown: " + pidFile + ": " + std::strerror(errno)};
  }
  return {false, "free (" + pidFile + " left by a process that ended)"};
}

}  // namespace statistics::jobops
