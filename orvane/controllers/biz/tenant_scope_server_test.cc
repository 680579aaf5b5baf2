// The tenant scope behind a real server, with authentication on (a stand-in
// that accepts every token), the read-ahead, a local copy of the cache and
// the harness's MariaDB and Redis: which caller reads which figures, on
// every fast path, and what an owner that cannot be read gives.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "orvane/common/scope_counts.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/router.h"
#include "orvane/models/owners.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/cache/local_copy.h"
#include "utils/cache/tracking.h"
#include "utils/testing/testing.h"

namespace orvane::biz {
namespace {

using namespace orvane::testenv;
using namespace std::chrono_literals;
using orvane_test::Reply;

// Root users rA (company cA), rB (cB), operator rOp (no row of its own) and
// rX (no row); projects pA (cA), pB (cB); pZ has no row.
orvane_test::Headers caller(const std::string& root) {
  return {{"x-us-authtype", "1"}, {"x-us-token", root + "_t"}};
}

// The scope "company" with the operator rOp; the scope "open".
common::TenantScope company(std::chrono::seconds keep = 60s) {
  common::TenantScope scope;
  scope.operators = {"rOp"};
  scope.cache_for = keep;
  return scope;
}
common::TenantScope openScope() {
  common::TenantScope scope;
  scope.mode = common::ScopeMode::kOpen;
  return scope;
}

const std::string kApi = "/morla/api/v1/stat/";
const std::string kDays = "dt_start=2021-09-01&dt_end=2021-09-03";
const std::string kSumPB = kApi + "project/sum?project_id=pB&" + kDays;
const std::string kSumPBKey = "qx_ps__2021-09-01_2021-09-04_pB_0";

// The columns of the table: one route for each kind of subject.
const std::vector<std::pair<std::string, std::string>> kTargets = {
    {"root", kApi + "root/sum?" + kDays},
    {"pA", kApi + "project/sum?project_id=pA&" + kDays},
    {"pB", kSumPB},
    {"cA", kApi + "company/sum?company_id=cA&" + kDays},
    {"cB", kApi + "company/daily?company_id=cB&" + kDays},
    {"oA", kApi + "overview/sum?company_id=cA&" + kDays},
    {"oB", kApi + "overview/daily?company_id=cB&" + kDays},
    {"all", kApi + "overview/sum?" + kDays},
    {"pZ", kApi + "project/total?project_id=pZ"},
};

class TenantScopeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    Log("delete from `user` where user_id in ('rA','rB','rN')");
    Log("delete from project where id in ('pA','pB','pZ')");
    Log("insert into `user` (user_id, company_id, create_at) values "
        "('rA','cA','2021-01-01'), ('rB','cB','2021-01-01'), ('rN','','2021-01-01')");
    Log("insert into project (id, company_id) values ('pA','cA'), ('pB','cB')");
    RootHour("rA", "2021-09-02 01:00:00", 11);
    ProjectHour("pA", "uA", "2021-09-02 01:00:00", 22);
    ProjectHour("pB", "uB", "2021-09-02 01:00:00", 33);
    OverViewHour("cA", "2021-09-02 01:00:00", 1, 1, 44);
    OverViewHour("cB", "2021-09-02 01:00:00", 2, 2, 55);
    controllers::setupFilter(&router_);
    controllers::setupRoute(&router_);
    common::AuthMode = true;
    common::URL_AUTH_MORLA = auth_.Url();
    models::ForgetOwners();
    common::SetScope(company());
  }
  void TearDown() override {
    Log("delete from `user` where user_id in ('rA','rB','rN')");
    Log("delete from project where id in ('pA','pB')");
    common::AuthMode = true;
    common::SetScope(common::TenantScope{});
    models::ForgetOwners();
  }

  web::ServerOptions Options(cache::LocalCopy* copy = nullptr) const {
    web::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.cache_dial = cache::DialSocket;
    opts.local_copy = copy;
    opts.auth_url = auth_.Url();
    return opts;
  }

  // Caller -> column -> "errno" (and the body when 0).
  using Answers = std::map<std::string, std::map<std::string, std::string>>;
  static Answers Ask(unsigned short port) {
    Answers out;
    for (const char* root : {"rA", "rB", "rOp", "rX"}) {
      for (const auto& [column, target] : kTargets) {
        Reply r = orvane_test::Get(port, target, caller(root));
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
        const bool refused = r.body == R"({"errno":103})";
        EXPECT_EQ(r.status, refused ? 403 : 200) << root << " " << target << " " << r.body;
        out[root][column] = refused ? "103" : r.body;
      }
    }
    return out;
  }

  orvane_test::AuthStandIn auth_{{.keep_heads = false}};
  web::Router router_;
};

