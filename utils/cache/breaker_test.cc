#include "utils/cache/breaker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "utils/cache/redis.h"
#include "utils/cache/redis_pool.h"
#include "utils/testing/redis_server.h"
#include "utils/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using cache::Breaker;
using State = cache::Breaker::State;
using testing_util::Env;
using testing_util::LogCapture;
using utils::LogLevel;

std::atomic<int64_t> g_fake_ms{0};
Breaker::Clock::time_point FakeNow() {
  return Breaker::Clock::time_point(std::chrono::milliseconds(g_fake_ms.load()));
}

// ---- the state machine, time injected -----------------------------------

enum class Op { kAllow, kSuccess, kFailure };

TEST(BreakerTest, StateMachine) {
  struct Step {
    int64_t at_ms;
    Op op;
    bool allowed;  // for kAllow
    State after;
    const char* logged;  // fragment of the one line this step logs; "" for none
  };
  const Step steps[] = {
      {0, Op::kAllow, true, State::kClosed, ""},
      {0, Op::kSuccess, false, State::kClosed, ""},
      {10, Op::kFailure, false, State::kOpen, "timed out; cache off for 5000 ms cool-down"},
      {20, Op::kFailure, false, State::kOpen, ""},  // late failure: no second line
      {1000, Op::kAllow, false, State::kOpen, ""},
      {1000, Op::kSuccess, false, State::kOpen, ""},  // late success does not close it
      {5009, Op::kAllow, false, State::kOpen, ""},
      {5010, Op::kAllow, true, State::kProbing, ""},  // the one probe
      {5010, Op::kAllow, false, State::kProbing, ""},
      {6000, Op::kAllow, false, State::kProbing, ""},
      {6000, Op::kFailure, false, State::kOpen, "probe failed, cache off for another 5000 ms"},
      {10999, Op::kAllow, false, State::kOpen, ""},
      {11000, Op::kAllow, true, State::kProbing, ""},
      {15999, Op::kAllow, false, State::kProbing, ""},
      {16000, Op::kAllow, true, State::kProbing, ""},  // a silent probe is given up
      {16100, Op::kSuccess, false, State::kClosed, "answers again; cache back on"},
      {16100, Op::kSuccess, false, State::kClosed, ""},
      {16100, Op::kAllow, true, State::kClosed, ""},
  };
  LogCapture log;
  Breaker b(5000ms, &FakeNow);
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << s.at_ms << " op " << static_cast<int>(s.op));
    g_fake_ms = s.at_ms;
    log.Clear();
    switch (s.op) {
      case Op::kAllow:
        EXPECT_EQ(b.Allow(), s.allowed);
        break;
      case Op::kSuccess:
        b.RecordSuccess();
        break;
      case Op::kFailure:
        b.RecordFailure("timed out");
        break;
    }
    EXPECT_EQ(b.Current(), s.after);
    auto lines = log.Lines();
    if (*s.logged == '\0') {
      EXPECT_TRUE(lines.empty()) << lines[0].text;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, s.after == State::kClosed ? LogLevel::kInfo : LogLevel::kWarn);
      EXPECT_NE(lines[0].text.find(s.logged), std::string::npos) << lines[0].text;
      EXPECT_EQ(lines[0].text.rfind("[redis] ", 0), 0u) << lines[0].text;
    }
  }
}

TEST(BreakerTest, ZeroCoolDownIsOff) {
  LogCapture log;
  Breaker b(0ms);
  b.RecordFailure("refused");
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_EQ(b.Current(), State::kClosed);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(BreakerTest, OneProbeAmongConcurrentCallers) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    g_fake_ms = 0;
    Breaker b(1000ms, &FakeNow);
    b.RecordFailure("refused");
    g_fake_ms = 1000;
    std::atomic<int> allowed{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (b.Allow()) ++allowed;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(allowed.load(), 1) << "round " << round;
  }
}

