// The routes behind a real server with read-ahead, against the harness's
// MariaDB and Redis: a handler that has to wait for MySQL never holds up a
// socket thread, even when its cache key was read ahead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "orvane/controllers/router.h"
#include "orvane/models/test_fixture.h"
#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/testing/testing.h"

namespace orvane::biz {
namespace {

using namespace orvane::testenv;
using orvane_test::Reply;

// Holds a write lock on a report table from another MariaDB session until
// destroyed: a query on that table waits meanwhile.
class TableLock {
 public:
  explicit TableLock(const std::string& table) {
    const std::string socket = "--socket=" + testing_util::Env("MORLA_MYSQL_SOCKET");
    const std::string sql = "LOCK TABLES " + table + " WRITE; DO SLEEP(120)";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("mariadb", "mariadb", "--no-defaults", socket.c_str(), "-uroot", "morla_report", "-e",
             sql.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    testing_util::WaitUntil([&] {
      const auto rows = testing_util::Sql(
          "morla_report", "select id from information_schema.processlist where info = '" +
                              std::string("DO SLEEP(120)") + "'");
      if (!rows.empty()) session_ = rows[0];
      return !session_.empty();
    });
  }
  ~TableLock() { Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // Ends the locking session (and its client).
  void Release() {
    if (!session_.empty()) testing_util::Sql("morla_report", "KILL " + session_);
    if (pid_ > 0) {
      if (session_.empty()) kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    session_.clear();
  }
  bool Held() const { return !session_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string session_;
};

// Queries of other sessions waiting for a table lock.
int WaitingQueries() {
  const auto rows = testing_util::Sql(
      "morla_report",
      "select count(*) from information_schema.processlist where state like 'Waiting for table%'");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

class ReadAheadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    controllers::setupRoute(&router_);
    common::AuthMode = false;
  }
  void TearDown() override { common::AuthMode = true; }
  web::Router router_;
};

TEST_F(ReadAheadServerTest, UndecodableValueWaitsForMySQLOffTheSocketThreads) {
  RootHour("1001", "2021-09-02 01:00:00", 4242);
  const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
  web::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.threads = static_cast<int>(loops) + 2;
  opts.cache_dial = cache::DialSocket;
  web::Server server(&router_, opts);
  ASSERT_TRUE(server.Start().ok());
  const unsigned short port = server.Port();
  const orvane_test::Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", "1001_t"}};
  const std::string daily = "/morla/api/v1/stat/root/daily?dt_start=2021-09-01&dt_end=2021-09-03";

  // Connections go to the loops in turn: these start every loop's cache
  // reader, which then reads the keys of the requests that follow ahead.
  for (int round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < loops; ++i) {
      EXPECT_EQ(orvane_test::Get(port, "/morla/api/v1/stat/root/total", caller).status, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // A cached value that does not decode: the handler asks MySQL instead.
  utils::Error err;
  cache::Get().Do({"SET", "qx_rd__2021-09-01_2021-09-04_1001_0", "not json"}, &err);
  ASSERT_TRUE(err.ok()) << err.Text();

  TableLock lock("cr_data_by_root_user_hour");
  ASSERT_TRUE(lock.Held());
  std::vector<std::future<Reply>> waiting;
  for (unsigned i = 0; i < loops; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return orvane_test::Get(port, daily, caller); }));
  }
  testing_util::WaitUntil([&] { return WaitingQueries() >= static_cast<int>(loops); });
  ASSERT_EQ(WaitingQueries(), static_cast<int>(loops));

  // Every loop still answers while its daily request waits (for as long as
  // the lock is held), and at once, well before the read gives up.
  for (unsigned i = 0; i < 2 * loops; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = orvane_test::RawExchange(
        port, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.ends_with("\r\n\r\n{\"errno\":0}")) << got;
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  for (auto& w : waiting) {
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  // Released, the waiting requests are answered from MySQL.
  lock.Release();
  for (auto& w : waiting) {
    const Reply r = w.get();
    ASSERT_EQ(r.status, 200) << r.error;
    const auto list = utils::Json::parse(r.body)["morla_data_list"];
    ASSERT_EQ(list.size(), 3u) << r.body;
    EXPECT_EQ(list[1]["dt"], "2021-09-02");
    EXPECT_EQ(list[1]["traffic_up"], 4242);
  }
}

// Each loop dials its cache reader when the server starts: the first cached
// requests on every loop are answered on the loop even while the only
// handler thread is taken and its queue is full, where a reader that dialled
// at its first GET would have sent them to the queue (503).
TEST_F(ReadAheadServerTest, FirstCachedRequestsOnEveryLoopNeedNoHandler) {
  RootHour("1001", "2021-09-02 01:00:00", 4242);
  const orvane_test::Headers caller = {{"x-us-authtype", "1"}, {"x-us-token", "1001_t"}};
  const std::string sum = "/morla/api/v1/stat/root/sum?dt_start=2021-09-01&dt_end=2021-09-03";
  const std::string overview =  // never cached, no key to read ahead
      "/morla/api/v1/stat/overview/sum?dt_start=2021-09-01&dt_end=2021-09-03";
  web::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.cache_dial = cache::DialSocket;
  std::string cached;
  {
    web::Server warm(&router_, opts);
    ASSERT_TRUE(warm.Start().ok());
    const Reply r = orvane_test::Get(warm.Port(), sum, caller);
    ASSERT_EQ(r.status, 200) << r.error;
    cached = r.body;
  }
  opts.threads = 1;
  opts.queue_limit = 1;
  const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<unsigned> dialled{0};
  opts.cache_dial = [&dialled](utils::Error* err) {
    const int fd = cache::DialSocket(err);
    if (fd >= 0) ++dialled;
    return fd;
  };
  web::Server server(&router_, opts);
  ASSERT_TRUE(server.Start().ok());
  const unsigned short port = server.Port();
  ASSERT_TRUE(testing_util::WaitUntil([&] { return dialled == loops; })) << "the dials end";

  TableLock lock("cr_overview");
  ASSERT_TRUE(lock.Held());
  auto running = std::async(std::launch::async, [&] { return orvane_test::Get(port, overview); });
  testing_util::WaitUntil([] { return WaitingQueries() >= 1; });
  ASSERT_EQ(WaitingQueries(), 1);
  auto queued = std::async(std::launch::async, [&] { return orvane_test::Get(port, overview); });
  ASSERT_TRUE(testing_util::WaitUntil([&] { return server.QueuedForTest() == 1; }));
  ASSERT_EQ(orvane_test::Get(port, overview).status, 503) << "the queue is full";

  for (unsigned i = 0; i < loops; ++i) {
    const Reply r = orvane_test::Get(port, sum, caller);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, cached);
  }
  lock.Release();
  EXPECT_EQ(running.get().status, 200);
  EXPECT_EQ(queued.get().status, 200);
}

}  // namespace
}  // namespace orvane::biz
