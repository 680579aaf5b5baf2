// CacheReader against the harness's Redis (the service's cache index).
#include "orvane/web/cache_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>
#include <vector>

#include "orvane/models/test_fixture.h"
#include "utils/testing/redis_server.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::optional<cache::Prefetched>;
using Clock = std::chrono::steady_clock;
using testing_util::WaitUntil;

// The breaker's clock, when a test drives it.
std::atomic<int64_t> g_fake_ms{0};
cache::Breaker::Clock::time_point FakeNow() {
  return cache::Breaker::Clock::time_point(std::chrono::milliseconds(g_fake_ms.load()));
}

std::string Cmd(const std::vector<std::string>& args) {
  utils::Error err;
  auto reply = cache::Get().Do(args, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  return reply && reply->str ? std::string(reply->str, reply->len) : "";
}

// Connects to a server of the test's own (no password). The small send buffer
// makes a stalled server block the reader's writes after a few kilobytes.
int DialLoopback(unsigned short port, utils::Error* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = utils::Error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    ::close(fd);
    return -1;
  }
  return fd;
}

class CacheReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::Reset();
    work_.emplace(ioc_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    reader_ = std::make_shared<CacheReader>(ioc_, dialer_.get_executor(), [this](utils::Error* e) {
      ++dials_;
      if (refuse_) {
        *e = utils::Error("refused by the test");
        return -1;
      }
      if (private_port_ != 0) return DialLoopback(private_port_, e);
      return cache::DialSocket(e);
    });
  }
  void TearDown() override {
    reader_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    dialer_.join();
  }

  // Get, waiting for the outcome.
  Outcome Read(const std::string& key) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    reader_->Get(key, [&p](Outcome o) { p.set_value(std::move(o)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << key;
    return f.get();
  }
  // Reads until the reader is connected (the first Get only starts the dial).
  Outcome ReadConnected(const std::string& key) {
    Outcome o;
    WaitUntil([&] { return (o = Read(key)).has_value(); });
    return o;
  }

  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  net::thread_pool dialer_{1};
  std::atomic<int> dials_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<unsigned short> private_port_{0};  // dial this server instead of the harness's
  std::shared_ptr<CacheReader> reader_;
};

TEST_F(CacheReaderTest, ValuesMissesAndOtherTypes) {
  Cmd({"SET", "k:text", "{\"a\":\"\xe4\xb8\xad\\r\\n\"}"});
  Cmd({"SET", "k:empty", ""});
  Cmd({"LPUSH", "k:list", "x"});
  EXPECT_FALSE(Read("k:text").has_value()) << "the first Get only starts the dial";
  Outcome text = ReadConnected("k:text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->key, "k:text");
  EXPECT_TRUE(text->found);
  EXPECT_EQ(text->text, "{\"a\":\"\xe4\xb8\xad\\r\\n\"}");
  Outcome empty = Read("k:empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->found);
  EXPECT_EQ(empty->text, "");
  Outcome missing = Read("k:missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_FALSE(Read("k:list").has_value()) << "WRONGTYPE is left to the handler's own read";
  // The error reply does not upset the order of the replies after it.
  Outcome after = Read("k:text");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->key, "k:text");
  EXPECT_TRUE(after->found);
  EXPECT_EQ(dials_, 1);
}

TEST_F(CacheReaderTest, ManyGetsFromManyThreadsEachGetTheirOwnValue) {
  constexpr int kKeys = 300, kRounds = 20, kThreads = 4;
  for (int i = 0; i < kKeys; ++i) {
    Cmd({"SET", "k" + std::to_string(i),
         std::string(static_cast<size_t>(i) * 37, 'v') + std::to_string(i)});
  }
  ASSERT_TRUE(ReadConnected("k0"));
  std::atomic<int> wrong{0}, unknown{0}, done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = t; i < kKeys; i += kThreads) {
          const std::string key = "k" + std::to_string(i);
          reader_->Get(key, [&, key, i](Outcome o) {
            if (!o) {
              ++unknown;
            } else if (o->key != key || !o->found ||
                       o->text !=
                           std::string(static_cast<size_t>(i) * 37, 'v') + std::to_string(i)) {
              ++wrong;
            }
            ++done;
          });
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  WaitUntil([&] { return done >= kKeys * kRounds; }, 60s);
  EXPECT_EQ(done, kKeys * kRounds);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(dials_, 1);
}

TEST_F(CacheReaderTest, IdleReaderUsesNoProcessor) {
  ASSERT_TRUE(ReadConnected("k"));
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - before, 100ms) << "the watchdog must not spin";
  EXPECT_TRUE(Read("k").has_value());
}

// Reads keep coming while the dials fail: the next dial comes no sooner
// than the pause after the failed one, however long that one took.
TEST_F(CacheReaderTest, FailedDialWaitsBeforeTheNextOne) {
  refuse_ = true;
  const auto start = Clock::now();
  EXPECT_FALSE(Read("k").has_value());
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_FALSE(Read("k").has_value());
    return dials_ >= 2;
  }));
  EXPECT_GE(Clock::now() - start, CacheReader::kRedialPause) << "a second dial within the pause";
  EXPECT_EQ(dials_, 2);
  refuse_ = false;
  Outcome o = ReadConnected("k");  // the dial after the next pause
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->found);
  EXPECT_EQ(dials_, 3);
}

