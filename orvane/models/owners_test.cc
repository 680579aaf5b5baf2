// Owners kept in the process against the harness's MariaDB: a flush (as a
// reload makes) is not undone by a lookup that was under way when it came.
#include "orvane/models/owners.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "orvane/models/test_fixture.h"

namespace orvane::models {
namespace {

using namespace orvane::testenv;

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Statements on one session of the test's own, as root over the socket.
class Session {
 public:
  Session() : m_(mysql_init(nullptr)) {
    const std::string socket = testing_util::Env("MORLA_MYSQL_SOCKET");
    ok_ = mysql_real_connect(m_.get(), nullptr, "root", nullptr, "morla_log", 0, socket.c_str(),
                             0) != nullptr;
  }
  bool Run(const std::string& sql) { return ok_ && mysql_query(m_.get(), sql.c_str()) == 0; }

 private:
  std::unique_ptr<MYSQL, MysqlClose> m_;
  bool ok_ = false;
};

// True once some session waits for the lock on table `user`, within 20 s.
bool LookupWaits() {
  for (int i = 0; i < 400; ++i) {
    const auto rows = testing_util::Sql(
        "morla_log",
        "select count(*) from information_schema.processlist where state like '%metadata lock%'"
        " and info like '%from `user`%'");
    if (!rows.empty() && rows[0] != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(OwnersTest, ALookupBegunBeforeAFlushKeepsNothing) {
  OpenPools();
  Log("delete from `user` where user_id = 'owner_gen'");
  Log("insert into `user` (user_id, company_id, create_at) values ('owner_gen', 'c1', now())");
  common::TenantScope scope;
  scope.cache_for = std::chrono::seconds(600);
  ForgetOwners();
  std::string company;

  // The lookup waits behind a table lock, so that it is under way when the
  // flush comes; it still answers its caller.
  Session locker;
  ASSERT_TRUE(locker.Run("lock tables `user` write"));
  auto lookup = std::async(std::launch::async, [&scope] {
    std::string found;
    utils::Error err = FindOwner(scope, OwnerKind::kRootUser, "owner_gen", &found);
    return !err.ok() ? "error: " + err.Text() : found;
  });
  ASSERT_TRUE(LookupWaits());
  ForgetOwners();
  ASSERT_TRUE(locker.Run("unlock tables"));
  EXPECT_EQ(lookup.get(), "c1");
  EXPECT_FALSE(CachedOwner(scope, OwnerKind::kRootUser, "owner_gen", &company));

  // A lookup begun after the flush keeps its owner.
  ASSERT_TRUE(FindOwner(scope, OwnerKind::kRootUser, "owner_gen", &company).ok());
  EXPECT_TRUE(CachedOwner(scope, OwnerKind::kRootUser, "owner_gen", &company));
  EXPECT_EQ(company, "c1");
  ForgetOwners();
  Log("delete from `user` where user_id = 'owner_gen'");
}

}  // namespace
}  // namespace orvane::models
