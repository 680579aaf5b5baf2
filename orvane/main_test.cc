// The service binary over real sockets: start-up, answers, log lines, the
// end signal and the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "orvane/tests/orvane_process.h"
#include "orvane/web/conn_limit.h"
#include "utils/testing/redis_server.h"
#include "utils/testing/testing.h"

namespace {

using namespace orvane_test;

// The log is read twice: while the service runs, to show what a plain request leaves behind, and
// after the end signal, when the closing lines of the pools are in it too.
TEST(OrvaneMainTest, ServesLogsAndEndsCleanlyOnSigterm) {
  Orvane o;
  ASSERT_TRUE(o.Start()) << o.Output();
  std::string port = std::to_string(o.port());

  // No authentication headers are sent. The request is still answered 200, and the missing type
  // shows up in the log as auth type 0. The body {"errno":0} has 11 characters, which is the
  // content-length expected.
  Reply index = Get(o.port(), "/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, R"({"errno":0})");
  EXPECT_EQ(index.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(index.headers["content-length"], "11");
  std::string log = o.Log();
  // A bare /index.html answered 200 must leave no [http] line. The same path with a query does
  // leave one, as the list further down requires.
  EXPECT_EQ(log.find("[http]"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR 出现未定义鉴权类型。auth type:0\n"), std::string::npos) << log;

  // One segment more than the known route is a 404, while the exact route with the wrong method is
  // a 405. Both refusals must be logged.
  EXPECT_EQ(Get(o.port(), "/morla/api/v1/stat/root/daily/extra").status, 404);
  Reply post = Fetch(o.port(), "POST", "/morla/api/v1/stat/root/daily", {}, "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed");
  // The mixed-case header names must be matched like the lower-case ones. The log gives only the
  // length of a rejected token: 1001_tok3nA_x has 13 characters and 9_tok3nB has 8. The third
  // token is there for the search for token text below.
  Get(o.port(), "/index.html", {{"X-US-AUTHTYPE", "1"}, {"x-Us-ToKeN", "1001_tok3nA_x"}});
  Get(o.port(), "/index.html?a=1", {{"x-us-authtype", "2"}, {"x-us-token", "9_tok3nB"}});
  Get(o.port(), "/index.html", {{"x-us-authtype", "1"}, {"x-us-token", "1001_tok3nC"}});

  EXPECT_EQ(o.Signal(SIGTERM), 0);
  log = o.Log();
  for (std::string line : std::vector<std::string>{
           "INFO [setup http] addr:'127.0.0.1:" + port + "', show: [false, false]\n",
           std::string("INFO Run...\n"),
           "INFO [http] GET /morla/api/v1/stat/root/daily/extra [127.0.0.1:",
           "INFO [http] POST /morla/api/v1/stat/root/daily [127.0.0.1:",
           "INFO [http] GET /index.html?a=1 [127.0.0.1:",
           std::string("ERROR 出现未定义token 3。token:(len=13)\n"),
           std::string("ERROR 出现未定义token 4。token:(len=8)\n"),
           std::string("[redis pool close]"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // All three tokens sent above contain tok3n, so this one search shows that none of them was
  // written to the log in full.
  EXPECT_EQ(log.find("tok3n"), std::string::npos);
  EXPECT_EQ(log.find("WARN"), std::string::npos);  // authentication stays on without the key
  // The start line goes to the default output, before the log file is loaded.
  EXPECT_NE(ReadFile(o.dir() / "out.txt").find("Start orvane, version:1.0.0"), std::string::npos);
  // The pools close in their order, Redis last.
  size_t db = log.find("[db closed]"), redis = log.find("[redis pool close]");
  // A missing "[db closed]" fails here too: find() then gives npos, the largest size_t, which is
  // not below the position of the Redis line. That line itself is required by the list above.
  EXPECT_LT(db, redis);
}

TEST(OrvaneMainTest, FailedStartUpsExitOne) {
  struct Case {
    std::string name;
    // Runs before Start(), on the sections the service will be started with.
    std::function<void(Orvane&)> edit;
    // Text that the output must contain, so that a start-up failing for some other reason does not
    // pass.
    std::string says;
  } cases[] = {
      {"no orvane section", [](Orvane& o) { o.sections().erase("orvane"); }, "orvane"},
      {"empty project list url",
       [](Orvane& o) { o.sections()["url"]["url_get_project_list"] = ""; },
       "URL_GET_PROJECT_LIST 未定义"},
      {"empty auth url", [](Orvane& o) { o.sections()["url"]["url_auth_morla"] = ""; },
       "URL_AUTH_MORLA 未定义"},
      {"empty addr", [](Orvane& o) { o.sections()["http"]["addr"] = ""; },
       "Http addr can't be empty!"},
      {"no db_report section", [](Orvane& o) { o.sections().erase("db_report"); }, "db_report"},
      {"redis down",
       [](Orvane& o) {
         o.sections()["redis"]["url"] = "redis://127.0.0.1:" + std::to_string(FreePort());
       },
       ""},
      {"bad private_allow",
       [](Orvane& o) { o.sections()["orvane"]["private_allow"] = "10.0.0.0/40"; }, "private_allow"},
      {"misspelt tenant_scope", [](Orvane& o) { o.sections()["orvane"]["tenant_scope"] = "opne"; },
       "tenant_scope must be company or open"},
      {"unreadable certificate",
       [](Orvane& o) {
         // HTTPS has to be switched on and given a port before the certificate matters. Neither
         // file exists; the message is expected to name the certificate.
         o.sections()["http"]["nerva_enable_https"] = "true";
         o.sections()["http"]["nerva_https_port"] = std::to_string(FreePort());
         o.sections()["http"]["nerva_https_certfile"] = "/nonexistent.pem";
         o.sections()["http"]["nerva_https_keyfile"] = "/nonexistent.key";
       },
       "/nonexistent.pem"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orvane o;
    c.edit(o);
    EXPECT_FALSE(o.Start());
    EXPECT_EQ(o.status(), 1) << o.Output();
    std::string out = o.Output();
    // Either severity word will do, as the cases fail at different points of the start-up.
    EXPECT_TRUE(out.find("FATAL") != std::string::npos || out.find("CRITICAL") != std::string::npos)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }

  // A port already taken: "Run..." and the listen error, exit status 1.
  Orvane o;
  net::io_context ioc;
  // Constructing the acceptor with an endpoint binds and listens at once, so the port is taken for
  // the rest of the test. The io_context is never run, since no connection has to be accepted.
  tcp::acceptor holder(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port()));
  EXPECT_TRUE(o.RunToExit());
  EXPECT_EQ(o.status(), 1);
  // The two lines must follow each other directly. "Run..." is written before the port is opened,
  // so that line alone does not prove that the service is listening.
  EXPECT_NE(o.Log().find("INFO Run...\nFATAL listen tcp 127.0.0.1:" + std::to_string(o.port())),
            std::string::npos)
      << o.Output();

  // No profile at all.
  Orvane none;
  // Both the file and the sections go, so that neither is left for the start-up to read. Only the
  // exit status is checked here, not the text.
  fs::remove(none.dir() / "log.properties");
  none.sections().clear();
  EXPECT_FALSE(none.Start());
  EXPECT_EQ(none.status(), 1);
}

// A Redis that takes connections but never answers: the start-up PING gives
// up after timeout_ms of section redis (default well under a second).
TEST(OrvaneMainTest, RedisTimeoutComesFromTheProfile) {
  net::io_context ioc;
  // Port 0 lets the kernel pick a free one. Nobody calls accept(), yet clients still connect,
  // because the kernel completes the handshake from the listen backlog. The PING is then sent and
  // stays unanswered.
  tcp::acceptor silent(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string url = "redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    const char* timeout_ms;  // nullptr: key missing
    // The lower bound shows that the service really waited, the upper one that it gave up in time.
    // 2400 ms separates the cases: the default must end below it, while a time-out of 2500 ms
    // cannot, with 100 ms to spare.
    std::chrono::milliseconds at_least, below;
  };
  // The whole run is timed, start-up included: the default case must end
  // before the other could.
  for (const Case& c :
       {Case{nullptr, std::chrono::milliseconds(200), std::chrono::milliseconds(2400)},
        Case{"2500", std::chrono::milliseconds(2400), std::chrono::seconds(10)}}) {
    SCOPED_TRACE(c.timeout_ms ? c.timeout_ms : "missing");
    Orvane o;
    o.sections()["redis"]["url"] = url;
    // With nullptr the key is left out of the section altogether, so the service's own default
    // applies.
    if (c.timeout_ms) o.sections()["redis"]["timeout_ms"] = c.timeout_ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(o.RunToExit());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status(), 1) << o.Output();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // The PING comes before the "Run..." line, so a service that gave up on Redis must never have
    // logged it.
    EXPECT_EQ(o.Log().find("INFO Run..."), std::string::npos) << o.Output();
  }
}

TEST(OrvaneMainTest, HttpsAndExplicitAuthOff) {
  Orvane o;
  std::string cert = (o.dir() / "cert.pem").string(), key = (o.dir() / "key.pem").string();
  // Makes a throwaway self-signed certificate with the openssl command, which must be installed.
  // Its output is discarded, so a failure shows only as a non-zero result, and the test stops
  // there since HTTPS cannot start without the files.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  unsigned short tls_port = o.port();  // Start() waits until this port accepts
  auto& http = o.sections()["http"];
  http["nerva_enable_https"] = "true";
  http["nerva_https_addr"] = "127.0.0.1";
  http["nerva_https_port"] = std::to_string(tls_port);
  http["nerva_https_certfile"] = cert;
  http["nerva_https_keyfile"] = key;
  http["addr"] = ":1";  // required, though no plain listener opens
  o.sections()["orvane"]["auth_mode"] = "false";
  ASSERT_TRUE(o.Start()) << o.Output();
  Reply r = FetchTls(tls_port, "/index.html");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"errno":0})");
  // Status 0 stands for no HTTP answer at all: the port speaks TLS only, so a plain request gets
  // nowhere.
  EXPECT_EQ(Get(tls_port, "/index.html").status, 0);  // no plain HTTP
  // SIGINT must end the service as cleanly as SIGTERM does in the other tests.
  EXPECT_EQ(o.Signal(SIGINT), 0);
  // The warning belongs to the explicit "false". The first test leaves the key out and requires
  // that no WARN appears.
  EXPECT_NE(o.Log().find("WARN auth_mode is false"), std::string::npos) << o.Log();
}

TEST(OrvaneMainTest, PrivateRouteOnlyForAllowedCallers) {
  const char* target =
      "/orvane_private/api/v1/stat/root/realtime?user_id=1&start_at=2021-09-01%2008:00:00"
      "&end_at=2021-09-01%2009:00:00";
  Orvane o;
  o.sections()["orvane"]["private_allow"] = "10.0.0.0/8, fc00::/7";
  ASSERT_TRUE(o.Start()) << o.Output();
  Reply refused = Get(o.port(), target);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"errno":101})");
  EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(o.Signal(SIGTERM), 0);

  Orvane loopback;  // the built-in ranges include loopback
  ASSERT_TRUE(loopback.Start()) << loopback.Output();
  Reply allowed = Get(loopback.port(), target);
  // Only the access check matters here, so whatever the handler itself answers is accepted. Ruling
  // out 0 makes sure that there was an answer.
  EXPECT_NE(allowed.status, 403);
  EXPECT_NE(allowed.status, 0);
  EXPECT_EQ(loopback.Signal(SIGTERM), 0);
}

// The overview daily's diagnostic lines reach standard output (the journal
// under systemd) only with overview_stdout on; then one per row read and one
// per date, as before.
TEST(OrvaneMainTest, OverviewDiagnosticLinesOnlyWhenAskedFor) {
  const char* target =
      "/morla/api/v1/stat/overview/daily?dt_start=2021-09-01&dt_end=2021-09-10&company_id=ovd7";
  // Clears rows left by a run that stopped before its own clean-up at the end; they would raise
  // the counts below.
  testing_util::Sql("morla_report", "delete from cr_overview where company_id = 'ovd7'");
  // Ten days with three hours each give 30 rows over 10 dates, the figures behind the counts
  // below.
  for (int day = 1; day <= 10; ++day) {
    for (int hour : {3, 9, 15}) {
      char dt[32];
      std::snprintf(dt, sizeof dt, "2021-09-%02d %02d:00:00", day, hour);
      testing_util::Sql("morla_report",
                        std::string("insert into cr_overview (company_id, dt, cnt_n, cnt_a, size, "
                                    "traffic_up, traffic_down) values ('ovd7','") +
                            dt + "',1,1,1,1,1)");
    }
  }
  // Counts occurrences by searching again one character after each hit. The line end in the search
  // text keeps a longer company id from matching.
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // The service is started anew for each setting, with authentication off so that the requests
  // need no token.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "overview_stdout = true" : "default");
    Orvane o;
    o.sections()["orvane"]["auth_mode"] = "false";
    if (on) o.sections()["orvane"]["overview_stdout"] = "true";
    ASSERT_TRUE(o.Start()) << o.Output();
    for (int i = 0; i < 3; ++i) {
      Reply r = Get(o.port(), target);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // Ending the service before reading out.txt makes sure that the counts are taken from its
    // complete output.
    EXPECT_EQ(o.Signal(SIGTERM), 0);
    const std::string out = ReadFile(o.dir() / "out.txt");
    // Each of the three requests prints its lines again: 3 x 30 = 90 for the rows and 3 x 10 = 30
    // for the dates. By default there must be none.
    EXPECT_EQ(count(out, "req.companyid = ovd7\n"), on ? 3u * 30 : 0u) << out;
    EXPECT_EQ(count(out, "ov.companyid = ovd7\n"), on ? 3u * 10 : 0u) << out;
  }
  testing_util::Sql("morla_report", "delete from cr_overview where company_id = 'ovd7'");
}

// Clients holding more connections than the service has descriptors, most
// of them sending nothing: older silent ones make room, and a real request
// is still answered promptly.
TEST(OrvaneMainTest, ReachableWhileSilentConnectionsExceedTheDescriptorLimit) {
  constexpr int kHeld = 300;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  // The test holds the client ends itself and so needs descriptors too: 300 for the sockets and
  // 200 to spare. The soft limit can be raised only up to the hard one, so it is read back, and
  // the test is skipped if it stays below 500.
  if (own.rlim_cur < kHeld + 200) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kHeld + 200);
    setrlimit(RLIMIT_NOFILE, &own);
    getrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < kHeld + 200) GTEST_SKIP() << "descriptor limit " << own.rlim_cur;

  Orvane o;
  o.set_nofile(128);
  ASSERT_TRUE(o.Start()) << o.Output();
  std::vector<std::unique_ptr<tcp::socket>> held;
  net::io_context ioc;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), o.port());
  // i % 30 == 0 holds for 0, 30 and so on up to 270, so 10 connections send part of a head and 290
  // stay silent.
  for (int i = 0; i < kHeld; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    beast::error_code ec;
    s->connect(ep, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    // A few send half a head: those are never closed to make room.
    if (i % 30 == 0) net::write(*s, net::buffer(std::string("GET /index.html HTTP/1.1\r\nHo")), ec);
    // Keeping the socket in held keeps the connection open until held.clear().
    held.push_back(std::move(s));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "while held" : "after they closed");
    auto t0 = std::chrono::steady_clock::now();
    Reply r = Get(o.port(), "/index.html");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, R"({"errno":0})");
    // Well before the client's own limit (20 s): no held connection is
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Closes the held connections after the first round, so the second shows that the service
    // still answers once they are gone.
    held.clear();
  }
  EXPECT_EQ(o.Signal(SIGTERM), 0);
  // 128 descriptors less the reserve and the loops' authentication clients'
  // share (auth_mode is on).
  const size_t loops = std::max(2u, std::thread::hardware_concurrency());
  const size_t auth =
      loops * orvane::web::AuthConnsPerLoop(1024, loops, 128, orvane::web::kDescriptorReserve);
  // The expected number comes from the same functions and reserve constant that conn_limit.h
  // offers, because it depends on the loop count and so on the machine.
  const size_t cap =
      orvane::web::ComputeCap(10000, 128, orvane::web::kDescriptorReserve + auth).cap;
  EXPECT_NE(o.Log().find("WARN [server] descriptor limit of " + std::to_string(cap) +
                         " connections reached"),
            std::string::npos)
      << o.Log();
}