TEST_F(CacheReaderTest, SilentServerIsGivenUpAfterTheCommandTimeout) {
  Cmd({"SET", "k", "v"});
  ASSERT_TRUE(ReadConnected("k"));
  testing_util::LogCapture logs;
  // Paused clients get no reply (not even to UNPAUSE) until the pause ends;
  // the pause is far longer than the command time-out.
  const auto pause = cache::CommandTimeout() + 6s;
  const auto start = std::chrono::steady_clock::now();
  Cmd({"CLIENT", "PAUSE", std::to_string(pause.count()), "ALL"});
  EXPECT_FALSE(Read("k").has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, cache::CommandTimeout());
  EXPECT_LT(waited, pause - 1s) << "given up before the pause ended";
  EXPECT_TRUE(logs.WaitFor("[cache reader] no reply within the command time-out; reconnecting"));
  std::this_thread::sleep_until(start + pause + 100ms);
  Outcome back = ReadConnected("k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "v");
}

TEST_F(CacheReaderTest, StoppedServerThenBack) {
  Cmd({"SET", "k", "v"});
  ASSERT_TRUE(ReadConnected("k"));
  {
    testenv::Restart restart{"start-redis"};
    testenv::Harness("stop-redis");
    EXPECT_FALSE(Read("k").has_value());
    std::this_thread::sleep_for(CacheReader::kRedialPause + 100ms);
    EXPECT_FALSE(Read("k").has_value()) << "a dial while the server is down fails";
  }
  std::this_thread::sleep_for(CacheReader::kRedialPause);
  Outcome back = ReadConnected("k");
  ASSERT_TRUE(back);  // the data directory kept the key (or not): either way an answer
}

// A server that stalls while GETs keep coming: the long keys fill the socket
// buffers so that the writes block, the watchdog drops the connection under
// them, the reader redials (the stalled server's kernel still accepts) and
// drops that connection too. Every Get is answered with "cannot tell", no
// handler of a dropped connection disturbs the next one (run it under the
// sanitizers), and once the server resumes the values come back.
TEST_F(CacheReaderTest, StalledServerWithWritesBlockedThenBack) {
  testing_util::RedisServer redis;
  redis.Command({"SET", "k", "v"});
  private_port_ = redis.port();
  Outcome before = ReadConnected("k");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->text, "v");

  testing_util::LogCapture logs;
  auto dropped = [&logs] {
    const auto warnings = logs.Texts(utils::LogLevel::kWarn);
    return std::count(warnings.begin(), warnings.end(),
                      "[cache reader] no reply within the command time-out; reconnecting");
  };
  // Shared with the callbacks: a failing test may leave some to run later.
  struct Counts {
    std::atomic<int> answered{0}, known{0};
  };
  auto counts = std::make_shared<Counts>();
  int sent = 0;
  auto get = [&](const std::string& key) {
    ++sent;
    reader_->Get(key, [counts](Outcome o) {
      if (o) ++counts->known;
      ++counts->answered;
    });
  };
  const std::string long_key(32 * 1024, 'x');  // 10 MB queued: far past the socket buffers
  redis.Pause();
  for (int i = 0; i < 300; ++i) get(long_key + std::to_string(i));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (dropped() < 2 && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 4; ++i) get(long_key + std::to_string(sent));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(dropped(), 2) << "a second connection to the stalled server was dropped too";
  WaitUntil([&] { return counts->answered >= sent; }, 60s);
  EXPECT_EQ(counts->answered, sent);
  EXPECT_EQ(counts->known, 0);

  redis.Resume();
  Outcome back = ReadConnected("k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "v");
}

TEST_F(CacheReaderTest, CloseAnswersEverythingWithUnknown) {
  ASSERT_TRUE(ReadConnected("k"));
  const auto start = std::chrono::steady_clock::now();
  Cmd({"CLIENT", "PAUSE", "5000", "ALL"});
  std::promise<Outcome> in_flight;
  reader_->Get("k", [&](Outcome o) { in_flight.set_value(std::move(o)); });
  reader_->Close();
  auto f = in_flight.get_future();
  ASSERT_EQ(f.wait_for(4s), std::future_status::ready) << "answered by the close, not the server";
  EXPECT_FALSE(f.get().has_value());
  EXPECT_FALSE(Read("k").has_value());
  std::this_thread::sleep_until(start + 5100ms);
  EXPECT_FALSE(Read("k").has_value()) << "closed for good";
}

// With the pool's breaker on, a stopped server costs one command time-out:
// the failure opens the breaker, and reads are misses at once, with nothing
// sent or dialled, until the cool-down ends and a probe finds it back. The
// breaker runs on the test's clock; "at once" is well under the time-out.
TEST_F(CacheReaderTest, OpenBreakerGivesMissesAtOnce) {
  testing_util::RedisServer server;
  server.Command({"SET", "k", "v"}, 4);
  constexpr auto kTimeout = 1000ms;
  cache::PoolOptions opts;
  opts.connect_timeout = opts.command_timeout = kTimeout;
  opts.cool_down = 2s;
  cache::Init(server.Url(), 2, 240, 4, opts);
  struct Restore {  // the harness's pool again, whatever happens
    ~Restore() { cache::Init(testing_util::Env("MORLA_REDIS_URL"), 8, 240, 4); }
  } restore;
  g_fake_ms = 0;
  cache::CurrentBreaker()->SetClockForTest(&FakeNow);
  reader_->Close();
  reader_ = std::make_shared<CacheReader>(ioc_, dialer_.get_executor(), [this](utils::Error* e) {
    ++dials_;
    return cache::DialSocket(e);
  });
  Outcome found = ReadConnected("k");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, "v");

  server.Pause();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Read("k").has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kTimeout);
  EXPECT_LT(waited, kTimeout + 5s);
  EXPECT_EQ(cache::CurrentBreaker()->Current(), cache::Breaker::State::kOpen);

  const int dials = dials_;
  for (int i = 0; i < 3; ++i) {
    start = std::chrono::steady_clock::now();
    Outcome o = Read("k");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
    ASSERT_TRUE(o) << i;
    EXPECT_FALSE(o->found);
    EXPECT_EQ(o->key, "k");
    std::this_thread::sleep_for(600ms);  // past the redial pause too
  }
  EXPECT_EQ(dials_, dials) << "no dial while the breaker is open";

  server.Resume();
  g_fake_ms = 2000;  // the cool-down ends
  Outcome back;
  WaitUntil([&] {
    back = Read("k");
    return back && back->found;
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "v");
  EXPECT_EQ(cache::CurrentBreaker()->Current(), cache::Breaker::State::kClosed);
  cache::CurrentBreaker()->SetClockForTest(nullptr);
}

}  // namespace
}  // namespace orvane::web