// ---- DoGet and DoSet against a server of their own -------------------------

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

using Clock = std::chrono::steady_clock;

template <class F>
Clock::duration Timed(F f) {
  auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// A call sent to a stopped server takes the time-out; one skipped takes no
// time at all. The time-out is long enough that a busy machine does not blur
// the two, and the cool-down runs on the test's clock.
class BreakerCacheTest : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 750ms;
  static constexpr auto kCoolDown = 1500ms;
  // A time-out taken at most this much later counts as the time-out (the
  // client's default, 2 s, is further off).
  static constexpr auto kLate = 1000ms;

  void Init(const std::string& url) {
    cache::PoolOptions opts;
    opts.connect_timeout = opts.command_timeout = kTimeout;
    opts.cool_down = kCoolDown;
    cache::Init(url, 3, 240, 4, opts);
  }
  void TearDown() override { cache::Close(); }

  int Get(const std::string& key) {
    int v = -1;
    utils::Error err;
    EXPECT_TRUE(cache::DoGet(key, &v, &err)) << key;
    return v;
  }
  // A DoGet that finds nothing; how long it took.
  Clock::duration Miss(const std::string& key) {
    return Timed([&] {
      int v = -1;
      utils::Error err;
      EXPECT_FALSE(cache::DoGet(key, &v, &err)) << key;
      EXPECT_TRUE(err.ok()) << err.Text();  // a miss to the caller, nothing to report
    });
  }

  LogCapture log_;
};

TEST_F(BreakerCacheTest, StoppedServerIsSkippedForTheCoolDown) {
  testing_util::RedisServer redis;
  ASSERT_FALSE(::testing::Test::HasFailure());
  Init(redis.Url());
  utils::Error err;
  ASSERT_TRUE(cache::DoSet("breaker_test:k", 7, 600, &err));
  auto breaker = cache::CurrentBreaker();
  ASSERT_TRUE(breaker);
  auto pool = cache::internal::CurrentPool();
  g_fake_ms = 0;
  pool->SetClockForTest(&FakeNow);
  log_.Clear();

  redis.Pause();
  // The first read waits for the command time-out, not the old 2 s, and
  // opens the breaker with one warning and no error line.
  auto first = Miss("breaker_test:k");
  EXPECT_GE(first, kTimeout - 50ms);
  EXPECT_LT(first, kTimeout + kLate);
  EXPECT_EQ(breaker->Current(), State::kOpen);
  auto warn = log_.Texts(LogLevel::kWarn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("cool-down"), std::string::npos) << warn[0];
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());

  // During the cool-down (up to its last millisecond) reads are misses and
  // writes are skipped, without waiting on the server and without a line.
  log_.Clear();
  for (int i = 0; i < 20; ++i) {
    g_fake_ms = i == 19 ? kCoolDown / 1ms - 1 : i * 10;
    EXPECT_LT(Miss("breaker_test:k"), kTimeout);
    EXPECT_LT(Timed([&] { EXPECT_FALSE(cache::DoSet("breaker_test:skipped", 1, 600, &err)); }),
              kTimeout);
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  EXPECT_TRUE(log_.Lines().empty());

  // After the cool-down one probe goes out; it times out as well and opens
  // the breaker for another cool-down.
  g_fake_ms = kCoolDown / 1ms + 100;
  const int64_t opened_ms = g_fake_ms;
  auto probe = Miss("breaker_test:k");
  EXPECT_GE(probe, kTimeout - 50ms);
  EXPECT_LT(probe, kTimeout + kLate);
  EXPECT_LT(Miss("breaker_test:k"), kTimeout);
  warn = log_.Texts(LogLevel::kWarn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("probe failed"), std::string::npos) << warn[0];

  // The server is back; the pool itself answers (Ping ignores the breaker)
  // while the cache stays off until the cool-down is over.
  redis.Resume();
  log_.Clear();
  err = cache::Ping();
  EXPECT_TRUE(err.ok()) << err.Text();
  g_fake_ms = opened_ms + kCoolDown / 1ms - 1;
  Miss("breaker_test:k");  // the key is there: only the breaker makes this a miss
  g_fake_ms = opened_ms + kCoolDown / 1ms;
  EXPECT_EQ(Get("breaker_test:k"), 7);  // the probe closes the breaker
  EXPECT_EQ(breaker->Current(), State::kClosed);
  EXPECT_EQ(log_.Texts(LogLevel::kInfo),
            std::vector<std::string>{"[redis] the server answers again; cache back on"});
  EXPECT_TRUE(log_.Texts(LogLevel::kWarn).empty());

  EXPECT_TRUE(cache::DoSet("breaker_test:k", 8, 600, &err));
  EXPECT_EQ(Get("breaker_test:k"), 8);
  Miss("breaker_test:skipped");  // never stored
  pool->SetClockForTest(nullptr);
}

