// AuthClient against a local keep-alive stand-in, side by side with DoAuth.
#include "orvane/web/auth_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "orvane/common/common.h"
#include "orvane/tests/auth_stand_in.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

using Clock = std::chrono::steady_clock;
using orvane_test::AuthStandIn;
using orvane_test::AuthStandInOptions;
using testing_util::LogCapture;
using utils::LogLevel;

constexpr const char* kToken = "1001_secretvalue";

// One event loop on a thread of its own, with a client for url.
class Loop {
 public:
  explicit Loop(const std::string& url,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                size_t max_conns = 1000)
      : client_(AuthClient::Make(ioc_, url, timeout, max_conns)), thread_([this] { ioc_.run(); }) {}
  // The client goes first, then the work guard that kept run() from returning while nothing was
  // pending; only then can the join end. Joining with the guard still held would block for good.
  ~Loop() {
    client_.reset();
    work_.reset();
    thread_.join();
  }
  AuthClient& Client() { return *client_; }
  std::thread::id Id() const { return thread_.get_id(); }

  // One check, waited for.
  bool Check(int64_t auth_type = 1, const std::string& token = kToken) {
    // done runs on the loop's thread while this one waits, so the promise may live on this stack;
    // called from the loop's own thread, this would wait for ever. kRefused and kNoConnection both
    // come back as false, so a test that must tell them apart calls Client().Check itself.
    std::promise<bool> accepted;
    client_->Check(auth_type, token,
                   [&accepted](AuthVerdict v) { accepted.set_value(v == AuthVerdict::kAccepted); });
    return accepted.get_future().get();
  }

 private:
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::shared_ptr<AuthClient> client_;
  // Declared last: the thread starts running ioc_ in the constructor, when the context, the work
  // guard and the client must already exist.
  std::thread thread_;
};

// The lines logged by one check, and its outcome.
struct Outcome {
  bool accepted = false;
  std::vector<testing_util::LogCapture::Line> lines;
};

Outcome ViaDoAuth(const std::string& url) {
  common::URL_AUTH_MORLA = url;
  LogCapture log;
  bool accepted = common::DoAuth(1, kToken);
  return {accepted, log.Lines()};
}

// A new Loop each time means a new client with an empty idle pool, so this check has to dial. The
// capture starts after the client is made and its lines are taken before the teardown, which
// leaves the lines of the check itself.
Outcome ViaClient(const std::string& url) {
  Loop loop(url);
  LogCapture log;
  bool accepted = loop.Check(1, kToken);
  return {accepted, log.Lines()};
}

// Puts level and text in one string so that whole logs compare with one EXPECT_EQ: level 0 with
// the text "call api url:x" becomes "0 call api url:x".
std::vector<std::string> Describe(const std::vector<testing_util::LogCapture::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(std::to_string(static_cast<int>(l.level)) + " " + l.text);
  return out;
}

TEST(AuthClientTest, DecidesSendsAndLogsLikeDoAuth) {
  // The rows separate the two conditions for accepting: a 500 with "ret" 1 is refused for its
  // status; a 200 with "ret" 0, with the string "1", with an empty body or with broken JSON is
  // refused for its content.
  struct {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, R"({"errno":0,"ret":1})", true},
      {200, R"({"errno":0,"ret":0})", false},
      {200, R"({"ret":"1"})", false},
      {200, "", false},
      {200, "not json", false},
      {500, R"({"errno":0,"ret":1})", false},
      {500, "upstream down", false},
      {401, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    AuthStandInOptions opts;
    opts.status = c.status;
    opts.body = c.body;
    AuthStandIn auth(opts);
    Outcome sync = ViaDoAuth(auth.Url());
    Outcome async = ViaClient(auth.Url());
    EXPECT_EQ(sync.accepted, c.accepted);
    EXPECT_EQ(async.accepted, c.accepted);
    EXPECT_EQ(Describe(async.lines), Describe(sync.lines));
    for (const auto& line : async.lines)
      EXPECT_EQ(line.text.find("secretvalue"), std::string::npos);
    // The same bytes on the wire.
    auto heads = auth.Heads();
    // ASSERT rather than EXPECT, since the next line indexes both. heads[0] is DoAuth's, which ran
    // to its end before the client's check began.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1], heads[0]);
  }
}

// A redirect refuses, on both paths, and the token never reaches the host it
// points to.
TEST(AuthClientTest, RedirectRefusesLikeDoAuthAndIsNotFollowed) {
  AuthStandIn elsewhere;  // accepts every token
  AuthStandInOptions opts;
  opts.status = 302;
  opts.body = "";
  opts.location = elsewhere.Url();
  AuthStandIn auth(opts);
  Outcome sync = ViaDoAuth(auth.Url());
  Outcome async = ViaClient(auth.Url());
  EXPECT_FALSE(sync.accepted);
  EXPECT_FALSE(async.accepted);
  EXPECT_EQ(Describe(async.lines), Describe(sync.lines));
  EXPECT_EQ(auth.Requests(), 2);
  EXPECT_EQ(elsewhere.Requests(), 0) << "the token was sent where the redirect pointed";
}

