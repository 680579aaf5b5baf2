// The server's limits over real sockets: the connection cap, the deadline
// for a request head and the limit on a body.
#include <gtest/gtest.h>

#include "orvane/controllers/biz/base.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

using namespace orvane_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class PlainController : public biz::BaseController {
 public:
  void Get() override { ServeAnswer(common::IndexRsp{}); }
};

const char kRequest[] = "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n";
const char kLastRequest[] = "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A client connection on a raw socket.
class RawConn {
 public:
  explicit RawConn(unsigned short port) : fd_(ConnectLoopback(port)), connected_(fd_ >= 0) {
    timeval tv{5, 0};  // a server that stops reading does not hang the test
    if (connected_) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads until the server closes, until what arrived ends with `until`
  // (when given), or until limit passes.
  std::string Read(milliseconds limit, const std::string& until = "") {
    std::string got;
    auto deadline = steady_clock::now() + limit;
    while (!closed_ && steady_clock::now() < deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(std::max<int64_t>(left.count() % 1000000, 1000))};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_ = true;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (!until.empty() && got.size() >= until.size() &&
          got.compare(got.size() - until.size(), until.size(), until) == 0) {
        break;
      }
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> StartServer(ServerOptions opts) {
    router_.Add<PlainController>("/plain");
    opts.addr = "127.0.0.1:0";
    auto s = std::make_unique<Server>(&router_, opts);
    utils::Error err = s->Start();
    EXPECT_TRUE(err.ok()) << err.Text();
    return s;
  }
  Router router_;
};

TEST_F(ServerLimitsTest, PastMaxConnsNewcomersAreClosedAndTheOthersServed) {
  ServerOptions opts;
  opts.max_conns = 3;
  auto server = StartServer(opts);
  const unsigned short port = server->Port();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(port));

  // Closed at once, not after the idle time-out (60 s).
  RawConn newcomer(port);
  ASSERT_TRUE(newcomer.connected());
  auto t0 = steady_clock::now();
  EXPECT_EQ(newcomer.Read(std::chrono::seconds(30)), "");
  EXPECT_TRUE(newcomer.closed());
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(20));

  for (auto& c : held) {
    c->Send(kLastRequest);
    std::string got = c->Read(std::chrono::seconds(20));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  }
  held.clear();
  // Their places are free again once the server has closed them.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Get(port, "/plain").status == 200; }));
}

// The idle time-out is far from the head's deadline, so that a busy machine
// does not blur the two.
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kWellBeforeIdle = std::chrono::seconds(30);

