// A reload of the profile behind a real server with the harness's MariaDB
// and Redis: the tenant scope and the authentication settings it changes
// hold for the very next request, whether tokens were checked ahead on the
// socket threads or by the handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/router.h"
#include "orvane/models/owners.h"
#include "orvane/models/test_fixture.h"
#include "orvane/service/reload.h"
#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/cache/redis.h"
#include "utils/json.h"

namespace orvane::service {
namespace {

using namespace orvane::testenv;

// The range covers the hour that SetUp writes for both projects, 2021-09-02 01:00.
const std::string kDays = "dt_start=2021-09-01&dt_end=2021-09-03";
const std::string kSumPA = "/morla/api/v1/stat/project/sum?project_id=pA&" + kDays;
// pB belongs to cB, so rA gets its sum only under an open scope or as an operator; pA is rA's own
// company's project and depends on the token check alone.
const std::string kSumPB = "/morla/api/v1/stat/project/sum?project_id=pB&" + kDays;

// The errno of an answer of rA (company cA); -1 when unreadable.
int64_t askAsRA(unsigned short port, const std::string& target) {
  const orvane_test::Reply r =
      orvane_test::Get(port, target, {{"x-us-authtype", "1"}, {"x-us-token", "rA_t"}});
  try {
    return utils::Json::parse(r.body).at("errno").get<int64_t>();
  } catch (const std::exception&) {
    // Fails the test with the raw answer; the -1 returned after it matches no errno the cases
    // expect.
    ADD_FAILURE() << r.status << " " << r.body;
    return -1;
  }
}

class ReloadAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    // Rows left by an aborted run would clash with the inserts below.
    Log("delete from `user` where user_id in ('rA','rB')");
    Log("delete from project where id in ('pA','pB')");
    Log("insert into `user` (user_id, company_id, create_at) values "
        "('rA','cA','2021-01-01'), ('rB','cB','2021-01-01')");
    Log("insert into project (id, company_id) values ('pA','cA'), ('pB','cB')");
    ProjectHour("pA", "uA", "2021-09-02 01:00:00", 22);
    ProjectHour("pB", "uB", "2021-09-02 01:00:00", 33);
    controllers::setupFilter(&router_);
    controllers::setupRoute(&router_);
    // The loops' clients check tokens ahead at the accepting service.
    web::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.cache_dial = cache::DialSocket;
    // Reload compares a profile with this URL: one naming accepting_ keeps the checks ahead, one
    // naming refusing_ stops them and leaves the check to the handlers.
    opts.auth_url = accepting_.Url();
    server_ = std::make_unique<web::Server>(&router_, opts);
    ASSERT_TRUE(server_->Start().ok());
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/morla-reload-access-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Stopped first, so that no request runs while the process-wide settings below go back to
    // their defaults for the next test.
    server_->Stop();
    Log("delete from `user` where user_id in ('rA','rB')");
    Log("delete from project where id in ('pA','pB')");
    common::AuthMode = true;
    common::AuthTimeout = std::chrono::seconds(30);
    common::AuthAheadAllowed = true;
    common::SetScope(common::TenantScope{});
    models::ForgetOwners();
    std::filesystem::remove_all(dir_);
  }
  // A profile with these [orvane] lines and this authentication URL.
  std::string Profile(const std::string& orvane, const std::string& auth_url) {
    const std::string path = dir_ + "/orvane.ini";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Reload opens the path. Each call overwrites the same file.
    std::ofstream(path) << "[orvane]\nlog_file =\n"
                        << orvane
                        << "\n[http]\nnerva_loglevel = 6\n[url]\nurl_auth_morla = " << auth_url
                        << "\n";
    return path;
  }

  orvane_test::AuthStandIn accepting_{{.keep_heads = false}};
  // Answers with ret 0, which the server turns into errno 101 for the caller.
  orvane_test::AuthStandIn refusing_{{.body = R"({"errno":0,"ret":0})", .keep_heads = false}};
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string dir_;
};