TEST(AuthClientTest, RequestHeadIsExact) {
  AuthStandIn auth;
  Loop loop(auth.Url());
  EXPECT_TRUE(loop.Check(3, "tok"));
  // The whole head is compared, so the order of the headers counts too. Those with no value end at
  // the colon, without a space, as AuthRequestHead writes them.
  EXPECT_EQ(auth.Heads(),
            std::vector<std::string>{
                "GET /auth?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(auth.Port()) +
                "\r\nX-Us-Authtype: 3\r\nX-Us-Token: tok\r\nAccept-Language:\r\n"
                "Time-Zone:\r\n\r\n"});
}

// "GET \"url\": " then the client's own words.
void ExpectTransportError(const Outcome& o, const std::string& url) {
  EXPECT_FALSE(o.accepted);
  auto lines = Describe(o.lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0 call api url:" + url + " post data:");
  EXPECT_EQ(lines[1].rfind("4 GET \"" + url + "\": ", 0), 0u) << lines[1];
}

TEST(AuthClientTest, UnreachableServiceRefusesLikeDoAuth) {
  std::string url;
  {
    AuthStandIn gone;
    url = gone.Url();
  }
  ExpectTransportError(ViaDoAuth(url), url);
  ExpectTransportError(ViaClient(url), url);
}

TEST(AuthClientTest, SlowServiceRefusesAtTheTimeOut) {
  AuthStandInOptions opts;
  // The answer after 4 s lies well past the 1 s time-out, and the 3 s upper bound below stays
  // under it: a path that waited for the answer would fail the test. The 900 ms lower bound
  // catches a refusal for another reason, such as a failed connect, with some slack for timers.
  opts.delay = std::chrono::seconds(4);
  AuthStandIn auth(opts);
  const std::chrono::milliseconds saved = common::AuthTimeout;
  common::AuthTimeout = std::chrono::seconds(1);

  auto start = Clock::now();
  ExpectTransportError(ViaDoAuth(auth.Url()), auth.Url());
  auto sync_spent = Clock::now() - start;
  common::AuthTimeout = saved;

  Loop loop(auth.Url(), std::chrono::seconds(1));
  LogCapture log;
  start = Clock::now();
  Outcome async{loop.Check(), {}};
  auto async_spent = Clock::now() - start;
  async.lines = log.Lines();
  ExpectTransportError(async, auth.Url());

  for (auto spent : {sync_spent, async_spent}) {
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
  }
}

TEST(AuthClientTest, SequentialChecksShareOneConnection) {
  AuthStandIn auth;
  Loop loop(auth.Url());
  // Each check ends before the next begins, so one connection is enough for all 100; a second
  // would mean that the first was not put back in the idle pool.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.Check()) << i;
  EXPECT_EQ(auth.Connections(), 1);
  EXPECT_EQ(auth.Requests(), 100);
}

TEST(AuthClientTest, ClosedConnectionsAreNotReused) {
  // "Connection: close" on every answer, or a silent close after it (the
  // next check on that connection fails and goes out again on a fresh one).
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent close" : "Connection: close");
    AuthStandInOptions opts;
    opts.close = !silent;
    // Both modes end at five connections, in different ways. With close set, no answer leaves a
    // connection to reuse; with a silent close, checks two to five each find a dead idle
    // connection, fail on it and dial again. That second try must log no error and still accept.
    opts.drop_after_answer = silent;
    AuthStandIn auth(opts);
    Loop loop(auth.Url());
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(loop.Check()) << i;
      // Let the close arrive before the next check.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(log.Texts(LogLevel::kError).empty());
    EXPECT_EQ(auth.Connections(), 5);
  }
}

TEST(AuthClientTest, ConcurrentChecksOverlapOnOneThread) {
  AuthStandInOptions opts;
  opts.delay = std::chrono::milliseconds(500);
  opts.keep_heads = false;
  AuthStandIn auth(opts);
  Loop loop(auth.Url());
  constexpr int kChecks = 200;
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0, finished = 0;
  bool off_loop = false;
  auto start = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    loop.Client().Check(1, kToken, [&](AuthVerdict v) {
      // Notifying under the lock keeps cv alive: the waiting test cannot leave wait_for and
      // destroy it until mu is released.
      std::lock_guard lock(mu);
      off_loop |= std::this_thread::get_id() != loop.Id();
      accepted += v == AuthVerdict::kAccepted;
      ++finished;
      cv.notify_one();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kChecks; }));
  auto spent = Clock::now() - start;
  EXPECT_EQ(accepted, kChecks);
  EXPECT_FALSE(off_loop);
  EXPECT_GE(spent, std::chrono::milliseconds(450));
  // One after the other they would take 100 s.
  EXPECT_LT(spent, std::chrono::seconds(30));
  // An upper bound, not an equality: a late check may take a connection that an earlier one has
  // already given back.
  EXPECT_LE(auth.Connections(), kChecks);
}

