// Cache readers answering from the local copy, kept exact by tracking,
// against a Redis server of the test's own (so that it can be restarted).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>
#include <vector>

#include "orvane/web/cache_reader.h"
#include "utils/cache/local_copy.h"
#include "utils/cache/redis.h"
#include "utils/cache/tracking.h"
#include "utils/testing/redis_server.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = std::optional<cache::Prefetched>;

// Far above a round trip on a busy machine: a time-out here would close a
// connection, and empty the copy, for a reason no test is about.
constexpr auto kTimeout = 1000ms;
constexpr int kDb = 4;
// The limit for waits on an event (a value, a line, a count) that comes at
// once, or within one marker check, on a quiet machine.
constexpr auto kPatience = 20s;

class LocalCopyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure());
    cache::PoolOptions opts;
    opts.connect_timeout = opts.command_timeout = kTimeout;
    cache::Init(redis_.Url(), 4, 240, kDb, opts);
    copy_ = std::make_unique<cache::LocalCopy>(CopyBytes());
    tracking_.emplace(copy_.get(), cache::DialSocket, kTimeout, CheckInterval());
    work_.emplace(ioc_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    reader_ =
        std::make_shared<CacheReader>(ioc_, dialer_.get_executor(), cache::DialSocket, copy_.get());
  }
  virtual size_t CopyBytes() const { return 1 << 20; }
  // The tracking's ping and marker check. An hour by default: within a test
  // only Redis's invalidations, and the loss of a connection, can then empty
  // the copy, so that a test of those cannot pass through the check.
  virtual std::chrono::milliseconds CheckInterval() const { return 1h; }
  void TearDown() override {
    reader_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    dialer_.join();
    tracking_.reset();
    // The other tests of this binary use the harness's server.
    cache::Init(testing_util::Env("MORLA_REDIS_URL"), 8, 240, kDb);
  }

  Outcome Read(const std::string& key) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    reader_->Get(key, [&p](Outcome o) { p.set_value(std::move(o)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << key;
    return f.get();
  }
  // The value read (or "<none>" for a miss), once the reader can tell.
  std::string ReadValue(const std::string& key) {
    std::string value = "<unknown>";
    const bool told = testing_util::WaitUntil(
        [&] {
          Outcome o = Read(key);
          if (o) value = o->found ? o->text : "<none>";
          return o.has_value();
        },
        kPatience);
    if (!told) ADD_FAILURE() << "the reader never told " << key;
    return value;
  }
  // Reads key until the copy keeps it (the reader is connected and tracked),
  // with the value want when one is given: the invalidation of a value kept
  // before may still be on its way.
  void ReadUntilKept(const std::string& key, const std::string& want = "") {
    std::string text;
    auto kept = [&] { return copy_->Lookup(key, &text) && (want.empty() || text == want); };
    testing_util::WaitUntil(
        [&] {
          Read(key);
          return kept();
        },
        kPatience);
    ASSERT_TRUE(kept()) << key << " was never kept" << (want.empty() ? "" : " as " + want);
  }
  // Reads key from the moment of the call until it gives want; whether it
  // did within the patience.
  bool Becomes(const std::string& key, const std::string& want) {
    return testing_util::WaitUntil([&] { return ReadValue(key) == want; }, kPatience);
  }

  testing_util::RedisServer redis_;
  std::unique_ptr<cache::LocalCopy> copy_;
  std::unique_ptr<cache::LocalCopy> stray_;
  std::optional<cache::Tracking> tracking_;
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  net::thread_pool dialer_{1};
  std::shared_ptr<CacheReader> reader_;
};

TEST_F(LocalCopyReaderTest, KeptValueIsAnsweredWithoutRedis) {
  redis_.Command({"SETEX", "k", "600", "v1"}, kDb);
  ReadUntilKept("k");
  redis_.Pause();  // tracking notices a silent server only after its ping interval
  const auto start = Clock::now();
  Outcome o = Read("k");
  const auto took = Clock::now() - start;
  redis_.Resume();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->text, "v1");
  // Redis is stopped: only the copy can have answered, and without waiting
  // for the reader's time-out.
  EXPECT_LT(took, kTimeout) << "answered from the copy, not after a Redis time-out";
}