TEST_F(TenantScopeServerTest, EachTokenReadsItsOwnCompany) {
  web::Server server(&router_, Options());
  ASSERT_TRUE(server.Start().ok());
  // What every caller reads with the scope open: today's answers.
  common::SetScope(openScope());
  Answers today = Ask(server.Port());
  EXPECT_NE(today["rA"]["pB"].find("\"traffic_up\":33"), std::string::npos) << today["rA"]["pB"];
  EXPECT_NE(today["rX"]["all"].find("\"traffic_up\":99"), std::string::npos) << today["rX"]["all"];
  common::SetScope(company());

  // Columns: root, pA, pB, cA, cB, oA, oB, all, pZ; "ok" is the open answer.
  const std::map<std::string, std::vector<std::string>> want = {
      {"rA", {"ok", "ok", "103", "ok", "103", "ok", "103", "103", "103"}},
      {"rB", {"ok", "103", "ok", "103", "ok", "103", "ok", "103", "103"}},
      {"rOp", {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
      {"rX", {"ok", "103", "103", "103", "103", "103", "103", "103", "103"}},
  };
  // Twice: owners read from MariaDB, then kept in the process and the
  // answers allowed the first time in Redis (answered on the socket thread).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = common::CountsOfScopeRefusals();
    const Answers got = Ask(server.Port());
    for (const auto& [root, row] : want) {
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string& column = kTargets[i].first;
        EXPECT_EQ(got.at(root).at(column), row[i] == "ok" ? today.at(root).at(column) : "103")
            << root << " reads " << column;
      }
    }
    const auto after = common::CountsOfScopeRefusals();
    EXPECT_EQ(after.wrong_company - before.wrong_company, 8u);   // rA's 4 and rB's 4
    EXPECT_EQ(after.unknown_owner - before.unknown_owner, 10u);  // pZ twice, rX's 8
  }
  // A caller whose row has no company is refused like one without a row.
  EXPECT_EQ(orvane_test::Get(server.Port(), kTargets[3].second, caller("rN")).body,
            R"({"errno":103})");

  // The scope open again at run time: today's answers for everyone.
  common::SetScope(openScope());
  EXPECT_EQ(Ask(server.Port()), today);
  // Authentication off: no scope either.
  common::SetScope(company());
  common::AuthMode = false;
  EXPECT_EQ(Ask(server.Port()), today);
}

// An answer cached for an operator, in Redis and in the process's copy, is
// never handed to another company's token, whether its owners are kept in
// the process (socket thread) or must be read first (handler pool).
TEST_F(TenantScopeServerTest, WarmedCacheIsNotHandedToAnotherCompany) {
  cache::LocalCopy copy(1 << 20);
  cache::Tracking tracking(&copy, cache::DialSocket, 2s);
  web::Server server(&router_, Options(&copy));
  ASSERT_TRUE(server.Start().ok());
  std::string kept;
  testing_util::WaitUntil([&] {
    const Reply r = orvane_test::Get(server.Port(), kSumPB, caller("rOp"));
    EXPECT_EQ(r.status, 200) << r.body;
    return copy.Lookup(kSumPBKey, &kept);
  });
  ASSERT_NE(kept.find("33"), std::string::npos) << "the copy never kept the value";
  for (int round = 0; round < 3; ++round) {  // owners read, then kept
    SCOPED_TRACE(round);
    const Reply r = orvane_test::Get(server.Port(), kSumPB, caller("rA"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"errno":103})");
  }
  EXPECT_EQ(orvane_test::Get(server.Port(), kSumPB, caller("rB")).status, 200);
}

// A changed company_id is seen once the kept owner expires; an owner that
// cannot be read answers 199, never the figures, and is not kept.
TEST_F(TenantScopeServerTest, KeptOwnersExpireAndFailuresCloseTheDoor) {
  web::Server server(&router_, Options());
  ASSERT_TRUE(server.Start().ok());
  // Kept long enough that the second answer comes from the kept owner even
  // on a busy machine.
  common::SetScope(company(5s));
  const std::string pA = kTargets[1].second;
  EXPECT_EQ(orvane_test::Get(server.Port(), pA, caller("rB")).body, R"({"errno":103})");
  Log("update project set company_id = 'cB' where id = 'pA'");
  EXPECT_EQ(orvane_test::Get(server.Port(), pA, caller("rB")).body, R"({"errno":103})");
  std::this_thread::sleep_for(5100ms);
  EXPECT_EQ(orvane_test::Get(server.Port(), pA, caller("rB")).status, 200);

  // The log database unreachable: owners not kept cannot be read.
  models::ForgetOwners();
  db::PoolPtr log = common::DBmysqlLog;
  common::DBmysqlLog = db::OpenDB("morla:x@tcp(127.0.0.1:1)/morla_log", 0, 2, 0);
  for (const std::string& target : {pA, kTargets[3].second}) {
    const Reply r = orvane_test::Get(server.Port(), target, caller("rB"));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, R"({"errno":199})") << target;
  }
  // Routes that need no owner still answer.
  EXPECT_EQ(orvane_test::Get(server.Port(), kTargets[0].second, caller("rB")).status, 200);
  db::CloseDB(common::DBmysqlLog);
  common::DBmysqlLog = log;
  EXPECT_EQ(orvane_test::Get(server.Port(), pA, caller("rB")).status, 200);
}

}  // namespace
}  // namespace orvane::biz
