// The endpoint handlers driven through the router, against the harness's
// MariaDB and Redis and a local stand-in for the authentication service.
#include "orvane/controllers/biz/orvane_biz.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "orvane/common/common.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/biz/quick_answer.h"
#include "orvane/controllers/router.h"
#include "orvane/models/complete_through.h"
#include "orvane/models/owners.h"
#include "orvane/models/test_fixture.h"
#include "utils/dt.h"
#include "utils/json.h"

namespace orvane::biz {
namespace {

using namespace orvane::testenv;

// A one-route HTTP server on loopback answering every request with a fixed
// JSON body and counting the requests.
class AuthStub {
 public:
  AuthStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AuthStub() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/auth"; }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  int Calls() const { return calls_; }
  void ResetCalls() { calls_ = 0; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++calls_;
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      std::string rsp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, rsp.data(), rsp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_ = R"({"errno":0,"ret":1})";
  std::atomic<int> calls_{0};
};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    controllers::setupRoute(&router_);
    common::AuthMode = false;
    common::SetScope(openScope());  // every caller reads everything, as without a scope
  }
  void TearDown() override {
    common::AuthMode = true;
    common::SetScope(common::TenantScope{});
  }

  static common::TenantScope openScope() {
    common::TenantScope scope;
    scope.mode = common::ScopeMode::kOpen;
    return scope;
  }

  web::Response Call(const std::string& target, const std::string& remote_ip = "127.0.0.1") {
    web::Request req;
    req.method = "GET";
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.remote_ip = remote_ip;
    req.remote = remote_ip + ":40000";
    req.headers = {{"x-us-authtype", "1"}, {"x-us-token", "1001_secret"}};
    web::Response rsp;
    router_.Handle(req, &rsp);
    return rsp;
  }

  // The first half of a request as the server runs it: filters, lookup and
  // Prepare; *req and *rsp must outlive the controller.
  std::unique_ptr<web::Controller> Open(const std::string& target, web::Request* req,
                                        web::Response* rsp) {
    const auto q = target.find('?');
    req->method = "GET";
    req->target = target;
    req->path = target.substr(0, q);
    req->query = q == std::string::npos ? "" : target.substr(q + 1);
    req->headers = {{"x-us-authtype", "1"}, {"x-us-token", "1001_secret"}};
    return router_.Open(*req, rsp);
  }