// Redis's invalidation is the only way the answer can change here: the keys
// live ten minutes, and the marker's check is an hour away.
TEST_F(LocalCopyReaderTest, ChangedOrDeletedKeyIsAnsweredAnew) {
  testing_util::LogCapture logs;
  redis_.Command({"SETEX", "k", "600", "v1"}, kDb);
  ReadUntilKept("k");
  redis_.Command({"SETEX", "k", "600", "v2"}, kDb);  // another client
  EXPECT_TRUE(Becomes("k", "v2"));
  ReadUntilKept("k");
  redis_.Command({"DEL", "k"}, kDb);
  EXPECT_TRUE(Becomes("k", "<none>"));
  // A flush of the database drops everything kept.
  redis_.Command({"SETEX", "k", "600", "v3"}, kDb);
  ReadUntilKept("k");
  redis_.Command({"FLUSHDB"}, kDb);
  EXPECT_TRUE(Becomes("k", "<none>"));
  EXPECT_FALSE(logs.Contains("local copy emptied")) << "emptied by a lost connection or a check";
  EXPECT_FALSE(logs.Contains("local copy dropped"));
}

// The copy keeps a value only until Redis's expiry. The key must be kept
// before it expires: on a machine too busy for that, the expiry is doubled
// and the test begins again.
TEST_F(LocalCopyReaderTest, ExpiredKeyIsNotAnsweredFromTheCopy) {
  std::chrono::milliseconds expiry = 1500ms;
  Clock::time_point set_at;
  for (;; expiry *= 2) {
    ASSERT_LE(expiry, 48s) << "the key was never kept before it expired";
    redis_.Command({"SET", "k", "v", "PX", std::to_string(expiry.count())}, kDb);
    set_at = Clock::now();
    std::string text;
    const bool kept = testing_util::WaitUntil(
        [&] {
          Read("k");
          return copy_->Lookup("k", &text);
        },
        expiry);
    if (kept && Clock::now() - set_at < expiry - 300ms) break;
  }
  // Redis is stopped before the expiry: no invalidation can empty the copy,
  // and Redis's own clock does not matter. Only the copy can answer "v".
  while (Clock::now() - set_at < expiry - 200ms) std::this_thread::sleep_for(5ms);
  redis_.Pause();
  while (Clock::now() - set_at < expiry) std::this_thread::sleep_for(5ms);
  const Outcome o = Read("k");
  redis_.Resume();
  EXPECT_TRUE(!o || !o->found) << "answered " << o->text << " from the copy after the expiry";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadValue("k"), "<none>") << i;
}

TEST_F(LocalCopyReaderTest, RestartDropsTheCopyUntilTrackedAgain) {
  testing_util::LogCapture logs;
  redis_.Command({"SETEX", "k", "600", "old"}, kDb);
  ReadUntilKept("k");
  redis_.Restart();  // its data is gone
  redis_.Command({"SETEX", "k", "600", "new"}, kDb);
  for (int i = 0; i < 50; ++i) {
    const std::string v = ReadValue("k");
    EXPECT_TRUE(v == "new" || v == "<none>") << "answered " << v << " after the restart";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.WaitFor("local copy dropped until it is back", kPatience));
  // Tracking is back: the reader keeps values again, and changes reach it.
  ReadUntilKept("k");
  redis_.Command({"SETEX", "k", "600", "newer"}, kDb);
  EXPECT_TRUE(Becomes("k", "newer"));
}

