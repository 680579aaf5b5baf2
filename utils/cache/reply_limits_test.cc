// Replies past the limits from a hostile stand-in for Redis: the command
// fails at once and the connection is dropped, without buffering the reply;
// replies within the limits still read.
#include "utils/cache/reply_limits.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "utils/cache/redis.h"

namespace {

// Answers the connection's first command (the pool's SELECT) with +OK, the
// second with `reply`, then sends `filler` again and again until the client
// closes; counts what it sent after +OK.
class HostileRedis {
 public:
  HostileRedis(std::string reply, std::string filler)
      : reply_(std::move(reply)), filler_(std::move(filler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileRedis() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  size_t sent() const { return sent_; }
  bool closed_by_client() const { return closed_; }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    if (::recv(c, buf, sizeof buf, 0) > 0 && Send(c, "+OK\r\n") &&
        ::recv(c, buf, sizeof buf, 0) > 0 && Send(c, reply_)) {
      sent_ = reply_.size();
      while (!filler_.empty() && sent_ < (1u << 30) && Send(c, filler_)) sent_ += filler_.size();
      closed_ = true;
    }
    ::close(c);
  }
  static bool Send(int c, const std::string& bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  std::string reply_, filler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> closed_{false};
};

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

TEST(ReplyLimitsTest, RepliesPastTheLimitsFailTheConnection) {
  const std::string x(64 * 1024, 'x');
  const size_t kSlack = 16u << 20;  // socket buffers, one read
  struct Case {
    const char* name;
    std::string reply, filler;
    bool ok;
  } cases[] = {
      {"a bulk string announced past the limit, then endless bytes", "$999999999999\r\n", x, false},
      {"a bulk string one byte past the limit",
       "$" + std::to_string(cache::kMaxReplyBulk + 1) + "\r\n", x, false},
      {"an array of too many elements", "*2000000\r\n", ":1\r\n", false},
      {"arrays nested too deep", Nested(cache::kMaxReplyDepth + 1), "", false},
      {"arrays nested to the limit", Nested(cache::kMaxReplyDepth), "", true},
      {"a bulk string of 1 MiB", "$1048576\r\n" + std::string(1 << 20, 'v') + "\r\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRedis server(c.reply, c.filler);
    cache::PoolOptions opts;
    opts.command_timeout = std::chrono::seconds(10);
    cache::Init("redis://127.0.0.1:" + std::to_string(server.port()), 1, 60, 0, opts);
    utils::Error err;
    {
      cache::Conn conn = cache::Get();
      ASSERT_TRUE(conn.DialError().ok()) << conn.DialError().Text();
      cache::Reply reply = conn.Do({"GET", "k"}, &err);
      EXPECT_EQ(static_cast<bool>(reply), c.ok) << err.Text();
      EXPECT_EQ(conn.Unreachable(), !c.ok);
    }
    cache::Close();
    if (!c.ok && !c.filler.empty()) {
      // The stand-in finds its connection closed well before a gigabyte.
      for (int i = 0; i < 500 && !server.closed_by_client(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(server.closed_by_client());
      EXPECT_LT(server.sent(), cache::kMaxReplyBulk + kSlack);
    }
  }
}

}  // namespace