// At most max_conns connections, idle or in use: a check that finds none
// free is not made (no request, no log line but one warning) and says so at
// once; once a connection is free again, checks go out on it.
TEST(AuthClientTest, ChecksPastTheConnectionCapAreNotMade) {
  AuthStandInOptions opts;
  opts.delay = std::chrono::milliseconds(500);
  AuthStandIn auth(opts);
  // Of five checks made while the answers take 500 ms, two get connections and three find the cap
  // reached. The 300 ms bound below is shorter than that delay, so it shows that the three did not
  // wait for a connection to come free.
  Loop loop(auth.Url(), std::chrono::seconds(30), 2);
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AuthVerdict> verdicts;
  std::vector<Clock::duration> waits;
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    loop.Client().Check(1, kToken, [&](AuthVerdict v) {
      std::lock_guard lock(mu);
      verdicts.push_back(v);
      waits.push_back(Clock::now() - start);
      cv.notify_one();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return verdicts.size() == 5; }));
  }
  // The three beyond the cap first, at once; then the two made.
  const std::vector<AuthVerdict> want = {AuthVerdict::kNoConnection, AuthVerdict::kNoConnection,
                                         AuthVerdict::kNoConnection, AuthVerdict::kAccepted,
                                         AuthVerdict::kAccepted};
  EXPECT_EQ(verdicts, want);
  EXPECT_LT(waits[2], std::chrono::milliseconds(300));
  EXPECT_EQ(auth.Requests(), 2);
  EXPECT_EQ(auth.Connections(), 2);
  EXPECT_EQ(log.Texts(LogLevel::kWarn).size(), 1u);
  EXPECT_EQ(log.Texts(LogLevel::kTrace).size(), 2u) << "a trace line per check made";
  // Both connections are idle now: the next checks reuse them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop.Check()) << i;
  EXPECT_EQ(auth.Connections(), 2);
}

TEST(AuthClientTest, CloseRefusesChecksInFlightAndLater) {
  AuthStandInOptions opts;
  opts.delay = std::chrono::seconds(60);
  AuthStandIn auth(opts);
  Loop loop(auth.Url());
  std::promise<AuthVerdict> in_flight;
  loop.Client().Check(1, kToken, [&](AuthVerdict v) { in_flight.set_value(v); });
  // The check is under way once the stand-in holds its request.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return auth.Requests() > 0; }));
  auto start = Clock::now();
  loop.Client().Close();
  EXPECT_EQ(in_flight.get_future().get(), AuthVerdict::kRefused);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "refused by the close, not answered";
  EXPECT_FALSE(loop.Check());
}

TEST(AuthClientTest, DoneNeverRunsInsideCheck) {
  // A refusal that needs no network (a token no header can carry) is still
  // not reported from within Check, on the caller's own stack.
  AuthStandIn auth;
  Loop loop(auth.Url());
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> inside{true};
  std::promise<bool> seen;
  loop.Client().Check(1, "bad\r\ntoken", [&](AuthVerdict v) {
    // Both conditions are needed: the loop's thread may run done before Check has returned, which
    // is allowed, so inside alone proves nothing. Only done on the caller's thread while Check is
    // still running fails the test.
    seen.set_value(v == AuthVerdict::kRefused && !(inside && std::this_thread::get_id() == caller));
  });
  inside = false;
  EXPECT_TRUE(seen.get_future().get());
  EXPECT_EQ(auth.Requests(), 0);
}

TEST(AuthClientTest, OnlyHttpAndHttpsUrls) {
  boost::asio::io_context ioc;
  auto ms = std::chrono::seconds(1);
  EXPECT_NE(AuthClient::Make(ioc, "http://127.0.0.1:1/auth", ms, 1), nullptr);
  EXPECT_NE(AuthClient::Make(ioc, "https://127.0.0.1/auth", ms, 1), nullptr);
  EXPECT_EQ(AuthClient::Make(ioc, "ftp://127.0.0.1/auth", ms, 1), nullptr);
  EXPECT_EQ(AuthClient::Make(ioc, "", ms, 1), nullptr);
}