// Keys read but never kept (misses, mostly) are not tracked: Redis keeps no
// record of them and sends no invalidation when they are written.
TEST_F(LocalCopyReaderTest, OnlyKeptKeysAreTracked) {
  auto tracked_keys = [this] {
    const std::string info = redis_.Command({"INFO", "stats"});
    const auto at = info.find("tracking_total_keys:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 20);
  };
  redis_.Command({"SETEX", "k", "600", "v"}, kDb);
  ReadUntilKept("k");
  EXPECT_EQ(tracked_keys(), 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadValue("miss" + std::to_string(i)), "<none>");
  EXPECT_EQ(tracked_keys(), 1);
  std::string text;
  EXPECT_TRUE(copy_->Lookup("k", &text));
  EXPECT_EQ(text, "v");
}

// The id of the reader's connection once it is tracked (its invalidations
// redirected), "" when Redis has no such client.
std::string TrackedReaderId(testing_util::RedisServer& redis) {
  const std::string list = redis.Command({"CLIENT", "LIST"});
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = std::min(list.find('\n', at), list.size());
    const std::string line = list.substr(at, end - at);
    at = end + 1;
    const size_t redir = line.find(" redir=");
    if (redir == std::string::npos || line.compare(redir + 7, 2, "-1") == 0) continue;
    if (line.rfind("id=", 0) == 0) return line.substr(3, line.find(' ') - 3);
  }
  return "";
}

