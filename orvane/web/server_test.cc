// The socket side: a Server on a random loopback port driven by real clients.
#include "orvane/web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "orvane/controllers/biz/base.h"
#include "orvane/metrics/registry.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/http_client.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

using namespace orvane_test;

// Answers a MorlaData whose user id is the query parameter "s".
class EchoController : public biz::BaseController {
 public:
  void Get() override {
    common::MorlaDataRsp r;
    r.MorlaData_.UserId = Ctx().Query("s");
    ServeAnswer(r);
  }
};

// Answers {"errno":0} as /index.html does.
class IndexLikeController : public biz::BaseController {
 public:
  void Get() override { ServeAnswer(common::IndexRsp{}); }
};

// Blocks until released (a handler stuck on a slow database).
std::atomic<int> g_entered{0};
class SlowController : public Controller {
 public:
  void Get() override {
    ++g_entered;
    g_release_future.wait();
    Rsp().body = "slow done";
  }
  static inline std::shared_future<void> g_release_future;
};

// Reads the cache key named by the query parameter "k" ahead and answers
// what it was handed: "none" (no read ahead), "missing" or "found:<value>".
class AheadController : public Controller {
 public:
  std::string ReadAheadKey() override { return Ctx().Query("k"); }
  bool QuickWhenFound(const cache::Prefetched&) override { return Ctx().Query("quick") == "1"; }
  void Get() override {
    const cache::Prefetched* a = Ahead();
    if (a == nullptr) {
      Rsp().body = "none";
    } else {
      Rsp().body = a->key != Ctx().Query("k") ? "wrong key"
                   : a->found                 ? "found:" + a->text
                                              : "missing";
    }
  }
};

// Answers the query parameter "s" and the header "X-Tag" ("-" when absent)
// in plain text.
class StateController : public Controller {
 public:
  void Get() override {
    Rsp().body = "s=" + Ctx().Query("s") + " tag=" + Ctx().Header("X-Tag").value_or("-");
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add<EchoController>("/echo");
    router_.Add<SlowController>("/slow");
    router_.Add<AheadController>("/ahead");
  }
  std::unique_ptr<Server> StartServer(ServerOptions opts) {
    if (opts.addr.empty() && !opts.https) opts.addr = "127.0.0.1:0";
    auto s = std::make_unique<Server>(&router_, opts);
    utils::Error err = s->Start();
    EXPECT_TRUE(err.ok()) << err.Text();
    return s;
  }
  Router router_;
};

TEST_F(ServerTest, JsonEscapingThroughARealAnswer) {
  auto server = StartServer({});
  struct {
    std::string in;   // raw bytes of the user id
    std::string out;  // as written in the answer
  } cases[] = {
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\"q\"\\", R"(\"q\"\\)"},
      {"\n\t\x01", R"(\n\t\u0001)"},
      {"中文é", "中文é"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // invalid UTF-8 becomes U+FFFD
      {"/", "/"},
  };
  for (const auto& c : cases) {
    std::string target = "/echo?s=";
    for (unsigned char ch : c.in) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      target += hex;
    }
    Reply r = Get(server->Port(), target);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    std::string key = R"("user_id":")";
    size_t at = r.body.find(key);
    ASSERT_NE(at, std::string::npos) << r.body;
    size_t end = r.body.find(R"(","user_name")", at);
    EXPECT_EQ(r.body.substr(at + key.size(), end - at - key.size()), c.out) << c.in;
  }
}

// The exact bytes of the answers: status line, the three header fields in
// this order (Connection only where it differs from the version's default),
// and the body (none for HEAD).
TEST_F(ServerTest, AnswerBytes) {
  router_.Add<IndexLikeController>("/plain");
  auto server = StartServer({});
  const std::string ok_body = R"({"errno":0})";
  struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 11\r\n\r\n" +
           ok_body},
      {"GET /plain HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 11\r\n\r\n" +
           ok_body},
      {"HEAD /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 18\r\n\r\n"},
      {"POST /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 18\r\n\r\nMethod Not Allowed"},
      {"GET /none HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 9\r\n\r\nNot Found"},
      {"NONSENSE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 11\r\n\r\nBad Request"},
      // keep-alive (the default of 1.1, asked for in 1.0): two answers on one
      // connection, the second one closing it
      {"GET /plain HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 11\r\n\r\n" +
           ok_body +
           "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
           "Connection: close\r\nContent-Length: 11\r\n\r\n" +
           ok_body},
      {"GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /plain HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Connection: keep-alive\r\nContent-Length: 11\r\n\r\n" +
           ok_body +
           "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
           "Content-Length: 11\r\n\r\n" +
           ok_body},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawExchange(server->Port(), c.request), c.answer) << c.request;
  }
}