TEST(OrvaneMainTest, AuthTimeoutLimitsTheTokenCheck) {
  orvane_test::AuthStandInOptions slow;
  slow.delay = std::chrono::seconds(10);
  orvane_test::AuthStandIn auth(slow);
  Orvane o;
  o.sections()["orvane"]["auth_timeout"] = "1";
  o.sections()["url"]["url_auth_morla"] = auth.Url();
  ASSERT_TRUE(o.Start()) << o.Output();
  auto start = std::chrono::steady_clock::now();
  Reply refused = Get(o.port(), "/morla/api/v1/stat/root/total",
                      {{"x-us-authtype", "1"}, {"x-us-token", "1001_tok3n"}});
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_NE(refused.body.find(R"("errno":101)"), std::string::npos) << refused.body;
  EXPECT_GE(spent, std::chrono::milliseconds(900));
  EXPECT_LT(spent, std::chrono::seconds(5));
  // One request only: a check that timed out must not be tried again.
  EXPECT_EQ(auth.Requests(), 1);
  EXPECT_EQ(o.Signal(SIGTERM), 0);
  EXPECT_NE(o.Log().find("ERROR GET \"" + auth.Url() + "\": "), std::string::npos) << o.Log();
}

// A Redis that stalls under a running service: cached routes answer from
// MySQL meanwhile (the read ahead gives up on its connection, the handlers'
// own reads time out), and once Redis resumes they are served and cached
// again.
TEST(OrvaneMainTest, StalledRedisCachedRoutesAnswerFromMySQL) {
  const std::string user = "7301";
  const std::string target = "/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-09-03";
  // The query names no user; 7301 reaches the service only through the token.
  const Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", user + "_tok"}};
  // Leaves exactly one row for the user, so the sum equals up. Redis is not touched, which lets a
  // test tell the sources apart: an old value came from the cache, the new one from MySQL.
  auto set_traffic = [&](int up) {
    testing_util::Sql("morla_report",
                      "delete from cr_data_by_root_user_hour where user_id = '" + user +
                          "'; insert into cr_data_by_root_user_hour (user_id, dt, traffic_up) "
                          "values ('" +
                          user + "', '2021-09-02 01:00:00', " + std::to_string(up) + ")");
  };
  auto traffic = [](const Reply& r) {
    const auto at = r.body.find("\"traffic_up\":");
    // 13 is the length of "traffic_up": with its quotes and colon; the number starts right after
    // it. A body without the key gives -1, which matches none of the values used.
    return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 13);
  };
  testing_util::RedisServer redis;
  Orvane o;
  o.sections()["redis"]["url"] = redis.Url();
  o.sections()["orvane"]["auth_mode"] = "false";
  o.sections()["http"]["threads"] = "8";
  // Without the in-process copy: it would answer the value Redis still
  // holds (11) from memory (local_copy_reader_test.cc).
  o.sections()["redis"]["local_cache_mb"] = "0";
  set_traffic(11);
  ASSERT_TRUE(o.Start()) << o.Output();
  Reply first = Get(o.port(), target, caller);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(traffic(first), 11) << first.body;
  set_traffic(12);
  EXPECT_EQ(traffic(Get(o.port(), target, caller)), 11) << "answered from the cache";

  redis.Pause();
  // The vector has its full size before the threads start, so each can write its own element
  // without moving the others. They are joined before the replies are read.
  std::vector<Reply> stalled(6);
  std::vector<std::thread> callers;
  for (Reply& r : stalled) callers.emplace_back([&] { r = Get(o.port(), target, caller); });
  for (std::thread& t : callers) t.join();
  for (const Reply& r : stalled) {
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    // Redis still holds 11, so 12 can only have been read from MySQL.
    EXPECT_EQ(traffic(r), 12) << r.body;
  }
  redis.Resume();

  // Back: the answer is stored again (in the service's index 4) and then
  // served from the cache.
  redis.Command({"FLUSHALL"});
  Reply back;
  // At most 150 pauses of 100 ms, 15 s plus the time of the requests. The loop ends as soon as an
  // answer has been stored.
  for (int i = 0; i < 150; ++i) {  // past the cache's cool-down
    back = Get(o.port(), target, caller);
    if (redis.Command({"DBSIZE"}, 4) != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(traffic(back), 12) << back.body;
  set_traffic(13);
  // MySQL now has 13, so getting 12 shows that the cache is read again as well as written.
  EXPECT_EQ(traffic(Get(o.port(), target, caller)), 12) << "answered from the cache";
  EXPECT_EQ(o.Signal(SIGTERM), 0);
  EXPECT_NE(o.Log().find("[cache reader] no reply within the command time-out"), std::string::npos);
  testing_util::Sql("morla_report",
                    "delete from cr_data_by_root_user_hour where user_id = '" + user + "'");
}

}  // namespace