TEST(ParseAuthTargetTest, Table) {
  struct {
    const char* url;
    bool ok;
    AuthTarget want;
  } cases[] = {
      {"http://127.0.0.1:8080/auth?x=1&y=2",
       true,
       {"127.0.0.1", "8080", "/auth?x=1&y=2", "127.0.0.1:8080"}},
      {"HTTP://auth.local", true, {"auth.local", "80", "/", "auth.local"}},
      {"http://h:80/a#frag", true, {"h", "80", "/a", "h"}},
      {"http://h?x=1", true, {"h", "80", "/?x=1", "h"}},
      {"http://[::1]:9000/a", true, {"::1", "9000", "/a", "[::1]:9000"}},
      {"https://h/a", true, {"h", "443", "/a", "h", true}},
      {"HTTPS://h:8443", true, {"h", "8443", "/", "h:8443", true}},
      {"https://h:443/a", true, {"h", "443", "/a", "h", true}},
      {"ftp://h/a", false, {}},
      {"http://user:pw@h/a", false, {}},
      {"http:///a", false, {}},
      {"http://h:/a", false, {}},
      {"http://h:0/a", false, {}},
      {"http://h:65536/a", false, {}},
      {"http://h:8x/a", false, {}},
      {"http://[::1/a", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AuthTarget got;
    ASSERT_EQ(ParseAuthTarget(c.url, &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.host_header, c.want.host_header);
    EXPECT_EQ(got.tls, c.want.tls);
  }
}

// A keep-alive authentication stand-in over TLS with a certificate of its own
// for 127.0.0.1: accepts every token; counts requests and connections.
class TlsAuthStandIn {
 public:
  // The openssl tool writes certificate and key to dir; if it fails, ok() is false, nothing
  // listens and Url() must not be called. The certificate is self-signed, so the same file serves
  // the client as its trusted authority.
  explicit TlsAuthStandIn(const std::string& dir) : ctx_(boost::asio::ssl::context::tls_server) {
    cert_ = dir + "/auth-cert.pem";
    const std::string key = dir + "/auth-key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=auth -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert_ + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    ctx_.use_certificate_chain_file(cert_);
    ctx_.use_private_key_file(key, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  // Ends the accept thread first: it alone adds to sessions_, so the vector is stable once that
  // thread is joined. A session ends when its handshake, read or write fails, normally because the
  // client closed, so clients must be gone before this runs or the joins block.
  ~TlsAuthStandIn() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the accept
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
    for (auto& t : sessions_) t.join();
  }
  bool ok() const { return ok_; }
  const std::string& cert() const { return cert_; }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/auth";
  }
  int Requests() const { return requests_; }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    for (;;) {
      boost::asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      ++connections_;
      sessions_.emplace_back([this, s = std::move(s)]() mutable { Session(std::move(s)); });
    }
  }
  void Session(boost::asio::ip::tcp::socket s) {
    namespace http = boost::beast::http;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(s), ctx_);
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    // Kept across the loop's turns because a read may take in bytes of the following request.
    boost::beast::flat_buffer buf;
    // A failed handshake sets ec, so the session ends with its connection counted but no request;
    // the test relies on this to show that no token was sent.
    while (!ec) {
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) break;
      ++requests_;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = R"({"errno":0,"ret":1})";
      // Sets Content-Length, which lets the client find the end of the body while the connection
      // stays open.
      res.prepare_payload();
      http::write(tls, res, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::string cert_;
  bool ok_ = false;
  std::atomic<int> requests_{0}, connections_{0};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// Over https the checks are made from the loop too, on kept-alive
// connections, and only with a certificate the client trusts for the host.
TEST(AuthClientTest, HttpsChecksVerifyTheServiceAndReuseConnections) {
  const std::string dir = ::testing::TempDir();
  TlsAuthStandIn auth(dir);
  ASSERT_TRUE(auth.ok());
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate what getenv returned; saved itself is only tested for
  // null afterwards.
  const std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", auth.cert().c_str(), 1);  // the stand-in's authority
  {
    // Each Loop is built after its setenv and in a block of its own: the authorities are loaded
    // when the client's TLS context is made, and leaving the block drops the client's connection
    // so that the session in auth can end.
    Loop loop(auth.Url());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(loop.Check());
  }
  EXPECT_EQ(auth.Requests(), 5);
  EXPECT_EQ(auth.Connections(), 1);
  // An authority the client does not trust, or a host the certificate does
  // not name: refused, and the token never sent.
  ::setenv("SSL_CERT_FILE", "/nonexistent.pem", 1);
  {
    LogCapture log;
    Loop loop(auth.Url());
    EXPECT_FALSE(loop.Check());
    EXPECT_TRUE(log.Contains("certificate verify failed"));
  }
  ::setenv("SSL_CERT_FILE", auth.cert().c_str(), 1);
  {
    std::string url = auth.Url();
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    Loop loop(url);
    EXPECT_FALSE(loop.Check());
  }
  EXPECT_EQ(auth.Requests(), 5);
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace orvane::web