  web::Router router_;
};

int status(const web::Response& r) { return r.status == 0 ? 200 : r.status; }

constexpr const char* kRoot = "/morla/api/v1/stat/root/";
constexpr const char* kDays = "dt_start=2021-09-01&dt_end=2021-09-03";

TEST_F(HandlersTest, ChecksRunInOrder) {
  AuthStub auth;
  common::AuthMode = true;
  common::URL_AUTH_MORLA = auth.Url();
  Progress("2021-09-01 00:00:00");
  const std::string ok = R"({"errno":0,"ret":1})", no = R"({"errno":0,"ret":0})";
  const std::string days = kDays;
  struct Case {
    std::string target, auth_answer;
    int status;
    std::string body;  // exact, or a prefix when it ends in "..."
    int auth_calls;
    std::string remote_ip = "127.0.0.1";
  } cases[] = {
      // a bad date is answered before a refused token
      {std::string(kRoot) + "daily?dt_end=2021-09-03&time_zone=20", no, 400, R"({"errno":158})", 0},
      {std::string(kRoot) + "sum?dt_start=2021-09-01&dt_end=2021-02-30", no, 400,
       R"({"errno":158})", 0},
      // a refused token is answered before a bad time zone
      {std::string(kRoot) + "daily?" + days + "&time_zone=20", no, 400, R"({"errno":101})", 1},
      {std::string(kRoot) + "daily?" + days + "&time_zone=13", ok, 400, R"({"errno":158})", 1},
      {std::string(kRoot) + "daily?" + days + "&time_zone=-12", ok, 200,
       R"({"errno":0,"morla_data_list":[...)", 1},
      {std::string(kRoot) + "total", no, 400, R"({"errno":101})", 1},
      {std::string(kRoot) + "realtime?start_at=0&end_at=60", no, 401, R"({"errno":101})", 1},
      // missing ids are answered before any authentication call
      {"/morla/api/v1/stat/project/daily?" + days, ok, 400, R"({"errno":158})", 0},
      {"/morla/api/v1/stat/project/total", ok, 400, R"({"errno":158})", 0},
      {"/morla/api/v1/stat/company/daily?" + days, ok, 400, R"({"errno":158})", 0},
      {"/morla/api/v1/stat/company/sum?" + days + "&company_id=7", no, 400, R"({"errno":101})", 1},
      {"/morla/api/v1/stat/overview/daily?" + days, no, 400, R"({"errno":101})", 1},
      {"/morla/api/v1/stat/overview/sum?" + days, ok, 200, R"({"errno":0,"over_view":{...)", 1},
      // the private route never authenticates, but only serves private callers
      {"/orvane_private/api/v1/stat/root/realtime?user_id=1001&start_at=2021-09-01%2008:00:00"
       "&end_at=2021-09-01%2009:00:00",
       no, 200, R"({"errno":0,"real_time":{"traffic_up":0,"traffic_down":0,"size":0}})", 0},
      {"/orvane_private/api/v1/stat/root/realtime?user_id=1001", ok, 403, R"({"errno":101})", 0,
       "8.8.8.8"},
      {"/index.html", no, 200, R"({"errno":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auth.Answer(c.auth_answer);
    auth.ResetCalls();
    const auto rsp = Call(c.target, c.remote_ip);
    EXPECT_EQ(status(rsp), c.status);
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(rsp.body.starts_with(c.body.substr(0, c.body.size() - 3))) << rsp.body;
    } else {
      EXPECT_EQ(rsp.body, c.body);
    }
    EXPECT_EQ(rsp.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(auth.Calls(), c.auth_calls);

    // The server checks ahead exactly the callers the handler would check,
    // and a decision handed over gives the same answer with no call.
    web::Request req;
    web::Response ahead_rsp;
    auto ctl = Open(c.target, &req, &ahead_rsp);
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->AuthAheadQuery().has_value(), c.auth_calls == 1);
    if (c.auth_calls != 1) continue;
    EXPECT_EQ(ctl->AuthAheadQuery()->token, "1001_secret");
    auth.ResetCalls();
    ctl->SetAuthAhead(c.auth_answer == ok);
    web::Router::Run(ctl.get(), req, &ahead_rsp);
    EXPECT_EQ(status(ahead_rsp), c.status);
    EXPECT_EQ(ahead_rsp.body, rsp.body);
    EXPECT_EQ(auth.Calls(), 0);
  }
  // The tenant scope is checked after the dates, the ids and the token, and
  // before the time zone; 1001 has no company, so every project and company
  // is refused to it.
  common::SetScope(common::TenantScope{});
  models::ForgetOwners();
  const std::string project = "/morla/api/v1/stat/project/sum?";
  const struct {
    std::string target, auth_answer, body;
    int status;
  } scoped[] = {
      {project + "dt_start=2021-02-30&project_id=p1", no, R"({"errno":158})", 400},
      {project + days + "&project_id=p1", no, R"({"errno":101})", 400},
      {project + days + "&project_id=p1&time_zone=20", ok, R"({"errno":103})", 403},
      {"/morla/api/v1/stat/company/sum?" + days + "&company_id=7", ok, R"({"errno":103})", 403},
  };
  for (const auto& c : scoped) {
    SCOPED_TRACE(c.target);
    auth.Answer(c.auth_answer);
    const auto rsp = Call(c.target);
    EXPECT_EQ(rsp.body, c.body);
    EXPECT_EQ(status(rsp), c.status);
  }
  auth.Answer(ok);
  EXPECT_EQ(status(Call(std::string(kRoot) + "total")), 200);  // the caller's own figures
  common::SetScope(openScope());

  // With auth_mode off nobody is checked.
  common::AuthMode = false;
  web::Request req;
  web::Response rsp;
  auto ctl = Open(std::string(kRoot) + "total", &req, &rsp);
  ASSERT_TRUE(ctl);
  EXPECT_FALSE(ctl->AuthAheadQuery());
}

TEST_F(HandlersTest, DailySeriesHaveOneRowPerDateCarryingTheId) {
  // Local date 2021-09-02 at UTC+8 only; the 16:00 UTC hour counts for it.
  RootHour("1001", "2021-09-01 16:00:00", 7);
  ProjectHour("p1", "1001", "2021-09-01 16:00:00", 7);
  struct Case {
    std::string path, id_param, id_key, id;
  } cases[] = {
      {"root/daily", "", "user_id", "1001"},
      {"user/daily", "", "user_id", "1001"},
      {"project/daily", "&project_id=p1", "project_id", "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto rsp = Call("/morla/api/v1/stat/" + c.path + "?dt_start=2021-9-1&dt_end=2021-09-03" +
                          "&time_zone=-8" + c.id_param);
    ASSERT_EQ(status(rsp), 200) << rsp.body;
    const auto j = utils::Json::parse(rsp.body);
    const auto& list = j["morla_data_list"];
    ASSERT_EQ(list.size(), 3u) << rsp.body;
    const char* dates[] = {"2021-09-01", "2021-09-02", "2021-09-03"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i]["dt"], dates[i]);
      EXPECT_EQ(list[i][c.id_key], c.id);
      EXPECT_EQ(list[i]["traffic_up"], i == 1 ? 7 : 0);
      EXPECT_EQ(list[i]["user_name"], "");
      EXPECT_EQ(list[i]["project_name"], "");
    }
  }
  // The date typed as 2021-9-1 reached the key normalised.
  EXPECT_GT(CacheTtl("qx_rd__2021-09-01_2021-09-04_1001_-8"), 0);

  EXPECT_EQ(Call(std::string(kRoot) + "daily?dt_start=2021-09-03&dt_end=2021-09-02").body,
            R"({"errno":0,"morla_data_list":[]})");
}