// A connection reuses its state from one request to the next: nothing of a
// request (query, headers, method) may reach the answer to the next one.
TEST_F(ServerTest, NothingOfARequestCarriesOverToTheNextOnItsConnection) {
  router_.Add<StateController>("/state");
  auto server = StartServer({});
  const std::string got = RawExchange(server->Port(),
                                      "GET /state?s=1 HTTP/1.1\r\nHost: x\r\nX-Tag: a\r\n\r\n"
                                      "GET /state HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "HEAD /state HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "NONSENSE\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\n\r\ns=1 tag=a"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 8\r\n\r\ns= tag=-"
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 18\r\n\r\n"
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 11\r\n\r\nBad Request");
}

TEST_F(ServerTest, KeepAliveAndRefusals) {
  auto server = StartServer({});
  // Two requests on one connection, then one that asks to close.
  std::string two =
      "GET /echo?s=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got = RawExchange(server->Port(), two);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 405 Method Not Allowed"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\nMethod Not Allowed"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);

  std::string big_header =
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawExchange(server->Port(), big_header).rfind("HTTP/1.1 431", 0), 0u);
  std::string big_body = "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
  EXPECT_EQ(RawExchange(server->Port(), big_body).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_EQ(RawExchange(server->Port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  Reply head = Fetch(server->Port(), "HEAD", "/echo");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(300);
  auto server = StartServer(opts);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = RawExchange(server->Port(), "", std::chrono::seconds(30));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, "");
  EXPECT_LT(waited, std::chrono::seconds(20));  // closed by the server, not by our limit
}

TEST_F(ServerTest, BlockedHandlersDoNotStallOtherConnectionsAndStopWaits) {
  std::promise<void> release;
  SlowController::g_release_future = release.get_future().share();
  g_entered = 0;
  ServerOptions opts;
  opts.threads = 3;
  auto server = StartServer(opts);
  unsigned short port = server->Port();
  // Two stuck requests hold two handler threads: other connections, those
  // of the same socket threads included, are still read and answered.
  auto slow = std::async(std::launch::async, [port] { return Get(port, "/slow"); });
  auto slow2 = std::async(std::launch::async, [port] { return Get(port, "/slow"); });
  ASSERT_TRUE(testing_util::WaitUntil([] { return g_entered >= 2; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(port, "/echo").status, 200);

  // Stop waits for the request in flight, which is then answered.
  auto stopper =
      std::async(std::launch::async, [&] { return server->Stop(std::chrono::seconds(30)); });
  // No longer accepting, while the two handlers are still held.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Get(port, "/echo").status != 200; }));
  release.set_value();
  EXPECT_TRUE(stopper.get());
  for (auto* f : {&slow, &slow2}) {
    Reply r = f->get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow done");
    EXPECT_EQ(r.headers["connection"], "close");
  }
}

// A stop closes connections idle between requests, but one accepted just
// before it whose first request is still on its way gets that request
// answered (with "Connection: close"): the client of a restarting service
// sees no connection cut. One that never sends holds the stop about a
// second, not the whole grace period.
TEST_F(ServerTest, StopAnswersTheFirstRequestOfAConnectionAcceptedBeforeIt) {
  metrics::Registry registry;
  ServerOptions opts;
  opts.metrics = &registry;
  auto server = StartServer(opts);
  unsigned short port = server->Port();
  const std::string req = "GET /echo?s=late HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int fresh = ConnectLoopback(port, std::chrono::seconds(20));
  int silent = ConnectLoopback(port, std::chrono::seconds(20));
  int kept = ConnectLoopback(port, std::chrono::seconds(20));
  ASSERT_GE(fresh, 0);
  ASSERT_GE(silent, 0);
  ASSERT_GE(kept, 0);
  // kept has had its answer and waits for its next request.
  (void)::send(kept, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return registry.Connections() == 3; }))
      << "all three accepted";

  // A grace period far longer than the second the silent connection may
  // hold the stop.
  constexpr auto kGrace = std::chrono::seconds(30);
  const auto start = std::chrono::steady_clock::now();
  auto stopper = std::async(std::launch::async, [&] { return server->Stop(kGrace); });
  // The stop has begun once it closes the idle connection; fresh's request
  // comes after that.
  EXPECT_EQ(::recv(kept, buf, sizeof buf, 0), 0) << "the idle connection is closed";
  const std::string got = SendAndRead(fresh, req);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\"user_id\":\"late\""), std::string::npos) << got;
  EXPECT_TRUE(stopper.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "waited for the silent connection";
  EXPECT_LT(took, kGrace / 2) << "the silent connection held the stop";
  for (int fd : {fresh, silent, kept}) ::close(fd);
}

TEST_F(ServerTest, StopGivesUpOnAHandlerStuckPastTheGracePeriod) {
  std::promise<void> release;
  SlowController::g_release_future = release.get_future().share();
  g_entered = 0;
  auto server = StartServer({});
  unsigned short port = server->Port();
  std::thread client([port] {
    RawExchange(port, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n", std::chrono::seconds(3));
  });
  ASSERT_TRUE(testing_util::WaitUntil([] { return g_entered >= 1; }));
  // Without the give-up, Stop would wait for the handler: the watchdog then
  // releases it after 30 s and the time check below fails instead of hanging.
  static constexpr auto kHeld = std::chrono::seconds(30);
  std::promise<void> checked;
  std::thread watchdog([&release, done = checked.get_future()] {
    done.wait_for(kHeld);
    release.set_value();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Stop(std::chrono::milliseconds(300)));
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHeld / 2);
  checked.set_value();
  watchdog.join();
  client.join();
}

TEST_F(ServerTest, ReadAheadHandsTheCacheValueToTheController) {
  testenv::Reset();
  utils::Error err;
  cache::Get().Do({"SET", "ahead:k", "v \xe4\xb8\xad"}, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  ServerOptions opts;
  opts.cache_dial = cache::DialSocket;
  auto server = StartServer(opts);
  const unsigned short port = server->Port();
  // The readers dial when the server starts, one per loop; a request that
  // comes before its loop's reader is connected goes on without a value.
  // Connections go to the loops in turn, so two turns of fresh connections
  // found in a row mean that every loop's reader is connected.
  const int turns = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  int inARow = 0;
  for (int i = 0; i < 1000 && inARow < turns; ++i) {
    if (Get(port, "/ahead?k=ahead:k").body == "found:v \xe4\xb8\xad") {
      ++inARow;
    } else {
      inARow = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(inARow, turns);
  EXPECT_EQ(Get(port, "/ahead?k=ahead:k&quick=1").body, "found:v \xe4\xb8\xad");
  EXPECT_EQ(Get(port, "/ahead?k=ahead:none&quick=1").body, "missing");
  EXPECT_EQ(Get(port, "/ahead").body, "none") << "no key, no read";
  EXPECT_EQ(Fetch(port, "POST", "/ahead?k=ahead:k").status, 405);
  // Many keep-alive requests on one connection, alternating keys.
  std::string many;
  for (int i = 0; i < 50; ++i) {
    many += std::string("GET /ahead?k=ahead:") + (i % 2 ? "none" : "k") +
            (i % 3 ? "&quick=1" : "") + " HTTP/1.1\r\nHost: x\r\n" +
            (i == 49 ? "Connection: close\r\n" : "") + "\r\n";
  }
  std::string got = RawExchange(port, many, std::chrono::seconds(10));
  std::string order;
  for (size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
    order += got.compare(at + 4, 5, "found") == 0     ? 'f'
             : got.compare(at + 4, 7, "missing") == 0 ? 'm'
                                                      : '?';
  }
  std::string want;
  for (int i = 0; i < 50; ++i) want += i % 2 ? 'm' : 'f';
  EXPECT_EQ(order, want);
  EXPECT_TRUE(server->Stop(std::chrono::seconds(2)));
}

TEST_F(ServerTest, ListenErrors) {
  auto first = StartServer({});
  ServerOptions taken;
  taken.addr = "127.0.0.1:" + std::to_string(first->Port());
  Server second(&router_, taken);
  utils::Error err = second.Start();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();

  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "no.such.host.invalid:80"}) {
    ServerOptions o;
    o.addr = bad;
    Server s(&router_, o);
    EXPECT_FALSE(s.Start().ok()) << bad;
  }
  ServerOptions tls;
  tls.https = true;
  tls.https_host = "127.0.0.1";
  tls.cert_file = "/nonexistent/cert.pem";
  tls.key_file = "/nonexistent/key.pem";
  Server s(&router_, tls);
  EXPECT_FALSE(s.Start().ok());
}

TEST_F(ServerTest, Https) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerOptions opts;
  opts.https = true;
  opts.https_host = "127.0.0.1";
  opts.https_port = 0;
  opts.cert_file = cert;
  opts.key_file = key;
  // A key that group or others may read is refused, as SSH daemons do.
  for (auto mode : {std::filesystem::perms::group_read, std::filesystem::perms::others_read}) {
    std::filesystem::permissions(
        key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | mode);
    Server refused(&router_, opts);
    utils::Error err = refused.Start();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find("chmod 600"), std::string::npos) << err.Text();
  }
  std::filesystem::permissions(key, std::filesystem::perms::owner_read);
  auto server = StartServer(opts);
  Reply r = FetchTls(server->Port(), "/echo?s=%3C");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find(R"("user_id":"\u003c")"), std::string::npos) << r.body;
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(Get(server->Port(), "/echo").status, 0);
  // Only TLS 1.2 and up, and only the ciphers of the explicit list.
  struct Client {
    const char* name;
    int max_version;
    const char* ciphers;
    bool ok;
  } clients[] = {
      {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
      {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.2, RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {"TLS 1.2, CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA", false},
      {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
  };
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), 0);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), c.max_version);
    if (c.ciphers) SSL_CTX_set_cipher_list(ctx.native_handle(), c.ciphers);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(stream).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), server->Port()));
    beast::error_code ec;
    stream.handshake(net::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.ok) << ec.message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::web
