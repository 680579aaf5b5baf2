// Token checks made from the socket threads, behind a real server against the
// harness's MariaDB and Redis and a slow stand-in authentication service:
// requests waiting for their caller's check hold no handler thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "orvane/common/auth_counts.h"
#include "orvane/common/common.h"
#include "orvane/controllers/router.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/testing/testing.h"

namespace orvane::biz {
namespace {

using namespace orvane::testenv;
using orvane_test::Reply;

const orvane_test::Headers kCaller = {{"x-us-authtype", "1"}, {"x-us-token", "1001_t"}};
constexpr const char* kTotal = "/morla/api/v1/stat/root/total";
constexpr const char* kPrivate =
    "/orvane_private/api/v1/stat/root/realtime?user_id=1001&start_at=2021-09-01%2008:00:00"
    "&end_at=2021-09-01%2009:00:00";

class AuthAheadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    Progress("2021-09-01 00:00:00");  // the real-time routes need the report status
    controllers::setupRoute(&router_);
    common::AuthMode = true;
  }
  void TearDown() override { common::AuthMode = true; }

  web::ServerOptions Options(const orvane_test::AuthStandIn& auth) const {
    web::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.threads = 2;
    opts.queue_limit = 256;  // the 64 checks end together: their queries may all queue
    opts.cache_dial = cache::DialSocket;
    opts.auth_url = auth.Url();
    opts.auth_timeout = std::chrono::seconds(60);  // past every delay of the stand-in
    return opts;
  }

  // count concurrent GETs of target with the caller's headers.
  static std::vector<std::future<Reply>> Launch(unsigned short port, const std::string& target,
                                                int count) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(std::async(
          std::launch::async, [port, target] { return orvane_test::Get(port, target, kCaller); }));
    }
    return replies;
  }

  web::Router router_;
};

TEST_F(AuthAheadServerTest, SlowChecksHoldNoHandlerThread) {
  constexpr auto kDelay = std::chrono::seconds(8);
  orvane_test::AuthStandIn auth({.delay = kDelay, .keep_heads = false});
  common::URL_AUTH_MORLA = auth.Url();
  web::Server server(&router_, Options(auth));
  ASSERT_TRUE(server.Start().ok());
  const unsigned short port = server.Port();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto waiting = Launch(port, kTotal, 64);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return auth.Requests() == 64 * (round + 1); }));
    // With 64 callers being checked and two handler threads, a route that
    // needs no token still answers at once, not when the checks end.
    const auto start = std::chrono::steady_clock::now();
    const Reply quick = orvane_test::Get(port, kPrivate, kCaller);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay / 2);
    EXPECT_EQ(quick.status, 200) << quick.error << quick.body;
    for (auto& w : waiting) {
      const Reply r = w.get();
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_TRUE(r.body.starts_with(R"({"errno":0,)")) << r.body;
    }
  }
  // The second round's checks went over the first round's connections.
  EXPECT_EQ(auth.Requests(), 128);
  EXPECT_LE(auth.Connections(), 80);
}

TEST_F(AuthAheadServerTest, RefusalsAndChecksSkippedAreAnsweredAsBefore) {
  orvane_test::AuthStandIn auth({.body = R"({"errno":0,"ret":0})"});
  common::URL_AUTH_MORLA = "http://127.0.0.1:1/unused";  // the handlers never ask
  web::Server server(&router_, Options(auth));
  ASSERT_TRUE(server.Start().ok());
  struct Case {
    std::string target;
    int status;
    std::string body;
    int checks;
  } cases[] = {
      {kTotal, 400, R"({"errno":101})", 1},
      {"/morla/api/v1/stat/root/realtime?start_at=0&end_at=60", 401, R"({"errno":101})", 1},
      // refused before the token: nobody is asked
      {"/morla/api/v1/stat/project/total", 400, R"({"errno":158})", 0},
      {"/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-02-30", 400, R"({"errno":158})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = auth.Requests();
    const Reply r = orvane_test::Get(server.Port(), c.target, kCaller);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(auth.Requests() - before, c.checks);
  }
}

// One connection to the authentication service per loop: while it is busy,
// further callers on that loop get 503 {"errno":199} at once rather than a
// connection more; the check under way is answered as usual.
TEST_F(AuthAheadServerTest, ChecksPastTheConnectionCapAre503) {
  // Long enough that every caller comes while the first checks are under way.
  constexpr auto kDelay = std::chrono::seconds(5);
  orvane_test::AuthStandIn auth({.delay = kDelay});
  common::URL_AUTH_MORLA = "http://127.0.0.1:1/unused";  // the handlers never ask
  web::ServerOptions opts = Options(auth);
  opts.auth_conns = 1;  // one per loop
  web::Server server(&router_, opts);
  ASSERT_TRUE(server.Start().ok());
  // Connections go to the loops in turn: one check per loop that got one.
  constexpr int kCallers = 8;
  const int loops = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int checked = std::min(loops, kCallers);
  const auto start = std::chrono::steady_clock::now();
  auto replies = Launch(server.Port(), kTotal, kCallers);
  int ok = 0, busy = 0;
  for (auto& f : replies) {
    Reply r = f.get();
    if (r.status == 200) {
      ++ok;
      EXPECT_TRUE(r.body.starts_with(R"({"errno":0,)")) << r.body;
    } else {
      ++busy;
      EXPECT_EQ(r.status, 503) << r.error;
      EXPECT_EQ(r.body, R"({"errno":199})");
      EXPECT_EQ(r.headers["retry-after"], "1");
    }
  }
  EXPECT_EQ(ok, checked);
  EXPECT_EQ(busy, kCallers - checked);
  EXPECT_EQ(auth.Requests(), checked);
  EXPECT_LE(auth.Connections(), loops);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay + std::chrono::seconds(10));
}