// A series with a row for every date is answered from the text written to
// the cache; the answers read back from the cache must be the same bytes.
TEST_F(HandlersTest, FreshDailyAnswersMatchTheCachedOnes) {
  for (const char* hour : {"2021-09-01 01:00:00", "2021-09-01 16:00:00", "2021-09-02 17:00:00"}) {
    RootHour("1001", hour, 7);
    ProjectHour("p1", "1001", hour, 9);
  }
  const std::string days = "dt_start=2021-09-01&dt_end=2021-09-03&time_zone=-8";
  for (const std::string& path :
       {"root/daily?" + days, "user/daily?" + days, "project/daily?project_id=p1&" + days,
        std::string("root/daily?dt_start=2021-08-31&dt_end=2021-09-03&time_zone=-8")}) {
    SCOPED_TRACE(path);
    const auto fresh = Call("/morla/api/v1/stat/" + path);
    ASSERT_EQ(status(fresh), 200) << fresh.body;
    EXPECT_EQ(utils::Json::parse(fresh.body)["morla_data_list"].size(),
              path.find("08-31") != std::string::npos ? 4u : 3u);
    const auto cached = Call("/morla/api/v1/stat/" + path);
    EXPECT_EQ(cached.body, fresh.body);
  }
}

// Every statistics answer names how far the figures are complete, fresh or
// cached, refused or not; the body is the one served without the watch.
TEST_F(HandlersTest, StatisticsAnswersCarryCompleteThrough) {
  RootHour("1001", "2021-09-01 01:00:00", 7);
  Report(
      "insert into cr_report_status (status_id, status_code, status_dt) values "
      "('002','OK','2021-09-02 05:00:00'),('003','START','2021-09-02 04:00:00')");
  auto header = [](const web::Response& r) -> std::string {
    std::string value = "(none)";
    for (const auto& [name, v] : r.headers) {
      if (name == models::kCompleteThroughHeader) value = v;
    }
    return value;
  };
  const std::string sum = std::string(kRoot) + "sum?" + kDays + "&time_zone=0";
  const auto plain = Call(sum);  // no watch: no header, the answer cached
  ASSERT_EQ(status(plain), 200) << plain.body;
  EXPECT_EQ(header(plain), "(none)");

  models::CompleteThroughWatch watch(common::DBmysqlReport, std::chrono::seconds(60));
  models::CompleteThrough = &watch;
  for (const std::string& target :
       {sum, std::string(kRoot) + "daily?" + kDays + "&time_zone=0", std::string(kRoot) + "total",
        std::string(kRoot) + "sum?dt_start=2021-13-01&dt_end=2021-09-03",
        std::string("/morla/api/v1/stat/overview/sum?") + kDays}) {
    SCOPED_TRACE(target);
    const auto rsp = Call(target);
    EXPECT_EQ(header(rsp), "2021-09-02T04:00:00Z");
  }
  const auto cached = Call(sum);
  EXPECT_EQ(cached.body, plain.body);
  EXPECT_EQ(header(Call("/index.html")), "(none)");
  models::CompleteThrough = nullptr;
}

