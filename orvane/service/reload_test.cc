// Reload of the profile: what it applies, what it leaves for a restart, and
// a profile it refuses without changing anything.
#include "orvane/service/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvane/common/common.h"
#include "orvane/controllers/biz/base.h"
#include "utils/testing/testing.h"

namespace orvane::service {
namespace {

// Expected names are in alphabetical order, since the result comes out of a std::set.
TEST(ReloadTest, RestartOnlyChangesNameTheKeysAReloadCannotApply) {
  const ProfileText before = {{"http", {{"addr", ":8080"}, {"nerva_loglevel", "6"}}},
                              {"db_log", {{"url", "secret-dsn"}, {"max_open_conns", "8"}}},
                              {"orvane", {{"private_allow", "10.0.0.0/8"}, {"auth_mode", "true"}}}};
  struct Case {
    const char* what;
    ProfileText after;
    std::vector<std::string> want;
  };
  // The cases cover each way a key can differ. operators is added but reloadable, so it is not
  // named; max_open_conns is missing afterwards and is found walking before; redis.url exists only
  // afterwards and is found walking after.
  const Case cases[] = {
      {"same", before, {}},
      {"reloadable only",
       {{"http", {{"addr", ":8080"}, {"nerva_loglevel", "7"}}},
        {"db_log", {{"url", "secret-dsn"}, {"max_open_conns", "8"}}},
        {"orvane", {{"private_allow", "::1"}, {"auth_mode", "false"}, {"operators", "r1"}}}},
       {}},
      {"address, DSN and a removed key",
       {{"http", {{"addr", ":9090"}, {"nerva_loglevel", "6"}}},
        {"db_log", {{"url", "other-dsn"}}},
        {"orvane", {{"private_allow", "10.0.0.0/8"}, {"auth_mode", "true"}}}},
       {"db_log.max_open_conns", "db_log.url", "http.addr"}},
      {"a new section",
       [&] {
         ProfileText t = before;
         t["redis"]["url"] = "redis://x";
         return t;
       }(),
       {"redis.url"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestartOnlyChanges(before, c.after), c.want) << c.what;
  }
}

class PlainController : public biz::BaseController {
 public:
  void Get() override { ServeAnswer(common::IndexRsp{}); }
};

// The server is built without an authentication URL, so a reload finds no mismatch with the start
// here. The log properties use a NullAppender, which drops its output.
class ReloadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add<PlainController>("/plain");
    web::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    server_ = std::make_unique<web::Server>(&router_, opts);
    ASSERT_TRUE(server_->Start().ok());
    // The list is process-wide; TearDown puts this copy back.
    saved_allow_ = common::PrivateAllow;
    char dir[] = "/tmp/morla-reload-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    log_props_ = dir_ + "/log.properties";
    // Has to exist before a test reloads, since the profile names it as log_file.
    std::ofstream(log_props_) << "log4cplus.rootLogger=TRACE, A\n"
                                 "log4cplus.appender.A=log4cplus::NullAppender\n";
  }
  void TearDown() override {
    server_->Stop();
    common::SetPrivateAllow(saved_allow_);
    utils::LogInitDefault();
    std::filesystem::remove_all(dir_);
  }
  std::string WriteProfile(const std::string& allow, const std::string& addr) {
    const std::string path = dir_ + "/orvane.ini";
    // The db_log URL carries a password so that a test can prove that values stay out of the log.
    // url_auth_morla is needed because ReadSettings refuses a profile without it.
    std::ofstream(path) << "[orvane]\nlog_file = " << log_props_ << "\nprivate_allow = " << allow
                        << "\n[http]\naddr = " << addr << "\nnerva_loglevel = 6\n"
                        << "[db_log]\nurl = user:secret@tcp(x)/db\n"
                        << "[url]\nurl_auth_morla = http://127.0.0.1:1/auth\n";
    return path;
  }

  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::vector<std::string> saved_allow_;
  std::string dir_, log_props_;
};

// Address and allow list change together, which shows both halves of the merge into running:
// http.addr keeps :8080 while private_allow becomes 192.0.2.7.
TEST_F(ReloadServerTest, AppliesPrivateAllowAndLogsRestartOnlyKeysWithoutValues) {
  ProfileText running = {{"orvane", {{"log_file", log_props_}, {"private_allow", "10.0.0.0/8"}}},
                         {"http", {{"addr", ":8080"}, {"nerva_loglevel", "6"}}},
                         {"db_log", {{"url", "user:secret@tcp(x)/db"}}}};
  testing_util::LogCapture log;
  auto err = Reload(WriteProfile("192.0.2.7", ":9090"), server_.get(), &running);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(common::IsPrivateCaller("192.0.2.7"));
  // The new list replaces the old one and is not added to it.
  EXPECT_FALSE(common::IsPrivateCaller("10.1.2.3"));
  EXPECT_TRUE(log.Contains("[reload] http.addr changed: it needs a restart"));
  EXPECT_FALSE(log.Contains(":9090"));
  // The DSN is the same before and after, so this also covers lines that have nothing to do with a
  // change.
  EXPECT_FALSE(log.Contains("secret"));
  // What runs keeps the old address and takes the new range.
  EXPECT_EQ(running["http"]["addr"], ":8080");
  EXPECT_EQ(running["orvane"]["private_allow"], "192.0.2.7");
}

// Two ways to be refused: a list whose second entry is no range, after a valid first one, fails in
// ReadSettings, and a missing file fails in Load.
TEST_F(ReloadServerTest, RefusedProfileChangesNothing) {
  common::SetPrivateAllow({"10.0.0.0/8"});
  const ProfileText start = {{"orvane", {{"private_allow", "10.0.0.0/8"}}}};
  for (const std::string& path :
       {WriteProfile("10.0.0.0/8, not-a-range", ":8080"), dir_ + "/missing.ini"}) {
    // A fresh copy for each path, so that one failure cannot hide behind the other.
    ProfileText running = start;
    EXPECT_FALSE(Reload(path, server_.get(), &running).ok()) << path;
    EXPECT_EQ(running, start) << path;
    EXPECT_TRUE(common::IsPrivateCaller("10.1.2.3")) << path;
  }
}

}  // namespace
}  // namespace orvane::service
