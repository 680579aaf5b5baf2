// A cached route behind a real server with a local copy of the cache,
// against the harness's MariaDB and Redis: an answer from the copy is the
// answer of a Redis hit, logged the same, and asks Redis nothing.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "orvane/controllers/router.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/cache/local_copy.h"
#include "utils/cache/tracking.h"

namespace orvane::biz {
namespace {

using namespace orvane::testenv;
using namespace std::chrono_literals;

const orvane_test::Headers kCaller = {{"x-us-authtype", "1"}, {"x-us-token", "1001_t"}};
const std::string kSum = "/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-09-03";
const std::string kSumKey = "qx_rs__2021-09-01_2021-09-04_1001_0";

// GET commands Redis has run so far.
long long RedisGets() {
  utils::Error err;
  auto reply = cache::Get().Do({"INFO", "commandstats"}, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  std::smatch m;
  const std::string text = reply && reply->str ? reply->str : "";
  return std::regex_search(text, m, std::regex("cmdstat_get:calls=(\\d+)")) ? std::stoll(m[1]) : 0;
}

class LocalCopyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    controllers::setupFilter(&router_);
    controllers::setupRoute(&router_);
    common::AuthMode = false;
    RootHour("1001", "2021-09-02 01:00:00", 4242);
  }
  void TearDown() override { common::AuthMode = true; }

  web::ServerOptions Options(cache::LocalCopy* copy) {
    web::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.cache_dial = cache::DialSocket;
    opts.local_copy = copy;
    return opts;
  }
  // Asks every loop a few times, so that each one's cache reader is
  // connected and the value is in Redis.
  void WarmUp(unsigned short port) {
    const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
    for (int round = 0; round < 3; ++round) {
      for (unsigned i = 0; i < 2 * loops; ++i) {
        EXPECT_EQ(orvane_test::Get(port, kSum, kCaller).status, 200);
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  // The body of one answer and the lines its request logged (the client's
  // port blanked).
  std::pair<std::string, std::vector<std::string>> Request(unsigned short port) {
    testing_util::LogCapture logs;
    const orvane_test::Reply reply = orvane_test::Get(port, kSum, kCaller);
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> lines;
    for (const auto& line : logs.Lines()) {
      lines.push_back(std::to_string(static_cast<int>(line.level)) + " " +
                      std::regex_replace(line.text, std::regex(":\\d+\\]"), ":port]"));
    }
    return {reply.body, lines};
  }

  web::Router router_;
};

TEST_F(LocalCopyServerTest, AnswerFromTheCopyIsARedisHitsAnswerAndLog) {
  std::pair<std::string, std::vector<std::string>> from_redis;
  {
    web::Server server(&router_, Options(nullptr));
    ASSERT_TRUE(server.Start().ok());
    WarmUp(server.Port());
    const long long gets = RedisGets();
    from_redis = Request(server.Port());
    EXPECT_EQ(RedisGets(), gets + 1) << "answered from Redis";
  }
  cache::LocalCopy copy(1 << 20);
  cache::Tracking tracking(&copy, cache::DialSocket, 2s);
  web::Server server(&router_, Options(&copy));
  ASSERT_TRUE(server.Start().ok());
  std::string kept;
  for (int i = 0; i < 20 && !copy.Lookup(kSumKey, &kept); ++i) WarmUp(server.Port());
  ASSERT_FALSE(kept.empty()) << "the copy never kept the value";
  const long long gets = RedisGets();
  const auto from_copy = Request(server.Port());
  EXPECT_EQ(RedisGets(), gets) << "answered from the copy";
  EXPECT_EQ(from_copy.first, from_redis.first);
  EXPECT_EQ(from_copy.second, from_redis.second);
  EXPECT_NE(from_copy.first.find("4242"), std::string::npos) << from_copy.first;
  // Answers sent again from the copy are the same bytes, until another
  // client changes the value: then the new one is answered.
  EXPECT_EQ(Request(server.Port()), from_copy);
  std::string changed = kept;
  changed.replace(changed.find("4242"), 4, "4343");
  utils::Error err;
  cache::Get().Do({"SETEX", kSumKey, "600", changed}, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  std::string body;
  testing_util::WaitUntil([&] {
    body = Request(server.Port()).first;
    return body.find("4343") != std::string::npos;
  });
  std::string want = from_copy.first;
  want.replace(want.find("4242"), 4, "4343");
  EXPECT_EQ(body, want);
}

}  // namespace
}  // namespace orvane::biz