TEST_F(HandlersTest, TotalWithoutRowsAndWithoutCaller) {
  web::Request req;
  req.method = "GET";
  req.target = req.path = std::string(kRoot) + "total";
  web::Response rsp;
  router_.Handle(req, &rsp);
  EXPECT_EQ(status(rsp), 200);
  const auto j = utils::Json::parse(rsp.body);
  EXPECT_EQ(j["errno"], 0);
  EXPECT_EQ(j["morla_data"]["traffic_up"], 0);
  EXPECT_EQ(j["dt_start"], "");
  EXPECT_EQ(j["dt_end"], "");
  EXPECT_GT(CacheTtl("qx_rt__"), 0);
}

// GET commands Redis has run so far.
long long RedisGets() {
  utils::Error err;
  auto reply = cache::Get().Do({"INFO", "commandstats"}, &err);
  if (!err.ok() || !reply || !reply->str) return -1;
  const std::string info(reply->str, reply->len);
  const auto at = info.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + 18));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The server reads a cached route's key ahead and hands the outcome to the
// handler: the key must be the one the handler caches under, and a value
// handed over must stand in for the handler's own read.
TEST_F(HandlersTest, CachedRoutesReadAheadTheKeyTheyCache) {
  RootHour("1001", "2021-09-02 01:00:00", 4242);
  ProjectHour("p1", "1001", "2021-09-02 01:00:00", 4242);
  OverViewHour("c1", "2021-09-02 01:00:00", 1, 1, 4242);
  const std::string days = std::string(kDays) + "&time_zone=-8";
  const std::string api = "/morla/api/v1/stat/";
  const std::string targets[] = {
      api + "root/daily?" + days,
      api + "root/sum?" + days,
      api + "root/total",
      api + "project/daily?project_id=p1&" + days,
      api + "project/sum?project_id=p1&" + days,
      api + "project/total?project_id=p1",
      api + "user/daily?" + days,
      api + "user/sum?" + days,
      api + "user/total",
      api + "company/daily?company_id=c1&" + kDays,
      api + "company/sum?company_id=c1&" + kDays,
  };
  auto open = [&](const std::string& target, web::Request* req, web::Response* rsp) {
    const auto q = target.find('?');
    req->method = "GET";
    req->target = target;
    req->path = target.substr(0, q);
    req->query = q == std::string::npos ? "" : target.substr(q + 1);
    req->remote_ip = "127.0.0.1";
    req->remote = "127.0.0.1:40000";
    req->headers = {{"x-us-authtype", "1"}, {"x-us-token", "1001_secret"}};
    return router_.Open(*req, rsp);
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const auto fresh = Call(target);
    ASSERT_EQ(status(fresh), 200);
    ASSERT_NE(fresh.body.find("4242"), std::string::npos) << fresh.body;

    web::Request req;
    web::Response rsp;
    auto ctl = open(target, &req, &rsp);
    ASSERT_TRUE(ctl);
    const std::string key = ctl->ReadAheadKey();
    EXPECT_GT(CacheTtl(key), 0) << key;
    utils::Error err;
    auto cached = cache::Get().Do({"GET", key}, &err);
    ASSERT_TRUE(cached && cached->str) << key;
    const std::string tampered = Replaced(std::string(cached->str, cached->len), "4242", "7373");

    const long long gets = RedisGets();
    ctl->SetAhead({key, true, tampered});
    web::Router::Run(ctl.get(), req, &rsp);
    EXPECT_EQ(status(rsp), 200);
    EXPECT_EQ(rsp.body, Replaced(fresh.body, "4242", "7373"));
    EXPECT_EQ(RedisGets(), gets) << "the handler read the key again";

    // A value for another key is not taken.
    web::Request req2;
    web::Response rsp2;
    auto other = open(target, &req2, &rsp2);
    ASSERT_TRUE(other);
    other->SetAhead({key + "x", true, tampered});
    web::Router::Run(other.get(), req2, &rsp2);
    EXPECT_EQ(rsp2.body, fresh.body);
  }
  // Routes that read no cache name no key.
  for (const std::string& target :
       {std::string("/index.html"), api + "overview/sum?" + kDays, api + "root/realtime"}) {
    web::Request req;
    web::Response rsp;
    auto ctl = open(target, &req, &rsp);
    ASSERT_TRUE(ctl) << target;
    EXPECT_EQ(ctl->ReadAheadKey(), "") << target;
  }
}