TEST_F(AuthAheadServerTest, StopRefusesChecksInFlight) {
  // The stop ends well before the grace period, and that before the check.
  constexpr auto kGrace = std::chrono::seconds(20);
  orvane_test::AuthStandIn auth({.delay = std::chrono::seconds(50)});
  common::URL_AUTH_MORLA = auth.Url();
  web::Server server(&router_, Options(auth));
  ASSERT_TRUE(server.Start().ok());
  auto waiting = Launch(server.Port(), kTotal, 1);
  testing_util::WaitUntil([&] { return auth.Requests() > 0; });
  ASSERT_EQ(auth.Requests(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop(kGrace));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace / 2);
  const Reply r = waiting[0].get();
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, R"({"errno":101})");
}

// A token that names no root user is refused (errno 101) before anyone is
// asked, even by an authentication service that accepts every token: the
// routes would otherwise answer for the empty id. The refusal is counted.
TEST_F(AuthAheadServerTest, TokensThatNameNoRootUserAreRefusedWithoutAsking) {
  orvane_test::AuthStandIn auth;  // accepts every token
  common::URL_AUTH_MORLA = auth.Url();
  const orvane_test::Headers kNoRoot[] = {
      {{"x-us-authtype", "3"}, {"x-us-token", "1001_t"}},
      {{"x-us-authtype", "0"}, {"x-us-token", "1001_t"}},
      {{"x-us-token", "1001_t"}},
      {{"x-us-authtype", "1"}, {"x-us-token", "1001"}},
      {{"x-us-authtype", "1"}, {"x-us-token", "1001_t_u"}},
      {{"x-us-authtype", "1"}, {"x-us-token", "_t"}},
      {{"x-us-authtype", "1"}},
      {{"x-us-authtype", "2"}, {"x-us-token", "1001_t"}},
      {{"x-us-authtype", "2"}, {"x-us-token", "_a_b_c"}},
  };
  struct Route {
    std::string target;
    int status;
  } routes[] = {
      {kTotal, 400},
      {"/morla/api/v1/stat/root/daily?dt_start=2021-09-01&dt_end=2021-09-02&time_zone=0", 400},
      {"/morla/api/v1/stat/user/sum?dt_start=2021-09-01&dt_end=2021-09-02&time_zone=0", 400},
      {"/morla/api/v1/stat/root/realtime?start_at=0&end_at=60", 401},
      {"/morla/api/v1/stat/overview/daily?dt_start=2021-09-01&dt_end=2021-09-02", 400},
  };
  // Checked ahead on the loops, and by the handlers themselves.
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "checks ahead" : "checks by the handlers");
    web::ServerOptions opts = Options(auth);
    if (!ahead) opts.auth_url.clear();
    web::Server server(&router_, opts);
    ASSERT_TRUE(server.Start().ok());
    const uint64_t refused_before = common::CountsOfAuth().refused;
    const int asked_before = auth.Requests();
    int sent = 0;
    for (const auto& headers : kNoRoot) {
      for (const auto& route : routes) {
        SCOPED_TRACE(route.target);
        const Reply r = orvane_test::Get(server.Port(), route.target, headers);
        EXPECT_EQ(r.status, route.status) << r.error;
        EXPECT_EQ(r.body, R"({"errno":101})");
        ++sent;
      }
    }
    EXPECT_EQ(auth.Requests(), asked_before);
    EXPECT_EQ(common::CountsOfAuth().refused - refused_before, static_cast<uint64_t>(sent));
    // A token that names its root user is still asked about, and accepted.
    const Reply r = orvane_test::Get(server.Port(), kTotal, kCaller);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(auth.Requests(), asked_before + 1);
    server.Stop();
  }
}

}  // namespace
}  // namespace orvane::biz