TEST_F(BreakerCacheTest, HungServerEndsTheBorrowTest) {
  testing_util::RedisServer redis;
  ASSERT_FALSE(::testing::Test::HasFailure());
  Init(redis.Url());
  auto pool = cache::internal::CurrentPool();
  pool->SetClockForTest(&FakeNow);
  g_fake_ms = 0;
  {
    std::vector<cache::Conn> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(cache::Get());
  }
  ASSERT_EQ(pool->IdleCountForTest(), 3u);
  g_fake_ms = 61'000;  // each idle connection is due for its PING
  redis.Pause();
  // One PING runs into the time-out; the other idle connections are not
  // tried and nothing is dialled (that would take four time-outs).
  auto took = Miss("breaker_test:k");
  EXPECT_GE(took, kTimeout - 50ms);
  EXPECT_LT(took, kTimeout + kLate);
  EXPECT_EQ(cache::CurrentBreaker()->Current(), State::kOpen);
  pool->SetClockForTest(nullptr);
}

TEST_F(BreakerCacheTest, RefusedConnectionOpensIt) {
  Init("redis://127.0.0.1:" + std::to_string(FreePort()));
  Miss("breaker_test:k");
  EXPECT_EQ(cache::CurrentBreaker()->Current(), State::kOpen);
  auto warn = log_.Texts(LogLevel::kWarn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("dial tcp 127.0.0.1:"), std::string::npos) << warn[0];
  // The skipped write has nothing to report; without the breaker it would
  // return the dial error.
  log_.Clear();
  utils::Error err;
  EXPECT_FALSE(cache::DoSet("breaker_test:k", 1, 600, &err));
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BreakerCacheTest, ErrorRepliesLeaveItClosed) {
  Init(Env("MORLA_REDIS_URL"));
  cache::Conn conn = cache::Get();
  utils::Error err;
  conn.Do({"HSET", "breaker_test:hash", "f", "v"}, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  conn.Close();
  int v = 0;
  utils::Error get_err, set_err, miss_err;
  EXPECT_FALSE(cache::DoGet("breaker_test:hash", &v, &get_err));       // WRONGTYPE
  EXPECT_FALSE(cache::DoSetText("breaker_test:k", "1", 0, &set_err));  // invalid expire time
  EXPECT_FALSE(cache::DoGet("breaker_test:never", &v, &miss_err));     // a miss
  EXPECT_EQ(cache::CurrentBreaker()->Current(), State::kClosed);
  EXPECT_EQ(get_err.Text().rfind("WRONGTYPE", 0), 0u) << get_err.Text();  // both returned
  EXPECT_NE(set_err.Text().find("invalid expire time"), std::string::npos) << set_err.Text();
  EXPECT_TRUE(miss_err.ok());
  EXPECT_TRUE(log_.Texts(LogLevel::kWarn).empty());
  cache::Get().Do({"DEL", "breaker_test:hash"}, &err);
}

}  // namespace