// Statements MariaDB has executed on prepared statements (the service's
// queries; the harness's own SQL goes as text and is not counted).
long long StatementsExecuted() {
  const auto rows = testing_util::Sql("morla_report", "show global status like 'Com_stmt_execute'");
  if (rows.size() != 1) return -1;
  return std::stoll(rows[0].substr(rows[0].find('\t') + 1));
}

// A daily route answers at most ten years of dates; a longer range is
// refused as a bad date is: before the token check, the cache and MySQL.
TEST_F(HandlersTest, DailyRangesAreBoundedToTenYears) {
  AuthStub auth;
  auth.Answer(R"({"errno":0,"ret":0})");  // refuses every token
  common::AuthMode = true;
  common::URL_AUTH_MORLA = auth.Url();
  const std::string start = "2021-01-01";
  const std::string last_accepted = utils::AddDays(start, 3659);  // 3660 dates
  const std::string first_refused = utils::AddDays(start, 3660);  // 3661 dates
  const std::string api = "/morla/api/v1/stat/";
  struct Case {
    std::string route;  // with its id parameter
    bool bounded;
  } cases[] = {
      {"root/daily?", true},
      {"project/daily?project_id=p1&", true},
      {"user/daily?", true},
      {"overview/daily?", true},
      {"company/daily?company_id=7&", true},
      {"root/sum?", false},
      {"company/sum?company_id=7&", false},
  };
  for (const auto& c : cases) {
    for (const auto& [end, refused] :
         {std::pair{last_accepted, false}, std::pair{first_refused, c.bounded}}) {
      const std::string target = api + c.route + "dt_start=" + start + "&dt_end=" + end;
      SCOPED_TRACE(target);
      auth.ResetCalls();
      const long long gets = RedisGets(), statements = StatementsExecuted();
      const auto rsp = Call(target);
      EXPECT_EQ(status(rsp), 400);
      if (refused) {
        EXPECT_EQ(rsp.body, R"({"errno":158})");
        EXPECT_EQ(auth.Calls(), 0);
        EXPECT_EQ(RedisGets(), gets);
        EXPECT_EQ(StatementsExecuted(), statements);
      } else {
        EXPECT_EQ(rsp.body, R"({"errno":101})");  // the dates passed, the token did not
        EXPECT_EQ(auth.Calls(), 1);
      }
    }
  }
  EXPECT_EQ(Call(api + "root/daily?dt_start=0001-01-01&dt_end=9999-12-31").body,
            R"({"errno":158})");

  common::AuthMode = false;
  const auto full = Call(api + "root/daily?dt_start=" + start + "&dt_end=" + last_accepted);
  ASSERT_EQ(status(full), 200);
  const auto list = utils::Json::parse(full.body)["morla_data_list"];
  ASSERT_EQ(list.size(), 3660u);
  EXPECT_EQ(list[3659]["dt"], last_accepted);
  // A range whose end precedes its start stays an empty series, however long.
  EXPECT_EQ(Call(api + "root/daily?dt_start=9999-12-31&dt_end=0001-01-01").body,
            R"({"errno":0,"morla_data_list":[]})");
}

