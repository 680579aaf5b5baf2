// The service manager protocol as the process speaks it: datagrams to
// NOTIFY_SOCKET (path and abstract names), the watchdog interval, and the
// passed sockets, each only for the process they name.
#include "utils/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace utils {
namespace {

// A datagram socket bound to name ('@' first: abstract) to read Notify's.
int BindDatagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Receive(int fd) {
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ServiceManagerTest, NotifyReachesPathAndAbstractSockets) {
  const std::string pid = std::to_string(::getpid());
  const std::string path = "/tmp/morla-notify-" + pid;
  ::unlink(path.c_str());
  for (const std::string& name : {path, "@morla-notify-" + pid}) {
    int fd = BindDatagram(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(Notify("READY=1\nSTATUS=hour 2026-12-17 10:00, 3 of 5")) << name;
    EXPECT_EQ(Receive(fd), "READY=1\nSTATUS=hour 2026-12-17 10:00, 3 of 5") << name;
    ::close(fd);
  }
  ::unlink(path.c_str());
  for (const char* bad : {"", "relative", "@"}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(Notify("READY=1")) << bad;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify("READY=1"));
}

TEST(ServiceManagerTest, WatchdogIntervalOnlyForThisProcess) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::string pid;  // empty: unset
    long long want;
  } cases[] = {{"20000000", "", 20000000},
               {"20000000", me, 20000000},
               {"20000000", "1", 0},
               {"0", "", 0},
               {"x", "", 0},
               {nullptr, "", 0}};
  for (const auto& c : cases) {
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    if (c.pid.empty())
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(WatchdogInterval().count(), c.want) << (c.usec ? c.usec : "unset") << " " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

TEST(ServiceManagerTest, ListenFdsTakesPassedSocketsOnceAndOnlyForThisProcess) {
  // Descriptors 3 and 4 exist in any test process (the harness and gtest
  // keep some open), so only the variables decide.
  int a = ::dup(0), b = ::dup(0);  // make sure 3 and 4 are open
  ::setenv("LISTEN_FDS", "2", 1);
  ::setenv("LISTEN_PID", "1", 1);
  EXPECT_TRUE(ListenFds().empty());               // another process's
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);  // and cleared all the same

  ::setenv("LISTEN_FDS", "2", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(ListenFds(), (std::vector<int>{3, 4}));
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_TRUE(ListenFds().empty());  // taken once
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace utils