TEST_F(ServerLimitsTest, HeadDeadlineButIdleKeepAliveKeepsTheIdleTimeout) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(1);
  opts.idle_timeout = kIdle;
  auto server = StartServer(opts);
  const unsigned short port = server->Port();
  // Nothing, or half a head: closed after header_timeout, not idle_timeout.
  for (const std::string sent : {"", "GET /plain HTTP/1.1\r\nHo"}) {
    SCOPED_TRACE(sent);
    RawConn c(port);
    c.Send(sent);
    auto t0 = steady_clock::now();
    EXPECT_EQ(c.Read(kIdle + std::chrono::seconds(10)), "");
    EXPECT_TRUE(c.closed());
    auto waited = steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(800));
    EXPECT_LT(waited, kWellBeforeIdle);
  }
  // A head trickling in keeps the connection busy but not past the deadline:
  // it is closed while the bytes still come.
  {
    RawConn c(port);
    auto t0 = steady_clock::now();
    while (!c.closed() && steady_clock::now() - t0 < kWellBeforeIdle) {
      c.Send("X");
      c.Read(milliseconds(250));
    }
    EXPECT_TRUE(c.closed());
  }
  // Idle between two requests for longer than header_timeout: still served.
  RawConn c(port);
  c.Send(kRequest);
  EXPECT_EQ(c.Read(std::chrono::seconds(20), R"({"errno":0})").rfind("HTTP/1.1 200 OK", 0), 0u);
  std::this_thread::sleep_for(milliseconds(1800));
  EXPECT_FALSE(c.closed());
  c.Send(kLastRequest);
  EXPECT_EQ(c.Read(std::chrono::seconds(20)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Every route is a GET: a body over 8 KiB is refused, by its Content-Length
// before a byte of it is read, and a body within the limit must arrive
// within header_timeout, not the idle time-out.
TEST_F(ServerLimitsTest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(1);
  opts.idle_timeout = kIdle;
  auto server = StartServer(opts);
  const std::string k413 =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 17\r\n\r\nPayload Too Large";
  const std::string head = "GET /plain HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer_start;  // "": none, the connection is closed
  } cases[] = {
      {"length over the limit, no body sent", head + "Content-Length: 8193\r\n\r\n", k413},
      {"1 MiB announced", head + "Content-Length: 1048576\r\n\r\n", k413},
      {"chunked past the limit", chunked + "2001\r\n" + std::string(8193, 'b') + "\r\n0\r\n\r\n",
       k413},
      {"at the limit",
       head + "Content-Length: 8192\r\nConnection: close\r\n\r\n" + std::string(8192, 'b'),
       "HTTP/1.1 200 OK\r\n"},
      {"body cut short", head + "Content-Length: 10\r\n\r\nhalf!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.connected());
    const auto t0 = steady_clock::now();
    conn.Send(c.sent);
    const std::string got = conn.Read(kIdle + std::chrono::seconds(10));
    if (c.answer_start.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.substr(0, c.answer_start.size()), c.answer_start);
    }
    EXPECT_TRUE(conn.closed());
    // A refusal is at once; a body cut short waits header_timeout (1 s), not
    // the idle time-out.
    EXPECT_LT(steady_clock::now() - t0, kWellBeforeIdle);
  }
}

// What follows a head besides chunk data (size lines, extensions, trailer)
// is held to the head's limit however it arrives: several connections that
// each send one of them without end, 1 KiB at a time, are answered and
// closed before 1 MiB (without the limit they stay open for header_timeout,
// and the service keeps all they send).
TEST_F(ServerLimitsTest, EndlessChunkFramingIsRefusedWithinTheLimits) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(30);
  auto server = StartServer(opts);
  const std::string chunked =
      "GET /plain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;   // sent once
    std::string filler;  // then sent again and again
  } cases[] = {
      {"endless extension", chunked + "1;x=", std::string(1024, 'a')},
      {"endless trailer", chunked + "1\r\nb\r\n0\r\n", "X-Pad: " + std::string(1000, 'a') + "\r\n"},
      {"endless small chunks with extensions", chunked,
       "1;e=" + std::string(64, 'v') + "\r\nb\r\n"},
      {"a chunk-size line of zeros", chunked, std::string(1024, '0')},
  };
  constexpr size_t kMiB = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three at once, fed in turn, as a slow endless stream each.
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<RawConn>(server->Port()));
    std::vector<size_t> sent(conns.size(), 0);
    std::vector<std::string> got(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      ASSERT_TRUE(conns[i]->connected());
      conns[i]->Send(c.start);
      sent[i] = c.start.size();
    }
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    bool open = true;
    while (open && steady_clock::now() < deadline) {
      open = false;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i]->closed() || sent[i] >= kMiB) continue;
        open = true;
        conns[i]->Send(c.filler);
        sent[i] += c.filler.size();
        got[i] += conns[i]->Read(milliseconds(1));
      }
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      got[i] += conns[i]->Read(std::chrono::seconds(5));
      EXPECT_TRUE(conns[i]->closed());
      EXPECT_LT(sent[i], kMiB);
      // The answer may be lost to the reset that closing with unread bytes
      // sends; when it arrives it is the refusal.
      if (!got[i].empty()) {
        EXPECT_EQ(got[i].rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
            << got[i];
      }
    }
  }
  // A chunked body within the limits, with an extension and a trailer, is
  // still served.
  RawConn ok(server->Port());
  ok.Send(
      "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4;name=value\r\nbody\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_EQ(ok.Read(std::chrono::seconds(5)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace orvane::web