// The server reads a request's cache key ahead before its handler runs: the
// two share one reading of the dates, so a bad date is logged once, exactly
// as by the handler alone, and dt_end is not read after a bad dt_start.
TEST_F(HandlersTest, BadDateIsLoggedOnceWithReadAhead) {
  const std::string bad = "dt_start=2021-q7-01&dt_end=2021-w9-01";
  for (const std::string& target :
       {std::string(kRoot) + "daily?" + bad, "/morla/api/v1/stat/project/sum?project_id=p1&" + bad,
        "/morla/api/v1/stat/company/daily?company_id=7&" + bad}) {
    SCOPED_TRACE(target);
    testing_util::LogCapture alone;
    EXPECT_EQ(Call(target).body, R"({"errno":158})");
    const auto alone_lines = alone.Lines();

    testing_util::LogCapture ahead;
    web::Request req;
    web::Response rsp;
    auto ctl = Open(target, &req, &rsp);
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->ReadAheadKey(), "");
    web::Router::Run(ctl.get(), req, &rsp);
    EXPECT_EQ(rsp.body, R"({"errno":158})");
    const auto ahead_lines = ahead.Lines();

    // The same lines (a stack trace line may differ in its frames).
    ASSERT_EQ(ahead_lines.size(), alone_lines.size());
    int bad_start_lines = 0;
    for (size_t i = 0; i < ahead_lines.size(); ++i) {
      EXPECT_EQ(ahead_lines[i].level, alone_lines[i].level);
      const bool names_start = ahead_lines[i].text.find("\"q7\"") != std::string::npos;
      bad_start_lines += names_start;
      if (names_start) {
        EXPECT_EQ(ahead_lines[i].text, alone_lines[i].text);
      }
      EXPECT_EQ(ahead_lines[i].text.find("w9"), std::string::npos) << ahead_lines[i].text;
    }
    EXPECT_EQ(bad_start_lines, 1);
  }
}

