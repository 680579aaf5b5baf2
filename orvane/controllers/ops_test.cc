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
#include <functional>
#include <future>
#include <map>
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
      {"refused", FreePort(), "failed"},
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
    EXPECT_LT(took, std::chrono::seconds(10)) << "bounded by 1 s, not by the server";
    EXPECT_EQ(r.body, R"({"status":"unavailable","mysql":")" + c.reason + R"(","redis":"ok"})");
    EXPECT_EQ(Get(o.port(), "/healthz").status, 200);
    // The answers within the next second are the same probe's.
    EXPECT_EQ(Get(o.port(), "/readyz").body, r.body);
    EXPECT_EQ(o.Signal(SIGTERM), 0);
    // The client's own text (user and host names) is in the log, once.
    if (c.name == "refused") {
      const std::string log = o.Log();
      const size_t at = log.find("[readyz] mysql failed: ");
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.find("Can't connect", at), std::string::npos) << log;
      EXPECT_EQ(log.find("[readyz] mysql", at + 1), std::string::npos) << log;
      EXPECT_EQ(log.find("s3cretPW"), std::string::npos) << log;
    }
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
  // A result is reused for a second: the stall shows within a few.
  Reply stalled;
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       stalled.status != 503 && Clock::now() < until;) {
    stalled = Get(o.port(), "/readyz");
  }
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_EQ(stalled.body.rfind(R"({"status":"unavailable","mysql":"ok","redis":")", 0), 0u)
      << stalled.body;
  EXPECT_EQ(stalled.body.find(R"("redis":"ok")"), std::string::npos) << stalled.body;

  EXPECT_EQ(Get(o.port(), sum, caller).status, 200);  // from MySQL; the cache read fails
  Reply cooling;
  for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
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

// Connections MariaDB has accepted so far, by its own count.
long ServerConnections() {
  const std::vector<std::string> rows =
      testing_util::Sql("morla_report", "SHOW GLOBAL STATUS LIKE 'Connections'");
  if (rows.size() != 1) return -1;
  return std::atol(rows[0].substr(rows[0].find('\t') + 1).c_str());
}

// count GETs of target on one kept-alive connection; the statuses seen.
std::map<int, int> GetMany(unsigned short port, const std::function<std::string(int)>& target,
                           int count, const Headers& headers = {}) {
  std::map<int, int> statuses;
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::flat_buffer buf;
    for (int i = 0; i < count; ++i) {
      stream.expires_after(std::chrono::seconds(20));
      http::write(stream, MakeRequest("GET", target(i), headers, ""));
      http::response<http::string_body> res;
      http::read(stream, buf, res);
      ++statuses[static_cast<int>(res.result_int())];
    }
  } catch (const std::exception&) {
    ++statuses[0];
  }
  return statuses;
}

// A flood of /readyz costs the database a probe per second, not a connection
// per call, and holds no handler thread: uncached statistics requests sent
// meanwhile are all answered, through a small handler queue.
TEST(OpsRoutesTest, ReadinessFloodMakesFewConnectionsAndLeavesTheHandlersAlone) {
  Orvane o;
  o.sections()["orvane"]["auth_mode"] = "false";
  o.sections()["http"]["threads"] = "2";
  o.sections()["http"]["queue_limit"] = "4";
  for (const char* db : {"db_log", "db_report", "db_user"}) {
    o.sections()[db]["max_idle_conns"] = "4";  // the statistics requests reuse theirs
  }
  ASSERT_TRUE(o.Start()) << o.Output();
  ASSERT_EQ(Get(o.port(), "/readyz").status, 200);
  const long before = ServerConnections();

  constexpr int kFlooders = 12, kEach = 250;  // 3,000 probes
  std::vector<std::future<std::map<int, int>>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(std::async(std::launch::async, [&o] {
      return GetMany(
          o.port(), [](int) { return std::string("/readyz"); }, kEach);
    }));
  }
  // Two callers, each on a range no one asked for before (no cache).
  const Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", "1001_t"}};
  std::vector<std::future<std::map<int, int>>> stats;
  for (int c = 0; c < 2; ++c) {
    stats.push_back(std::async(std::launch::async, [&o, &caller, c] {
      return GetMany(
          o.port(),
          [c](int i) {
            char target[128];
            std::snprintf(target, sizeof target,
                          "/morla/api/v1/stat/root/daily?dt_start=20%02d-%02d-%02d"
                          "&dt_end=2022-12-31&time_zone=0",
                          21 + c, 1 + i / 28 % 12, 1 + i % 28);
            return std::string(target);
          },
          150, caller);
    }));
  }
  std::map<int, int> probes;
  for (auto& f : flood) {
    for (auto [status, n] : f.get()) probes[status] += n;
  }
  for (auto& f : stats) EXPECT_EQ(f.get(), (std::map<int, int>{{200, 150}}));
  EXPECT_EQ(probes, (std::map<int, int>{{200, kFlooders * kEach}}));
  const long made = ServerConnections() - before;
  EXPECT_GE(made, 0);
  EXPECT_LT(made, 100) << "new MariaDB connections during the flood";
  EXPECT_EQ(o.Signal(SIGTERM), 0);
}

}  // namespace
