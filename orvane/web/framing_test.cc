// Request framing over real sockets: each case is the bytes a client sends,
// the statuses it gets back, whether the server closed the connection, and
// which requests reached the router's filter.
#include "orvane/web/framing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "orvane/controllers/biz/base.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"

namespace orvane::web {
namespace {

using namespace orvane_test;

// Defines Get alone: the chunked POST in the cases below expects 405, yet must still be read to
// its end for the GET behind it to get 200.
class PlainController : public biz::BaseController {
 public:
  void Get() override { ServeAnswer(common::IndexRsp{}); }
};

// What came back on one connection: the answers' statuses in order, and
// whether the server closed it (rather than the read timing out).
struct Outcome {
  std::vector<int> statuses;
  bool closed = false;
  std::string raw;
};

// Sends the bytes on a fresh connection and collects all that comes back. If the connect fails,
// the Outcome stays empty with closed false, and the caller's expectations report it.
Outcome Exchange(unsigned short port, const std::string& bytes) {
  Outcome out;
  int fd = ConnectLoopback(port, std::chrono::seconds(3));
  if (fd >= 0) {
    out.raw = SendAndRead(fd, bytes, &out.closed);
    ::close(fd);
  }
  // In "HTTP/1.1 400" the status starts at offset 9 and ends at 11, so the search resumes 12
  // further on. The scan covers bodies as well: an answer whose body held "HTTP/1." would count
  // twice.
  for (size_t at = 0; (at = out.raw.find("HTTP/1.", at)) != std::string::npos; at += 12) {
    out.statuses.push_back(std::atoi(out.raw.substr(at + 9, 3).c_str()));
  }
  return out;
}

// Starts a server for each test and records what its filter sees, so that a test can compare the
// requests the server recognized with the answers the client got.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter runs while the test's thread is blocked reading the answer, so it is on another
    // thread and seen_ needs the lock. It notes the raw target and the path separately, which
    // shows how a target was split.
    router_.AddFilter("/*", [this](const Request& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.target + " " + r.path);
    });
    router_.Add<PlainController>("/plain");
    server_ = std::make_unique<Server>(&router_, [] {
      ServerOptions o;
      // Port 0 lets the system pick a free port; the tests ask Port() for it after the start.
      o.addr = "127.0.0.1:0";
      return o;
    }());
    // A fatal failure in SetUp keeps the test body from running against a server that is not
    // listening.
    ASSERT_TRUE(server_->Start().ok());
  }
  std::vector<std::string> TakeSeen() {
    std::lock_guard lock(mu_);
    // Empties the record as it is read, so each case compares only its own requests.
    return std::exchange(seen_, {});
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A refused case expects exactly one status and nothing seen by the filter; a second status or any
// entry means that bytes behind the refused head were taken as a request. A served case lists
// every request in the order sent.
TEST_F(FramingTest, RequestsAreFramedOneWayOrRefused) {
  // Sent after a refused head: a server that read on would answer it.
  const std::string next = "GET /plain?next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Ends without the blank line, so each case adds its own framing fields and closes the head
  // itself.
  const std::string post = "POST /plain HTTP/1.1\r\nHost: x\r\n";
  const std::vector<std::string> none;
  struct Case {
    // bytes must be a std::string: the NUL case passes its length, 42, explicitly, since a C
    // string would end at the zero byte.
    std::string name, bytes;
    std::vector<int> statuses;
    // Entries have the filter's form, "method target path". For the absolute form this is "GET
    // /plain?q=1 /plain", so the target must be rewritten before the filter runs.
    std::vector<std::string> seen;
  } cases[] = {
      {"body taken as the next request (smuggling)",
       "POST /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Content-Type: text/plain\r\n\r\n" +
           next,
       {400},
       none},
      {"chunked not last",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + next,
       {400},
       none},
      {"chunked twice",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + next,
       {400},
       none},
      {"empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\n" + next, {400}, none},
      {"coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next,
       {501},
       none},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /plain HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {400},
       none},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {400},
       none},
      {"Content-Length with a sign", post + "Content-Length: +5\r\n\r\nhello" + next, {400}, none},
      {"Content-Length negative", post + "Content-Length: -5\r\n\r\nhello" + next, {400}, none},
      {"Content-Length list", post + "Content-Length: 5, 5\r\n\r\nhello" + next, {400}, none},
      {"Content-Length twice, same",
       post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + next,
       {400},
       none},
      {"Content-Length twice, different",
       post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + next,
       {400},
       none},
      {"Content-Length overflows",
       post + "Content-Length: 99999999999999999999999\r\n\r\nhello" + next,
       {400},
       none},
      {"HTTP/1.1 without Host", "GET /plain HTTP/1.1\r\n\r\n" + next, {400}, none},
      {"two Host fields", "GET /plain HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next, {400}, none},
      {"blank before the colon", "GET /plain HTTP/1.1\r\nHost : x\r\n\r\n" + next, {400}, none},
      {"NUL in a value",
       std::string("GET /plain HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 42) + next,
       {400},
       none},
      {"CR in a value", "GET /plain HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n" + next, {400}, none},
      {"chunk size not hex",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + next,
       {400},
       none},
      {"chunk size overflows",
       post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff1\r\nhello\r\n0\r\n\r\n" + next,
       {400},
       none},
      // Served: every request read once, with its own body.
      {"chunked POST, then a GET",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n" +
           "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {405, 200},
       {"POST /plain /plain", "GET /plain /plain"}},
      {"HTTP/1.0 without Host", "GET /plain HTTP/1.0\r\n\r\n", {200}, {"GET /plain /plain"}},
      {"absolute form",
       "GET http://127.0.0.1:8080/plain?q=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Connection: close\r\n\r\n",
       {200},
       {"GET /plain?q=1 /plain"}},
      {"absolute form without a path",
       "GET HTTP://example.com?q=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n",
       {404},
       {"GET /?q=1 /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Exchange(server_->Port(), c.bytes);
    EXPECT_EQ(out.statuses, c.statuses) << out.raw;
    // Holds for served cases too, because their last request either asks for close or is HTTP/1.0
    // without keep-alive.
    EXPECT_TRUE(out.closed);
    // Reached even when a check above fails, as EXPECT goes on; otherwise this case's entries
    // would show up in the next one.
    EXPECT_EQ(TakeSeen(), c.seen);
  }
}

TEST(OriginFormTest, AbsoluteTargetsLoseSchemeAndAuthority) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"/a?b", "/a?b"},
      {"/r?u=http://h/x", "/r?u=http://h/x"},
      {"http://h:1/a/b?c=d", "/a/b?c=d"},
      {"https://h/", "/"},
      {"http://h", "/"},
      {"http://h?q", "/?q"},
      {"ftp://h/a", "ftp://h/a"},
      {"*", "*"},
  };
  // OriginForm returns a std::string, so this compares text and not pointers.
  for (const auto& c : cases) EXPECT_EQ(OriginForm(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::web