// A value read ahead is answered on the socket thread only when the handler
// then needs nothing that blocks or takes long.
TEST_F(HandlersTest, QuickOnlyWhenTheValueAnswersAtOnce) {
  common::MorlaData row;
  row.Dt = "2021-09-01";
  const std::string one_row = utils::EncodeValue(std::vector<common::MorlaData>{row});
  const std::string sum = utils::EncodeValue(common::MorlaData{});
  const std::string large = utils::EncodeValue(std::vector<common::MorlaData>(200, row));
  ASSERT_GT(large.size(), kQuickValueBytes);
  const std::string api = "/morla/api/v1/stat/";
  const std::string quarter = "dt_start=2021-01-01&dt_end=" + utils::AddDays("2021-01-01", 91);
  const std::string longer = "dt_start=2021-01-01&dt_end=" + utils::AddDays("2021-01-01", 92);
  struct Case {
    std::string target, value;
    bool auth, quick;
  } cases[] = {
      {api + "root/daily?" + quarter, one_row, false, true},
      {api + "root/daily?" + quarter, one_row, true, false},      // the caller is checked
      {api + "root/daily?" + quarter, "not json", false, false},  // MySQL answers
      {api + "root/daily?" + quarter, sum, false, false},         // not a list
      {api + "root/daily?" + quarter, large, false, false},
      {api + "root/daily?" + longer, one_row, false, false},  // a long gap filling
      {api + "user/daily?" + longer, "[]", false, false},
      {api + "project/daily?project_id=p&" + quarter, "[]", false, true},
      {api + "root/sum?" + longer, sum, false, true},
      {api + "root/sum?" + longer, "{\"traffic_up\":\"x\"}", false, false},
      {api + "user/total", R"({"errno":0,"morla_data":)" + sum + R"(,"dt_start":"","dt_end":""})",
       false, true},
      {api + "company/daily?company_id=7&" + quarter, R"({"over_view_list":[]})", false, true},
      {api + "company/daily?company_id=7&" + longer, R"({"over_view_list":[]})", false, false},
      {api + "company/sum?company_id=7&" + longer, "{}", false, true},
      {api + "company/sum?company_id=7&" + longer, "[]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.value.substr(0, 40));
    common::AuthMode = c.auth;
    web::Request req;
    web::Response rsp;
    auto ctl = Open(c.target, &req, &rsp);
    ASSERT_TRUE(ctl);
    const std::string key = ctl->ReadAheadKey();
    ASSERT_NE(key, "");
    EXPECT_EQ(ctl->QuickWhenFound({key, true, c.value}), c.quick);
  }
}

TEST_F(HandlersTest, MySQLStoppedAnswersFromCacheOr199) {
  RootHour("1001", "2021-09-02 01:00:00", 11);
  const std::string daily = std::string(kRoot) + "daily?" + kDays;
  const std::string sum = std::string(kRoot) + "sum?" + kDays;
  const auto fresh_daily = Call(daily), fresh_sum = Call(sum);
  ASSERT_EQ(status(fresh_daily), 200);
  ASSERT_EQ(status(fresh_sum), 200);
  {
    Restart restart{"start-mysql"};
    Harness("stop-mysql");
    EXPECT_EQ(Call(daily).body, fresh_daily.body);
    EXPECT_EQ(Call(sum).body, fresh_sum.body);
    for (const std::string& target :
         {std::string(kRoot) + "daily?dt_start=2021-09-02&dt_end=2021-09-03",
          "/morla/api/v1/stat/overview/daily?" + std::string(kDays),
          std::string("/morla/api/v1/stat/user/total")}) {
      const auto rsp = Call(target);
      EXPECT_EQ(status(rsp), 500) << target;
      EXPECT_EQ(rsp.body, R"({"errno":199})") << target;
    }
  }
  const auto back = Call(std::string(kRoot) + "daily?dt_start=2021-09-02&dt_end=2021-09-03");
  EXPECT_EQ(status(back), 200) << back.body;
  EXPECT_TRUE(back.body.find("\"traffic_up\":11") != std::string::npos) << back.body;
}

TEST_F(HandlersTest, RedisStoppedAnswersFromMySQL) {
  RootHour("1001", "2021-09-02 01:00:00", 11);
  {
    Restart restart{"start-redis"};
    Harness("stop-redis");
    for (int i = 0; i < 2; ++i) {
      const auto rsp = Call(std::string(kRoot) + "sum?" + kDays);
      EXPECT_EQ(status(rsp), 200);
      EXPECT_TRUE(rsp.body.starts_with(R"({"errno":0,"morla_data":{"traffic_up":11,)")) << rsp.body;
    }
  }
  // Back up: answers are cached again.
  EXPECT_EQ(status(Call(std::string(kRoot) + "sum?" + kDays)), 200);
  EXPECT_GT(CacheTtl("qx_rs__2021-09-01_2021-09-04_1001_0"), 0);
}

}  // namespace
}  // namespace orvane::biz