// Redis tells nothing of keys read on a connection it closed. However the
// reader's connection goes (killed, or closed by Redis's idle timeout while
// the copy answered every read), what the copy kept must be forgotten before
// it answers again: after a change, or a flush, that Redis told no one of,
// the next answer is the new one.
TEST_F(LocalCopyReaderTest, LostReaderConnectionEmptiesTheCopy) {
  struct Case {
    const char* name;
    bool idle_timeout;  // else CLIENT KILL
    bool flush;         // else the key is changed
  } cases[] = {
      {"killed, key changed", false, false},
      {"killed, database flushed", false, true},
      {"idle timeout, key changed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture logs;
    redis_.Command({"SETEX", "k", "600", "old"}, kDb);
    ReadUntilKept("k", "old");
    const std::string id = TrackedReaderId(redis_);
    ASSERT_NE(id, "");
    if (c.idle_timeout) {
      redis_.Command({"CONFIG", "SET", "timeout", "1"});
      testing_util::WaitUntil(
          [&] {
            EXPECT_EQ(ReadValue("k"), "old");  // from the copy: the connection stays idle
            return TrackedReaderId(redis_) != id;
          },
          kPatience);
      redis_.Command({"CONFIG", "SET", "timeout", "0"});
      ASSERT_NE(TrackedReaderId(redis_), id) << "Redis never closed the idle reader";
    } else {
      redis_.Command({"CLIENT", "KILL", "ID", id});
    }
    if (c.flush) {
      redis_.Command({"FLUSHDB"}, kDb);
    } else {
      redis_.Command({"SETEX", "k", "600", "new"}, kDb);
    }
    // The reader sees its connection end at once; nothing else empties the
    // copy, since Redis sent no invalidation (and the marker's check is an
    // hour away).
    testing_util::WaitUntil([&] { return copy_->Count() == 0; }, kPatience);
    EXPECT_EQ(copy_->Count(), 0u);
    EXPECT_EQ(ReadValue("k"), c.flush ? "<none>" : "new");
    EXPECT_TRUE(logs.Contains("[cache reader] the cache reader's read failed: local copy emptied"));
    EXPECT_FALSE(logs.Contains("local copy dropped")) << "the tracking connection went too";
    // The new connection is tracked: values are kept, and changes reach them.
    redis_.Command({"SETEX", "k", "600", "again"}, kDb);
    ReadUntilKept("k");
    redis_.Command({"SETEX", "k", "600", "changed"}, kDb);
    EXPECT_TRUE(Becomes("k", "changed"));
  }
}

// The tracking as it runs in the service: its marker checked every second.
class CheckedLocalCopyReaderTest : public LocalCopyReaderTest {
 protected:
  std::chrono::milliseconds CheckInterval() const override {
    return cache::Tracking::kPingInterval;
  }
};

// Redis sends no invalidation for SWAPDB: the tracking's marker check finds
// it, swapped in or swapped back alike, and nothing else empties the copy
// (no connection is lost). A copy never emptied, or emptied for another
// reason (a lost connection) fails; how many checks that takes depends on
// the machine's load.
TEST_F(CheckedLocalCopyReaderTest, SwappedDatabaseEmptiesTheCopyWithinACheck) {
  testing_util::LogCapture logs;
  const std::string swapped = "swapped or flushed: local copy emptied";
  redis_.Command({"SETEX", "k", "600", "ours"}, kDb);
  redis_.Command({"SETEX", "k", "600", "theirs"}, 5);
  ReadUntilKept("k");
  redis_.Command({"SWAPDB", std::to_string(kDb), "5"});
  EXPECT_TRUE(logs.WaitFor(swapped, kPatience));
  EXPECT_EQ(ReadValue("k"), "theirs");
  ReadUntilKept("k");
  logs.Clear();
  redis_.Command({"SWAPDB", std::to_string(kDb), "5"});
  EXPECT_TRUE(logs.WaitFor(swapped, kPatience));
  EXPECT_EQ(ReadValue("k"), "ours");
  // Tracked again afterwards: changes reach the copy.
  ReadUntilKept("k");
  redis_.Command({"SETEX", "k", "600", "changed"}, kDb);
  EXPECT_TRUE(Becomes("k", "changed"));
}

// After a failover a reader may redirect its invalidations to an id that,
// on the server it now reaches, is some other connection's. Here the copy's
// session names a connection that exists but is not the one its name says:
// nothing the reader reads is kept, and what the copy held is dropped.
TEST_F(LocalCopyReaderTest, RedirectToAnotherConnectionEmptiesTheCopy) {
  testing_util::LogCapture logs;
  redis_.Command({"SETEX", "k", "600", "v"}, kDb);
  ReadUntilKept("k");  // the real tracking connection is up
  int64_t other_id = 0;
  const std::string list = redis_.Command({"CLIENT", "LIST"});
  for (size_t at = list.find("id="); at != std::string::npos; at = list.find("\nid=", at + 1)) {
    const size_t begin = list[at] == '\n' ? at + 4 : at + 3;
    const size_t line_end = list.find('\n', begin);
    if (list.substr(begin, line_end - begin).find("cmd=subscribe") != std::string::npos) {
      other_id = std::atoll(list.c_str() + begin);
    }
  }
  ASSERT_NE(other_id, 0);
  stray_ = std::make_unique<cache::LocalCopy>(1 << 20);  // outlives the reader's handlers
  cache::LocalCopy& stray = *stray_;
  const uint64_t session = stray.Open(other_id, "orvane-copy-on-another-server");
  stray.Store("held", "x", Clock::now() + 600s, stray.Begin());
  ASSERT_EQ(stray.Count(), 1u);
  auto reader =
      std::make_shared<CacheReader>(ioc_, dialer_.get_executor(), cache::DialSocket, &stray);
  for (int i = 0; i < 50; ++i) {
    std::promise<Outcome> p;
    reader->Get("k", [&p](Outcome o) { p.set_value(std::move(o)); });
    ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(10ms);
  }
  std::string text;
  EXPECT_FALSE(stray.Lookup("k", &text));
  EXPECT_FALSE(stray.Lookup("held", &text));
  EXPECT_EQ(stray.TrackerName(session), "orvane-copy-on-another-server");
  EXPECT_TRUE(logs.WaitFor("does not reach this process's invalidation connection", kPatience));
  reader->Close();
}

class SmallLocalCopyReaderTest : public LocalCopyReaderTest {
 protected:
  size_t CopyBytes() const override { return 40 * 1024; }  // about 17 values of 1 kB
};

TEST_F(SmallLocalCopyReaderTest, ManyKeysStayWithinTheBound) {
  const std::string value(1000, 'x');
  for (int i = 0; i < 100; ++i) {
    redis_.Command({"SETEX", "k" + std::to_string(i), "600", value + std::to_string(i)}, kDb);
  }
  ReadUntilKept("k0");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(ReadValue("k" + std::to_string(i)), value + std::to_string(i));
      EXPECT_LE(copy_->Bytes(), CopyBytes());
    }
  }
  std::string text;
  testing_util::WaitUntil([&] { return copy_->Lookup("k99", &text); }, kPatience);
  EXPECT_EQ(text, value + "99") << "the most recent key is kept";
  EXPECT_GT(copy_->Count(), 10u);
  EXPECT_LT(copy_->Count(), 20u);
  EXPECT_FALSE(copy_->Lookup("k0", &text));
}

}  // namespace
}  // namespace orvane::web
