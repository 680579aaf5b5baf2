/*
 * Exercises Redis URL parsing and redaction, then the connection pool and the cached reads and
 * writes, against a live Redis described by MORLA_ environment variables. The fixture opens a
 * fresh pool on database 4 before each of its tests and closes it afterwards, while a separate
 * connection plants values and inspects the server without touching the pool. Captured log lines
 * and returned errors are checked together, because most failures must reach the caller and leave
 * the log empty. Idle times are tested on an injected clock, and dead servers are imitated with
 * loopback sockets or by stopping the real one, which has to be started again for later tests.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "utils/cache/redis.h"
#include "utils/cache/redis_pool.h"
#include "utils/cache/redis_url.h"
#include "utils/testing/testing.h"

namespace {

using testing_util::Env;
using testing_util::LogCapture;
using utils::LogLevel;

// ---- URLs ---------------------------------------------------------------

TEST(RedisUrlTest, Parses) {
  // A db of -1 means the URL names no database, which differs from an explicit "/0"; a bare
  // trailing slash counts as none.
  struct Case {
    std::string text, host;
    int port;
    std::string user, password;
    int db;
  };
  // The password runs from the first colon of the user part to the last "@", so ":a@b@h:2" gives
  // password "a@b" and host "h". Percent escapes are decoded after that split: "p%40ss:w" becomes
  // "p@ss:w". The scheme matches in either case, and the brackets around an IPv6 host are dropped.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", -1},
      {"redis://cache.example", "cache.example", 6379, "", "", -1},
      {"redis://:pw@h:1/4", "h", 1, "", "pw", 4},
      {"redis://app:pw@h/0", "h", 6379, "app", "pw", 0},
      {"redis://:p%40ss:w@h:2/", "h", 2, "", "p@ss:w", -1},
      {"redis://:a@b@h:2", "h", 2, "", "a@b", -1},
      {"REDIS://[::1]:7000/3", "::1", 7000, "", "", 3},
      {"redis://", "localhost", 6379, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cache::RedisUrl u;
    utils::Error err = cache::ParseRedisUrl(c.text, &u);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.db, c.db);
  }
  for (const char* bad : {"", "http://h:1", "h:6379", "redis://:secret@h:port", "redis://h:0",
                          "redis://h/x", "redis://:sec%zzret@h"}) {
    SCOPED_TRACE(bad);
    cache::RedisUrl u;
    utils::Error err = cache::ParseRedisUrl(bad, &u);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text().find("secret"), std::string::npos);
  }
}

TEST(RedisUrlTest, Redacts) {
  EXPECT_EQ(cache::RedactRedisUrl("redis://:pw@h:1/4"), "redis://:***@h:1/4");
  // The mask must reach the last "@", as the parser does; stopping at the first would leave "b" of
  // the password "a@b" in view.
  EXPECT_EQ(cache::RedactRedisUrl("redis://app:a@b@h"), "redis://app:***@h");
  EXPECT_EQ(cache::RedactRedisUrl("redis://h:1"), "redis://h:1");
}

// ---- the pool against the harness's Redis --------------------------------

// A connection outside the pool, to look at the server from the side.
class Observer {
 public:
  // Starts in the server's default database, so a test that looks at pool data depends on the
  // SELECT sent in SetUp.
  Observer() {
    ctx_.reset(redisConnect("127.0.0.1", std::stoi(Env("MORLA_REDIS_PORT"))));
    Cmd({"AUTH", Env("MORLA_REDIS_PASSWORD")});
  }
  // Flattens a reply to text: integers in decimal, status and error replies as their message, and
  // a nil as "", which makes a missing key look like an empty value. Lengths are passed beside the
  // pointers, so arguments may hold spaces or zero bytes.
  std::string Cmd(const std::vector<std::string>& argv) {
    std::vector<const char*> a;
    std::vector<size_t> l;
    for (const auto& s : argv) {
      a.push_back(s.data());
      l.push_back(s.size());
    }
    cache::Reply r(static_cast<redisReply*>(
        redisCommandArgv(ctx_.get(), static_cast<int>(a.size()), a.data(), l.data())));
    if (!r) return "<io error>";
    if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
    return r->str ? std::string(r->str, r->len) : "";
  }
  // Number of PING commands the server has run.
  long Pings() {
    std::string info = Cmd({"INFO", "commandstats"});
    // The counter line is absent until the first PING, hence the 0. The searched text is 19
    // characters long, so stol starts at the first digit and stops at the comma behind the number.
    size_t at = info.find("cmdstat_ping:calls=");
    return at == std::string::npos ? 0 : std::stol(info.substr(at + 19));
  }

 private:
  cache::internal::ContextPtr ctx_;
};

std::string Field(const std::string& client_info, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one, such as "addr" in
  // "laddr". For " id=12 addr=x" and "id", the match is at 0, the value starts at 0 + 2 + 2 = 4
  // and ends before the space at 6, giving "12". For the last field find returns npos, and substr
  // then runs to the end.
  size_t at = client_info.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return client_info.substr(at, client_info.find(' ', at) - at);
}

std::string ClientInfo(cache::Conn& c) {
  utils::Error err;
  cache::Reply r = c.Do({"CLIENT", "INFO"}, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  // The space put in front lets Field find the first entry too, which has none of its own.
  return r ? " " + std::string(r->str, r->len) : "";
}

struct Sample {
  int n = 0;
  std::string s;
  std::vector<int> v;
  bool operator==(const Sample&) const = default;
};
void to_json(utils::Json& j, const Sample& x) { j = {{"n", x.n}, {"s", x.s}, {"v", x.v}}; }
// at throws on a missing key or on a value that is no object; that is how "[1,2]" fails to decode
// into a Sample.
void from_json(const utils::Json& j, Sample& x) {
  j.at("n").get_to(x.n);
  j.at("s").get_to(x.s);
  j.at("v").get_to(x.v);
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests below rely on these numbers: at most 3 idle connections, 240 seconds before an
    // idle one is dropped, and database 4.
    cache::Init(Env("MORLA_REDIS_URL"), 3, 240, 4);
    // Must come before FLUSHDB, which empties whichever database the connection is on.
    observer_.Cmd({"SELECT", "4"});
    observer_.Cmd({"FLUSHDB"});
    log_.Clear();
  }
  void TearDown() override {
    // Closing first puts the pool's own closing line under the password check as well. Lines a
    // test cleared earlier are no longer seen here.
    cache::Close();
    for (const auto& line : log_.Lines()) {
      EXPECT_EQ(line.text.find(Env("MORLA_REDIS_PASSWORD")), std::string::npos) << line.text;
    }
  }
  Observer observer_;
  LogCapture log_;
};

TEST_F(CacheTest, MissIsSilent) {
  Sample s;
  utils::Error err;
  EXPECT_FALSE(cache::DoGet("cache_test:never", &s, &err));
  EXPECT_TRUE(err.ok()) << err.Text();  // a miss is no error
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CacheTest, RoundTripAndExpiry) {
  Sample in{7, "统计 <&>", {1, 2, 3}};
  utils::Error err;
  ASSERT_TRUE(cache::DoSet("cache_test:k", in, 600, &err));
  EXPECT_EQ(observer_.Cmd({"GET", "cache_test:k"}),
            R"({"n":7,"s":"统计 \u003c\u0026\u003e","v":[1,2,3]})");
  Sample out;
  ASSERT_TRUE(cache::DoGet("cache_test:k", &out, &err));
  EXPECT_EQ(out, in);
  EXPECT_EQ(observer_.Cmd({"TTL", "cache_test:k"}), "600");

  // Read back within its second of life (tried again when the machine was
  // too slow for that), then read after it.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "never read back within a second";
    ASSERT_TRUE(cache::DoSet("cache_test:short", in, 1, &err));
    const auto set_at = std::chrono::steady_clock::now();
    const bool found = cache::DoGet("cache_test:short", &out, &err);
    // The result counts only if the read ended within 900 ms of the store, 100 ms short of the
    // expiry; a slower round proves nothing and is repeated, up to ten times.
    if (std::chrono::steady_clock::now() - set_at >= std::chrono::milliseconds(900)) continue;
    EXPECT_TRUE(found);
    break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(cache::DoGet("cache_test:short", &out, &err));
  EXPECT_TRUE(err.ok()) << err.Text();
}

TEST_F(CacheTest, PipelineAnswersEachCommandInOrder) {
  observer_.Cmd({"SET", "cache_test:s", "v"});
  cache::Conn c = cache::Get();
  std::vector<utils::Error> errs;
  std::vector<cache::Reply> got = c.DoEach({{"GET", "cache_test:s"},
                                            {"HGET", "cache_test:s", "f"},  // wrong type
                                            {"GET", "cache_test:none"},
                                            {"INCR", "cache_test:n"},
                                            {"INCR", "cache_test:n"}},
                                           &errs);
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(errs.size(), 5u);
  ASSERT_FALSE(got[0] && !errs[0].ok());
  EXPECT_EQ(std::string(got[0]->str, got[0]->len), "v");
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(errs[1].Text().rfind("WRONGTYPE", 0), 0u) << errs[1].Text();
  ASSERT_FALSE(got[2] && !errs[2].ok());
  EXPECT_EQ(got[2]->type, REDIS_REPLY_NIL);
  // INCR takes a missing key as 0, so 1 and then 2 show that both ran in order and that the
  // WRONGTYPE before them did not stop the pipeline.
  ASSERT_TRUE(got[3] && got[4]);
  EXPECT_EQ(got[3]->integer, 1);
  EXPECT_EQ(got[4]->integer, 2);
  EXPECT_FALSE(c.Unreachable());
  EXPECT_TRUE(c.DoEach({}, &errs).empty());

  // The server closes the connection after QUIT: the commands behind it fail
  // with the transport error, and the connection is not given back.
  got = c.DoEach({{"PING"}, {"QUIT"}, {"PING"}, {"PING"}}, &errs);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_FALSE(got[2] || got[3]);
  EXPECT_FALSE(errs[2].ok());
  EXPECT_EQ(errs[3].Text(), errs[2].Text());
  EXPECT_TRUE(c.Unreachable());
}

// Failures come back to the caller, which reports them; the cache logs
// nothing.
TEST_F(CacheTest, ValuesThatDoNotDecodeAreReturned) {
  // Three different ways to fail: text that is no JSON, JSON of the wrong shape, and a key on
  // which GET itself is refused.
  observer_.Cmd({"SET", "cache_test:text", "not json"});
  observer_.Cmd({"SET", "cache_test:other", "[1,2]"});
  observer_.Cmd({"HSET", "cache_test:hash", "f", "v"});
  // The counter is not reset between tests, so only its growth is compared.
  const uint64_t errors = cache::CountsOfGets().error;
  for (const char* key : {"cache_test:text", "cache_test:other", "cache_test:hash"}) {
    SCOPED_TRACE(key);
    Sample out{1, "keep", {}};
    utils::Error err;
    EXPECT_FALSE(cache::DoGet(key, &out, &err));
    // A failed read must leave the caller's object as it was, without partly decoded fields.
    EXPECT_EQ(out, (Sample{1, "keep", {}}));
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.Text(), "");
  }
  EXPECT_EQ(cache::CountsOfGets().error - errors, 3u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CacheTest, SetErrorIsReturned) {
  utils::Error err;
  EXPECT_FALSE(cache::DoSetText("cache_test:k", "1", 0, &err));  // SETEX refuses lifetime 0
  EXPECT_NE(err.Text().find("invalid expire time"), std::string::npos) << err.Text();
  EXPECT_TRUE(log_.Lines().empty());
}

// A value read ahead stands in for the GET of its own key only, while its
// scope lives; scopes nest, and another thread does not see them.
TEST_F(CacheTest, ValueReadAheadStandsInForItsKeyWithinItsScope) {
  observer_.Cmd({"SET", "cache_test:k", "1"});
  observer_.Cmd({"SET", "cache_test:other", "2"});
  // Gives -1 for a miss, since a failed DoGet leaves v alone. The server holds 1 and the value
  // read ahead is 7, so the result tells where it came from.
  auto read = [](const char* key) {
    int v = -1;
    utils::Error err;
    cache::DoGet(key, &v, &err);
    return v;
  };
  const cache::Prefetched ahead{"cache_test:k", true, "7"};
  const cache::Prefetched missing{"cache_test:k", false, {}};
  {
    cache::AheadScope scope(&ahead);
    EXPECT_EQ(cache::AheadScope::Current(), &ahead);
    EXPECT_EQ(read("cache_test:k"), 7);      // not asked
    EXPECT_EQ(read("cache_test:other"), 2);  // asked
    int elsewhere = 0;
    // Joined at once, so elsewhere can be read without a lock. The thread has no scope of its own
    // and gets the server's 1.
    std::thread([&] { elsewhere = read("cache_test:k"); }).join();
    EXPECT_EQ(elsewhere, 1);
    {
      cache::AheadScope inner(&missing);
      EXPECT_EQ(read("cache_test:k"), -1);  // read ahead as a miss
      // A null scope hides the outer ones, so the server is asked again. At the closing brace the
      // scopes end in reverse order, which brings back &ahead.
      cache::AheadScope none(nullptr);
      EXPECT_EQ(read("cache_test:k"), 1);
    }
    EXPECT_EQ(read("cache_test:k"), 7);
  }
  EXPECT_EQ(cache::AheadScope::Current(), nullptr);
  EXPECT_EQ(read("cache_test:k"), 1);
}

// Holds the time for FakeNow, which takes no arguments; atomic because the pool may read the clock
// from another thread.
std::atomic<int64_t> g_fake_seconds{0};
cache::internal::Clock::time_point FakeNow() {
  return cache::internal::Clock::time_point(std::chrono::seconds(g_fake_seconds.load()));
}

TEST_F(CacheTest, BorrowTestAndIdleTimeout) {
  struct Case {
    int64_t idle_seconds;
    bool pinged, same_connection;
  };
  // After 59 seconds the connection is lent untested, after 61 it is lent once a PING succeeds,
  // and at 240, the limit set in SetUp, it is replaced by a new one without a PING.
  const Case cases[] = {{59, false, true}, {61, true, true}, {240, false, false}};
  auto pool = cache::internal::CurrentPool();
  pool->SetClockForTest(&FakeNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle_seconds);
    g_fake_seconds = 1000;
    std::string id;
    {
      cache::Conn conn = cache::Get();
      id = Field(ClientInfo(conn), "id");
    }  // back in the pool at second 1000
    g_fake_seconds = 1000 + c.idle_seconds;
    // Counted just before the borrow, so the difference holds only the PING that Get itself sends;
    // the observer sends INFO, which does not count.
    long pings = observer_.Pings();
    cache::Conn conn = cache::Get();
    EXPECT_EQ(observer_.Pings() - pings, c.pinged ? 1 : 0);
    EXPECT_EQ(Field(ClientInfo(conn), "id") == id, c.same_connection);
  }
  pool->SetClockForTest(nullptr);
}

TEST_F(CacheTest, DatabaseSelection) {
  {
    cache::Conn conn = cache::Get();
    EXPECT_EQ(Field(ClientInfo(conn), "db"), "4");  // the pool's index on dial
    utils::Error err;
    // The pool does not undo this, so code that switches the database of a borrowed connection
    // changes what later borrowers read and write.
    conn.Do({"SELECT", "1"}, &err);
    ASSERT_TRUE(err.ok());
  }
  cache::Conn again = cache::Get();
  EXPECT_EQ(Field(ClientInfo(again), "db"), "1");  // lent as the last borrower left it
  again.Close();

  // The URL's database comes first, the pool's index after it; an index the
  // server refuses is ignored.
  std::string url = Env("MORLA_REDIS_URL") + "/5";
  for (auto [index, want] : {std::pair{int64_t{6}, "6"}, std::pair{int64_t{999}, "5"}}) {
    // Init replaces the current pool without a Close in between. With "/5" in the URL, index 6
    // ends on database 6, while the refused 999 leaves the connection on 5.
    cache::Init(url, 3, 240, index);
    cache::Conn conn = cache::Get();
    EXPECT_EQ(Field(ClientInfo(conn), "db"), want) << index;
  }
  EXPECT_TRUE(cache::Ping().ok());
}

TEST_F(CacheTest, IdleLimitAndCloseWhileBorrowed) {
  auto pool = cache::internal::CurrentPool();
  {
    // All five are held at once, which forces five separate connections; borrowing one after
    // another would reuse a single one. On return three are kept and two closed.
    std::vector<cache::Conn> conns;
    for (int i = 0; i < 5; ++i) conns.push_back(cache::Get());
  }
  EXPECT_EQ(pool->IdleCountForTest(), 3u);

  cache::Conn borrowed = cache::Get();
  utils::Error err;
  // The name lets the observer pick this connection out of CLIENT LIST later.
  borrowed.Do({"CLIENT", "SETNAME", "cache_test_borrowed"}, &err);
  ASSERT_TRUE(err.ok());
  cache::Close();
  EXPECT_EQ(log_.Texts(LogLevel::kInfo), std::vector<std::string>{"[redis pool close]"});
  EXPECT_EQ(pool->IdleCountForTest(), 0u);
  EXPECT_TRUE(borrowed.Do({"PING"}, &err));  // still usable until given back
  EXPECT_TRUE(err.ok());
  borrowed.Close();
  // Polled, since the server notices a closed socket only some time after the client closes it.
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    return observer_.Cmd({"CLIENT", "LIST"}).find("cache_test_borrowed") == std::string::npos;
  })) << "the connection given back after the close is closed";
  EXPECT_EQ(pool->IdleCountForTest(), 0u);
  borrowed.Do({"PING"}, &err);
  EXPECT_FALSE(err.ok());
}

TEST_F(CacheTest, ConcurrentBorrowers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread writes its own key, so reading back i is certain however the threads
        // interleave. Eight borrowers on a pool with 3 idle places also show that the limit bounds
        // idle connections, not lent ones.
        std::string key = "cache_test:c" + std::to_string(t);
        utils::Error err;
        EXPECT_TRUE(cache::DoSet(key, i, 60, &err));
        int v = -1;
        EXPECT_TRUE(cache::DoGet(key, &v, &err));
        EXPECT_EQ(v, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache::internal::CurrentPool()->IdleCountForTest(), 3u);
}

TEST_F(CacheTest, GetBeforeInit) {
  // Leaves no current pool, the same state as before the first Init. TearDown then closes once
  // more, so Close has to accept that there is nothing to close.
  cache::Close();
  log_.Clear();
  cache::Conn conn = cache::Get();
  EXPECT_FALSE(conn.Valid());
  EXPECT_EQ(log_.Texts(LogLevel::kCritical),
            std::vector<std::string>{"Please set cache pool first!"});
  EXPECT_FALSE(cache::Ping().ok());
  Sample s;
  utils::Error err;
  EXPECT_FALSE(cache::DoGet("cache_test:k", &s, &err));
}

// A port with nothing listening.
int RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With sin_port at 0 the kernel picks a free port, which getsockname reads back. listen is never
  // called on it, so a connect is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listener on a free loopback port that accepts (in the kernel) and never
// answers; returns its socket, the port in *port.
int SilentListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The kernel completes up to about 16 handshakes without an accept call, so dialling succeeds
  // and only the wait for a reply runs out. The caller closes the returned socket.
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST_F(CacheTest, UnreachableServer) {
  int silent_port = 0;
  int silent = SilentListener(&silent_port);

  struct Case {
    int port;
    std::chrono::milliseconds within;
  };
  // A refusal costs no time-out (2 s); a silent server costs one.
  for (Case c : {Case{RefusingPort(), std::chrono::milliseconds(1500)},
                 Case{silent_port, std::chrono::milliseconds(7000)}}) {
    SCOPED_TRACE(c.port);
    cache::Init("redis://:" + Env("MORLA_REDIS_PASSWORD") + "@127.0.0.1:" + std::to_string(c.port),
                3, 240, 4);
    log_.Clear();
    auto start = std::chrono::steady_clock::now();
    Sample s;
    utils::Error err;
    EXPECT_FALSE(cache::DoGet("cache_test:k", &s, &err));
    // 1500 ms is below the 2 s time-out, so a refusal that waited for it would fail here; 7000 ms
    // leaves a slow machine room for one time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_TRUE(err.ok()) << err.Text();  // taken as a miss, nothing to report
    // Ping reports the failure that DoGet passes off as a miss, so it is the call that tells an
    // unreachable server from an absent key.
    EXPECT_FALSE(cache::Ping().ok());
  }
  close(silent);
  cache::Init(Env("MORLA_REDIS_URL"), 3, 240, 4);
  utils::Error err = cache::Ping();
  EXPECT_TRUE(err.ok()) << err.Text();
}

// A server that takes the connection but does not answer (a stalled one):
// the SELECT of the index times out and its reply may still come later, so
// the socket is not handed over; the reader would take that reply for its
// first GET's.
TEST_F(CacheTest, DialSocketFailsWhenTheSelectIsNotAnswered) {
  int silent_port = 0;
  int silent = SilentListener(&silent_port);
  cache::Init("redis://127.0.0.1:" + std::to_string(silent_port), 3, 240, 4);
  utils::Error err;
  int fd = cache::DialSocket(&err);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(err.ok());
  if (fd >= 0) close(fd);
  close(silent);
}

TEST_F(CacheTest, WrongPasswordFailsTheDial) {
  std::string url = Env("MORLA_REDIS_URL");
  // Keeps only the host and port behind the last "@" and puts a recognisable wrong password in
  // front, which the checks below search for.
  cache::Init("redis://:wrong-pw-4711@" + url.substr(url.rfind('@') + 1), 3, 240, 4);
  utils::Error err = cache::Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().find("wrong-pw-4711"), std::string::npos);
  EXPECT_FALSE(cache::DoSet("cache_test:k", 1, 10, &err));
  // A refused password is an answer from the server, not a transport failure, so the write returns
  // it instead of being skipped quietly.
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Text().find("wrong-pw-4711"), std::string::npos);
  EXPECT_FALSE(log_.Contains("wrong-pw-4711"));
}

TEST_F(CacheTest, ServerRestartDropsBrokenConnections) {
  std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "../../scripts/test-env.sh").string();
  utils::Error err;
  // The connection used here goes back to the pool and is the one that the stop below breaks.
  ASSERT_TRUE(cache::DoSet("cache_test:k", 1, 600, &err));  // one idle connection now
  std::string env = " '" + Env("MORLA_TEST_ENV") + "' >/dev/null";
  ASSERT_EQ(std::system((script + " stop-redis" + env).c_str()), 0);
  int v = 0;
  log_.Clear();
  EXPECT_FALSE(cache::DoGet("cache_test:k", &v, &err));  // the idle connection fails
  EXPECT_TRUE(err.ok()) << err.Text();                   // as a miss
  EXPECT_FALSE(cache::Ping().ok());
  ASSERT_EQ(std::system((script + " start-redis" + env).c_str()), 0);
  err = cache::Ping();
  EXPECT_TRUE(err.ok()) << err.Text();  // a new connection, not the dead one
  // Succeeds right after a failed read, which requires that Init's default options leave no
  // breaker cool-down in force; during one the write would be skipped and return false.
  EXPECT_TRUE(cache::DoSet("cache_test:k", 2, 600, &err));
  EXPECT_TRUE(cache::DoGet("cache_test:k", &v, &err));
  EXPECT_EQ(v, 2);
}

}  // namespace
