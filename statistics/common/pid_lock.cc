/*
 * Holds a pid file through an flock whose lifetime is that of the open descriptor, so fd_ doubles
 * as the held state. Acquire locks, confirms that the path still names the locked file, and only
 * then writes the pid.
 */
#include "statistics/common/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/util.h"

namespace statistics::common {

namespace {
// Reads errno, so call it before close or anything else that may change it.
utils::Error sysError(const std::string& what, const std::string& path) {
  return utils::Error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

PidLock::Result PidLock::Acquire(const std::string& path, utils::Error* err) {
  // Any lock this object already holds is given up first, even if the new attempt then fails.
  Release();
  // A holder that exits deletes the file; a start that locked the deleted
  // file retries on the new one, so two starts never both hold "the" file.
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *err = sysError("open pid file", path);
      return Result::kError;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      bool held = errno == EWOULDBLOCK;
      if (!held) *err = sysError("lock pid file", path);
      ::close(fd);
      return held ? Result::kHeld : Result::kError;
    }
    struct stat byFd {
    }, byPath{};
    // Between open and flock the previous holder may have deleted the file, leaving this lock on
    // an inode that no path reaches.
    if (::fstat(fd, &byFd) != 0 || ::stat(path.c_str(), &byPath) != 0 ||
        byFd.st_ino != byPath.st_ino || byFd.st_dev != byPath.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(::getpid());
    // Without truncating, writing 1234 over a stale 999999 would leave 123499.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      *err = sysError("write pid file", path);
      ::close(fd);
      return Result::kError;
    }
    fd_ = fd;
    path_ = path;
    return Result::kAcquired;
  }
  *err = utils::Error("pid file " + path + " keeps changing");
  return Result::kError;
}

void PidLock::Release() {
  if (fd_ < 0) return;
  // Deleting after the close could remove a file that another start has just locked.
  if (utils::FileIsExist(path_)) utils::FileDel(path_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace statistics::common
