// The service's reports to a stand-in for the service manager (a datagram
// socket named by NOTIFY_SOCKET): status lines, and watchdog pings that stop
// once an event loop stalls.
#include "orvane/service/supervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/controllers/biz/base.h"

namespace orvane::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Receives what the process sends to NOTIFY_SOCKET, which it sets to an
// abstract name of its own; restores the environment at the end.
class FakeManager {
 public:
  FakeManager() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const std::string name = "@morla-notify-test-" + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~FakeManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
  }

  struct Message {
    milliseconds at;  // since the manager's creation
    std::string text;
  };
  // Everything received until limit has passed since the creation.
  std::vector<Message> Collect(milliseconds limit) {
    std::vector<Message> got;
    while (steady_clock::now() < start_ + limit) {
      timeval tv{0, 20000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.push_back({std::chrono::duration_cast<milliseconds>(steady_clock::now() - start_),
                     std::string(buf, static_cast<size_t>(n))});
    }
    return got;
  }

 private:
  int fd_;
  steady_clock::time_point start_ = steady_clock::now();
};

class PlainController : public biz::BaseController {
 public:
  void Get() override { ServeAnswer(common::IndexRsp{}); }
};

TEST(SupervisorTest, StatusLineNamesAddressLoadAndDependencies) {
  EXPECT_EQ(StatusLine(":8080", 3, 12.345, "ok", "unreachable"),
            "listening on :8080, 3 connections, 12.3 req/s, MariaDB ok, Redis unreachable");
}

// The pings go on while the loops turn and stop for good once the first loop
// stalls (test hook), while the status reports go on.
TEST(SupervisorTest, WatchdogPingsStopWhenAnEventLoopStalls) {
  FakeManager manager;
  ::setenv("WATCHDOG_USEC", "400000", 1);  // checks every 100 ms, limit 200 ms
  ::unsetenv("WATCHDOG_PID");
  web::Router router;
  router.Add<PlainController>("/plain");
  web::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.stall_loop_after = milliseconds(1000);
  web::Server server(&router, opts);
  ASSERT_TRUE(server.Start().ok());
  metrics::Registry registry;
  registry.SetRoutes(router.Paths());
  std::vector<FakeManager::Message> got;
  {
    Supervisor supervisor(&server, &registry, "127.0.0.1:" + std::to_string(server.Port()));
    got = manager.Collect(milliseconds(2500));
  }
  server.Stop(milliseconds(100));

  int early_pings = 0, late_pings = 0, statuses = 0;
  for (const auto& m : got) {
    if (m.text == "WATCHDOG=1") {
      // Stall at 1000 ms, noticed within the 200 ms limit plus a check.
      if (m.at < milliseconds(1000)) ++early_pings;
      if (m.at > milliseconds(1500)) ++late_pings;
    }
    if (m.text.rfind("STATUS=listening on 127.0.0.1:", 0) == 0) ++statuses;
  }
  EXPECT_GE(early_pings, 3);
  EXPECT_EQ(late_pings, 0);
  EXPECT_GE(statuses, 1);
}

// Without NOTIFY_SOCKET nothing is sent and no thread is needed.
TEST(SupervisorTest, WithoutNotifySocketNothingIsSent) {
  FakeManager manager;
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "400000", 1);
  web::Router router;
  router.Add<PlainController>("/plain");
  web::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  web::Server server(&router, opts);
  ASSERT_TRUE(server.Start().ok());
  metrics::Registry registry;
  registry.SetRoutes(router.Paths());
  std::vector<FakeManager::Message> got;
  {
    Supervisor supervisor(&server, &registry, "x");
    got = manager.Collect(milliseconds(300));
  }
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace orvane::service
