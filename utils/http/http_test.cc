/*
 * Tests the HTTP client over real sockets. A small server on its own thread listens on the
 * loopback address, keeps the raw bytes of each request and answers from a table of paths. The
 * fixture starts a new server for each test, so request counts begin at zero. Its tests call
 * CallAPI or CallAPI2, then compare the bytes received, the value and error returned, or the log
 * lines captured. A request is stored before its answer is written, so it can be read back once
 * the call returns.
 */
#include "utils/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "utils/testing/testing.h"

namespace http {
namespace {

using testing_util::LogCapture;
using utils::LogLevel;

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each request with the
// canned response of its path (404 otherwise) and keeps every raw request.
class TinyServer {
 public:
  // The thread starts last because Serve uses the listening socket, the routes, the mutex and the
  // request list, which must all be ready by then.
  explicit TinyServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back for
    // Url; parallel runs do not compete for a fixed port.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept fail, which ends Serve; the join then keeps the members
  // alive until the thread has stopped using them.
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Content-Length is computed from body. The server closes after one answer and says so with
  // "Connection: close", so the client does not try to reuse the socket. Each line in extra must
  // bring its own CRLF, as "Location: /ret1\r\n" does; the blank line follows it.
  static std::string Answer(const std::string& status_line, const std::string& body,
                            const std::string& extra = "") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = ReadRequest(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // For "GET /ret1 HTTP/1.1" sp1 is 3 and sp2 is 9, so the path is the 5 characters from index
      // 4. A connection closed before sending anything has no space and gets the empty path.
      size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      std::string rsp = it != routes_.end() ? it->second : Answer("404 Not Found", "");
      for (size_t off = 0; off < rsp.size();) {
        ssize_t n = write(c, rsp.data() + off, rsp.size() - off);
        if (n <= 0) break;
        off += n;
      }
      close(c);
    }
  }

  // Reads up to the blank line, then as many body bytes as Content-Length asks for. It must stop
  // there: the client keeps the connection open for the answer, so reading on would block.
  static std::string ReadRequest(int c) {
    std::string req;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return req;
      req.append(buf, n);
      head_end = req.find("\r\n\r\n");
    }
    size_t want = 0;
    // A match beyond head_end would lie in the body and is ignored; without the header, want stays
    // 0. stoul stops at the CR after the digits.
    size_t at = req.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) want = std::stoul(req.substr(at + 16));
    while (req.size() < head_end + 4 + want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, n);
    }
    return req;
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the server thread appends to while the test thread copies it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

class Http : public ::testing::Test {
 protected:
  TinyServer server_{{
      {"/empty200", TinyServer::Answer("200 OK", "")},
      {"/ret1", TinyServer::Answer("200 OK", R"({"ret":1,"msg":"ok"})")},
      {"/err500", TinyServer::Answer("500 Internal Server Error", R"({"ret":0})")},
      {"/expired", TinyServer::Answer("401 Token Expired", "")},
      {"/notjson", TinyServer::Answer("200 OK", "<html>hi</html>")},
      {"/notjson500", TinyServer::Answer("502 Bad Gateway", "upstream down")},
      {"/moved", TinyServer::Answer("302 Found", "", "Location: /ret1\r\n")},
      {"/nms/api/v1/heart_beat", TinyServer::Answer("200 OK", R"({"ret":1})")},
  }};

  // The head of the only request the server received, and its body.
  std::pair<std::string, std::string> OnlyRequest() const {
    auto reqs = server_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return {};
    // The head keeps the CRLF of its last header line, so that one too can be searched for as
    // "\r\nName: value\r\n".
    size_t end = reqs[0].find("\r\n\r\n");
    return {reqs[0].substr(0, end + 2), reqs[0].substr(end + 4)};
  }
};

