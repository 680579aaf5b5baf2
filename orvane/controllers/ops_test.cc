// The operations routes of the service binary: /metrics (counts that move
// with the requests, a text that promtool accepts, 403 outside
// private_allow), /healthz and /readyz (503 naming the dependency that does
// not answer, within about a second), and no filter line for any of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "orvane/tests/http_client.h"
#include "orvane/tests/orvane_process.h"
#include "utils/testing/redis_server.h"

namespace {

using namespace orvane_test;
using Clock = std::chrono::steady_clock;

// The value of one series ("name{labels}") in a scraped text; -1 when absent.
double Value(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + head.size() - 1, nullptr);
}

// promtool's verdict on a scraped text: its output, empty when it passed.
std::string Promtool(const std::string& text, const fs::path& dir) {
  const fs::path file = dir / "scrape.txt";
  std::ofstream(file) << text;
  const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + out;
}

TEST(OpsRoutesTest, MetricsCountAnswersAndPassPromtool) {
  const std::string user = "metrics" + std::to_string(getpid());
  const std::string sum = "/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-09-03";
  const Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", user + "_tok"}};
  Orvane o;
  o.sections()["orvane"]["auth_mode"] = "false";
  o.sections()["db_report"]["max_idle_conns"] = "2";
  ASSERT_TRUE(o.Start()) << o.Output();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(o.port(), "/index.html").status, 200);
  EXPECT_EQ(Get(o.port(), "/no/such/path").status, 404);
  EXPECT_EQ(Fetch(o.port(), "POST", "/index.html", {}, "{}").status, 405);
  EXPECT_EQ(Get(o.port(), sum, caller).status, 200);  // a miss, then stored
  EXPECT_EQ(Get(o.port(), sum, caller).status, 200);  // a hit

  Reply first = Get(o.port(), "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = first.body;
  EXPECT_EQ(Promtool(m, o.dir()), "") << m;
  struct Case {
    std::string series;
    double want;
  };
  const Case cases[] = {
      {R"(orvane_http_requests_total{route="/index.html",code="200"})", 3},
      {R"(orvane_http_requests_total{route="/index.html",code="405"})", 1},
      {R"(orvane_http_requests_total{route="other",code="404"})", 1},
      {R"(orvane_http_requests_total{route="/morla/api/v1/stat/root/sum",code="200"})", 2},
      {R"(orvane_http_request_duration_seconds_count{route="/index.html"})", 4},
      {R"(orvane_http_request_duration_seconds_bucket{route="/index.html",le="+Inf"})", 4},
      {R"(orvane_http_request_duration_seconds_count{route="/metrics"})", 0},
      {R"(orvane_cache_requests_total{result="hit"})", 1},
      {R"(orvane_cache_requests_total{result="miss"})", 1},
      {R"(orvane_cache_requests_total{result="error"})", 0},
      {R"(orvane_auth_requests_total{result="ok"})", 0},
      {R"(orvane_scope_refusals_total{reason="wrong_company"})", 0},
      {R"(orvane_scope_refusals_total{reason="unknown_owner"})", 0},
      {R"(orvane_build_info{version="1.0.0"})", 1},
      {R"(orvane_db_pool_connections{db="report",state="in_use"})", 0},
      {R"(orvane_db_pool_connections{db="report",state="idle"})", 1},
      {R"(orvane_db_pool_connections{db="user",state="idle"})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(m, c.series), c.want) << c.series << "\n" << m;
  EXPECT_GE(Value(m, "orvane_http_connections"), 1) << "the scrape's own";
  EXPECT_GT(Value(m, "process_resident_memory_bytes"), 1e6);
  const double started = Value(m, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(started, now - 600) << m;
  EXPECT_LE(started, now + 1) << m;

  // The scrape itself counts once it is answered.
  Reply second = Get(o.port(), "/metrics");
  EXPECT_EQ(Value(second.body, R"(orvane_http_requests_total{route="/metrics",code="200"})"), 1);
  EXPECT_EQ(o.Signal(SIGTERM), 0);
  EXPECT_EQ(o.Log().find("[http] GET /metrics"), std::string::npos) << o.Log();
  EXPECT_NE(o.Log().find("[http] GET /no/such/path"), std::string::npos) << o.Log();
}

// The event loops flush their log lines once per pass, but never after the
// answer: a client that has its answer finds the request's line in the log.
TEST(OpsRoutesTest, RequestLineIsInTheLogWhenTheAnswerArrives) {
  Orvane o;
  ASSERT_TRUE(o.Start()) << o.Output();
  for (int i = 0; i < 40; ++i) {
    const std::string target = "/no/such/path/" + std::to_string(i);
    ASSERT_EQ(Get(o.port(), target).status, 404);
    ASSERT_NE(o.Log().find("[http] GET " + target + " ["), std::string::npos) << o.Log();
  }
  EXPECT_EQ(o.Signal(SIGTERM), 0);
}

TEST(OpsRoutesTest, MetricsOnlyForPrivateCallers) {
  Orvane o;
  o.sections()["orvane"]["private_allow"] = "10.0.0.0/8, fc00::/7";
  ASSERT_TRUE(o.Start()) << o.Output();
  Reply refused = Get(o.port(), "/metrics");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"errno":101})");
  EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(Get(o.port(), "/healthz").status, 200) << "health is for every caller";
  EXPECT_EQ(o.Signal(SIGTERM), 0);
}

TEST(OpsRoutesTest, HealthAndReadinessWriteNoFilterLine) {
  Orvane o;
  ASSERT_TRUE(o.Start()) << o.Output();
  for (const char* target : {"/healthz", "/readyz", "/healthz?x=1"}) {
    Reply r = Get(o.port(), target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, R"({"status":"ok"})") << target;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  }
  EXPECT_EQ(o.Signal(SIGTERM), 0);
  EXPECT_EQ(o.Log().find("[http]"), std::string::npos) << o.Log();
}

// A report database that does not answer: a port that refuses (with a
// password that must not show), and one that accepts and then says nothing,
// as a stalled server does. Both answer 503 within about a second.
TEST(OpsRoutesTest, ReadinessNamesTheDatabaseThatDoesNotAnswer) {
  net::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  silent.listen();  // never accepted: the handshake never comes
  struct Case {
    std::string name;
    unsigned short port;
    std::string reason;
  };
  const Case cases[] = {
      {"refused", FreePort(), "Can't connect"},
      {"silent", silent.local_endpoint().port(), "no answer within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Orvane o;
    o.sections()["db_report"]["url"] =
        "morla:s3cretPW@tcp(127.0.0.1:" + std::to_string(c.port) + ")/morla_report";
    ASSERT_TRUE(o.Start()) << o.Output();
    const auto start = Clock::now();
    Reply r = Get(o.port(), "/readyz");
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 503) << r.body;
    // The client gives up after 20 s; the server would never answer.
    EXPECT_LT(took, std::chrono::seconds(10)) << "bounded by 1 s, not by the server";
    EXPECT_EQ(r.body.rfind(R"({"status":"unavailable","mysql":")", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(,"redis":"ok"})"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("s3cretPW"), std::string::npos) << r.body;
    EXPECT_EQ(Get(o.port(), "/healthz").status, 200);
    EXPECT_EQ(o.Signal(SIGTERM), 0);
  }
}

// Redis that stalls: the ping times out; once a cache read failed, the
// cache's breaker is open and readiness says so without a ping.
TEST(OpsRoutesTest, ReadinessNamesRedisWhileItStalls) {
  const std::string sum = "/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-09-03";
  const Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", "readyz_tok"}};
  testing_util::RedisServer redis;
  Orvane o;
  o.sections()["redis"]["url"] = redis.Url();
  o.sections()["orvane"]["auth_mode"] = "false";
  ASSERT_TRUE(o.Start()) << o.Output();
  EXPECT_EQ(Get(o.port(), "/readyz").status, 200);

  redis.Pause();
  Reply stalled = Get(o.port(), "/readyz");
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_EQ(stalled.body.rfind(R"({"status":"unavailable","mysql":"ok","redis":")", 0), 0u)
      << stalled.body;
  EXPECT_EQ(stalled.body.find(R"("redis":"ok")"), std::string::npos) << stalled.body;

  EXPECT_EQ(Get(o.port(), sum, caller).status, 200);  // from MySQL; the cache read fails
  Reply cooling;
  for (int i = 0; i < 20; ++i) {
    cooling = Get(o.port(), "/readyz");
    if (cooling.body.find("cool-down") != std::string::npos) break;
  }
  EXPECT_EQ(cooling.status, 503);
  EXPECT_NE(cooling.body.find(R"("redis":"cool-down after failures"})"), std::string::npos)
      << cooling.body;
  Reply m = Get(o.port(), "/metrics");
  EXPECT_GE(Value(m.body, R"(orvane_cache_requests_total{result="error"})"), 1) << m.body;
  redis.Resume();
  EXPECT_EQ(o.Signal(SIGTERM), 0);
}

}  // namespace