// Each case reloads twice on the same server and asks once after each reload. The first request
// matters too: an owner or a token check kept from it would show in the second answer.
TEST_F(ReloadAccessTest, NextRequestFollowsTheReloadedScopeAndAuthentication) {
  const std::string accepting = accepting_.Url(), refusing = refusing_.Url();
  struct Case {
    const char* what;
    std::string before_orvane, before_url, after_orvane, after_url;
    std::string target;
    int64_t before, after;            // errno of rA's answer
    // nullptr means that neither service may be asked, as with auth_mode off.
    orvane_test::AuthStandIn* asked;  // must get the checks after the reload
  };
  // In the last two cases only the URL changes. Moving to refusing_ no longer matches the start,
  // so the handler asks there and answers 101; moving back matches again, and accepting_ gives 0.
  const Case cases[] = {
      {"scope company -> open", "tenant_scope = company", accepting, "tenant_scope = open",
       accepting, kSumPB, 103, 0, &accepting_},
      {"rA made an operator", "operators = rOp", accepting, "operators = rOp, rA", accepting,
       kSumPB, 103, 0, &accepting_},
      {"auth_mode on: a bad token is refused", "auth_mode = false", refusing, "auth_mode = true",
       refusing, kSumPA, 0, 101, &refusing_},
      {"auth_mode off again: accepted", "auth_mode = true", refusing, "auth_mode = false", refusing,
       kSumPA, 101, 0, nullptr},
      {"checks move to another service", "", accepting, "", refusing, kSumPA, 0, 101, &refusing_},
      {"and back to the start's service", "", refusing, "", accepting, kSumPA, 101, 0, &accepting_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts empty without causing restart warnings, since all keys that Profile writes with these
    // cases are reloadable.
    ProfileText running;
    auto err = Reload(Profile(c.before_orvane, c.before_url), server_.get(), &running);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(askAsRA(server_->Port(), c.target), c.before);
    {
      testing_util::LogCapture log;
      ASSERT_TRUE(Reload(Profile(c.after_orvane, c.after_url), server_.get(), &running).ok());
      EXPECT_FALSE(log.Contains("127.0.0.1")) << "a URL was logged";
    }
    // Counted after the first request, so the differences below belong to the second one alone.
    const int accepted_before = accepting_.Requests(), refused_before = refusing_.Requests();
    EXPECT_EQ(askAsRA(server_->Port(), c.target), c.after);
    const int accepted = accepting_.Requests() - accepted_before;
    const int refused = refusing_.Requests() - refused_before;
    // Checked in both directions: the named service was asked and the other was not.
    EXPECT_EQ(accepted > 0, c.asked == &accepting_) << accepted;
    EXPECT_EQ(refused > 0, c.asked == &refusing_) << refused;
  }
}

TEST_F(ReloadAccessTest, ChangedServiceStopsTheChecksAheadWithOneLine) {
  ProfileText running;
  testing_util::LogCapture log;
  // The URL is the one from the start, so the limit of 7 s is the only difference and the only key
  // named in the line.
  ASSERT_TRUE(Reload(Profile("auth_timeout = 7", accepting_.Url()), server_.get(), &running).ok());
  EXPECT_FALSE(common::AuthAheadAllowed);
  EXPECT_TRUE(
      log.Contains("[reload] orvane.auth_timeout changed: tokens are no longer checked "
                   "ahead on the socket threads"));
  // An invalid scope refuses the whole profile: nothing else changes.
  EXPECT_FALSE(Reload(Profile("tenant_scope = opn\nauth_mode = false", accepting_.Url()),
                      server_.get(), &running)
                   .ok());
  EXPECT_TRUE(common::AuthMode);
  // Had the refused profile been applied, its missing auth_timeout would have brought back the 30
  // s default.
  EXPECT_EQ(common::AuthTimeout.load(), std::chrono::seconds(7));
  // Without auth_timeout the limit is 30 s again, equal to the one the server was built with, and
  // the checks ahead resume.
  ASSERT_TRUE(Reload(Profile("", accepting_.Url()), server_.get(), &running).ok());
  EXPECT_TRUE(common::AuthAheadAllowed);
}

}  // namespace
}  // namespace orvane::service