// Letters are raised at the start and after each "-", and lowered elsewhere; "_" starts no new
// word, so "x_y-z9" gives "X_y-Z9". A name with a space is no token and comes back unchanged.
TEST(CanonicalHeaderKey, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"x-us-token", "X-Us-Token"},
      {"TIME-ZONE", "Time-Zone"},
      {"accept-language", "Accept-Language"},
      {"a", "A"},
      {"x_y-z9", "X_y-Z9"},
      {"-x", "-X"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(IsTraceExempt, FragmentsAnywhere) {
  EXPECT_TRUE(IsTraceExempt("http://h/manager_private/api/v1/events?x=1"));
  EXPECT_TRUE(IsTraceExempt("http://h/a/manager_private/api/v1/monitor/keepalive"));
  EXPECT_TRUE(IsTraceExempt("https://h/nms/api/v1/heart_beat"));
  EXPECT_TRUE(IsTraceExempt("http://h/transfer_private/api/v1/events"));
  EXPECT_FALSE(IsTraceExempt("http://h/nms/api/v1/heart"));
  EXPECT_FALSE(IsTraceExempt("http://h/auth"));
}

// Each case must fail before anything is sent. A bad name is quoted as given, while a bad value is
// reported under the canonical name: "x-a" appears as "X-A".
TEST_F(Http, MalformedRequestsSendNothing) {
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    const char* error;
  } cases[] = {
      {"GET", {"a", "1", "b"}, "syntax err: # header != # of values"},
      {"GET", {"bad name", "1"}, "invalid header field name \"bad name\""},
      {"GET", {"x-a", "1\r\nX-Injected: 1"}, "invalid header field value for \"X-A\""},
      {"GET /x", {}, "invalid method \"GET /x\""},
  };
  for (const Case& c : cases) {
    Response rsp;
    utils::Error err = CallAPI(c.method, server_.Url("/ret1"), "", c.headers, &rsp);
    ASSERT_FALSE(err.ok()) << c.error;
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_TRUE(server_.Requests().empty());

  Response rsp;
  // libcurl can also read file URLs, so the client has to refuse the scheme itself and leave the
  // body empty.
  utils::Error err = CallAPI("GET", "file:///etc/hostname", "", {}, &rsp);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(rsp.body, "");
}

TEST_F(Http, GetSendsCanonicalAndEmptyHeadersAndNoBody) {
  Response rsp;
  ASSERT_TRUE(CallAPI("GET", server_.Url("/ret1"), "",
                      {"x-us-token", "abc", "time-zone", "", "x-dup", "1", "X-DUP", "2"}, &rsp)
                  .ok());
  auto [head, body] = OnlyRequest();
  EXPECT_EQ(head.rfind("GET /ret1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nX-Us-Token: abc\r\n"), std::string::npos) << head;
  // libcurl drops a header passed as "Name:" with no value, so the client has to hand over an
  // empty one in another form for this line to appear.
  EXPECT_NE(head.find("\r\nTime-Zone:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Dup: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Dup: 1"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(body, "");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.status_text, "200 OK");
  EXPECT_EQ(rsp.body, R"({"ret":1,"msg":"ok"})");
  EXPECT_EQ(rsp.headers["Content-Length"], "20");
}

TEST_F(Http, PostSendsTheBodyAsGivenOrContentLengthZero) {
  Response rsp;
  ASSERT_TRUE(CallAPI("POST", server_.Url("/ret1"), "a=1&b=2", {}, &rsp).ok());
  ASSERT_TRUE(CallAPI("POST", server_.Url("/ret1"), "", {"content-type", "text/plain"}, &rsp).ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("POST /ret1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("\r\nContent-Length: 7\r\n"), std::string::npos) << reqs[0];
  // libcurl adds a form Content-Type to a POST with data by default; a type the caller did not
  // give must not be sent.
  EXPECT_EQ(reqs[0].find("Content-Type"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 9), "\r\na=1&b=2");
  EXPECT_NE(reqs[1].find("\r\nContent-Length: 0\r\n"), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[1].find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << reqs[1];
  EXPECT_EQ(reqs[1].substr(reqs[1].size() - 4), "\r\n\r\n");
}

// Checks value, error and error log together, since they vary independently: /err500 gives both a
// value and an error, /missing an error without a log line, and /notjson500 returns the status
// text while the decoder's message is only logged.
TEST_F(Http, CallAPI2Answers) {
  struct Case {
    const char* path;
    const char* value;  // encoded answer, nullptr for none
    const char* error;  // error text, "" for none, nullptr for "any"
    std::vector<std::string> error_lines;
  } cases[] = {
      {"/empty200", nullptr, "", {}},
      {"/ret1", R"({"ret":1,"msg":"ok"})", "", {}},
      {"/moved", R"({"ret":1,"msg":"ok"})", "", {}},
      {"/err500", R"({"ret":0})", "500 Internal Server Error", {}},
      {"/expired", nullptr, "401 Token Expired", {}},
      {"/missing", nullptr, "404 Not Found", {}},
      {"/notjson", nullptr, nullptr, {"<decoder>", "body:<html>hi</html>"}},
      {"/notjson500", nullptr, "502 Bad Gateway", {"<decoder>", "bodyNg:upstream down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture cap;
    utils::Error err;
    auto value = CallAPI2("GET", server_.Url(c.path), "", {"x-us-token", "t"}, &err);
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(utils::JsonEncode(*value), c.value);
    }
    if (c.error == nullptr) {
      EXPECT_FALSE(err.ok());
    } else if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.error);
    }
    auto errors = cap.Texts(LogLevel::kError);
    ASSERT_EQ(errors.size(), c.error_lines.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      if (c.error_lines[i] == "<decoder>") {
        EXPECT_NE(errors[i].find("parse error"), std::string::npos) << errors[i];
        // With status 200 the decoder's message is also the returned error; with 502 the status
        // text takes its place.
        if (c.error == nullptr) {
          EXPECT_EQ(err.Text(), errors[i]);
        }
      } else {
        EXPECT_EQ(errors[i], c.error_lines[i]);
      }
    }
  }
}

// /ret1 answers 200 with JSON, so a followed redirect would show up as a value, no error and a
// second request.
TEST_F(Http, RefusedRedirectIsTheAnswer) {
  utils::Error err;
  auto value = CallAPI2("GET", server_.Url("/moved"), "", {"x-us-token", "t"}, &err,
                        kDefaultTimeout, Redirects::kRefuse);
  EXPECT_FALSE(value.has_value());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "302 Found");
  EXPECT_EQ(server_.Requests().size(), 1u) << "followed to /ret1";
}

TEST_F(Http, TraceLineUnlessExempt) {
  LogCapture cap;
  utils::Error err;
  std::string url = server_.Url("/ret1");
  CallAPI2("POST", url, R"({"k":"v"})", {}, &err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(cap.Texts(LogLevel::kTrace),
            std::vector<std::string>{"call api url:" + url + R"( post data:{"k":"v"})"});

  cap.Clear();
  auto value = CallAPI2("POST", server_.Url("/nms/api/v1/heart_beat"), "x", {}, &err);
  EXPECT_TRUE(err.ok());
  // The value proves that the exempt call was still made and decoded; only its trace line is left
  // out.
  EXPECT_TRUE(value.has_value());
  EXPECT_TRUE(cap.Texts(LogLevel::kTrace).empty());
}

TEST(HttpTransport, ConnectionFailureIsLoggedAndReturned) {
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // addr still holds the port after the close, so the URL points at a port that refuses
  // connections.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  LogCapture cap;
  utils::Error err;
  auto value = CallAPI2("GET", url, "", {}, &err);
  EXPECT_FALSE(value.has_value());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(cap.Texts(LogLevel::kError), std::vector<std::string>{err.Text()});
  EXPECT_NE(err.Text().find(url), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace http
