/*
 * Speaks the service manager's protocol through environment variables and a unix datagram socket.
 * Notify opens a socket for each message, so no connection is kept between calls. The watchdog and
 * socket hand-over settings are parsed strictly and honoured only when meant for this process; a
 * malformed value counts as absent. ListenFds consumes its variables, so it yields the descriptors
 * once and must be called before anything else clears them.
 */
#include "utils/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace utils {
namespace {

// The decimal value of an environment variable; false when unset or not a
// plain non-negative number.
bool EnvNumber(const char* name, unsigned long long* out) {
  const char* v = std::getenv(name);
  // strtoull would accept leading blanks and signs, even turning "-1" into a huge value, so the
  // first character must be a digit.
  if (v == nullptr || *v < '0' || *v > '9') return false;
  char* end = nullptr;
  // Overflow is reported only through errno, which strtoull does not reset on success.
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = n;
  return true;
}

bool ForThisProcess(const char* pid_var) {
  unsigned long long pid = 0;
  return EnvNumber(pid_var, &pid) && pid == static_cast<unsigned long long>(::getpid());
}

}  // namespace

bool Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@') || path[1] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminating NUL
  // The length covers just the bytes of the name: in the abstract namespace, trailing zeros would
  // count as part of it and address a different socket.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), addr_len);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

std::string MonotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 12 s and 345678900 ns give 12345678.
  const long long usec = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return "MONOTONIC_USEC=" + std::to_string(usec);
}

std::chrono::microseconds WatchdogInterval() {
  unsigned long long usec = 0;
  if (!EnvNumber("WATCHDOG_USEC", &usec) || usec == 0) return {};
  if (std::getenv("WATCHDOG_PID") != nullptr && !ForThisProcess("WATCHDOG_PID")) return {};
  return std::chrono::microseconds(usec);
}

std::vector<int> ListenFds() {
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  std::vector<int> fds;
  unsigned long long count = 0;
  // The bound is checked before count is narrowed to int. A count of 2 yields descriptors 3 and 4.
  if (ForThisProcess("LISTEN_PID") && EnvNumber("LISTEN_FDS", &count) && count < 1024) {
    for (int fd = kFirst; fd < kFirst + static_cast<int>(count); ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      // A number that is not an open descriptor is left out, so the result may be shorter than
      // count.
      if (flags < 0) continue;
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      fds.push_back(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

}  // namespace utils
