// The bounded handler queue: a full queue or a long wait answers 503 without
// running the controller, and a request whose client left is dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "orvane/tests/http_client.h"
#include "orvane/web/server.h"
#include "utils/testing/testing.h"

namespace orvane::web {
namespace {

using namespace std::chrono_literals;

// Counts its runs; the first run waits until the test opens the gate.
class GateController : public Controller {
 public:
  void Get() override {
    if (++runs == 1) open.wait();
    Rsp().body = "ran";
  }
  static inline std::atomic<int> runs{0};
  static inline std::shared_future<void> open;
};

constexpr const char* kRequest = "GET /gate HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

class ServerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add<GateController>("/gate");
    GateController::runs = 0;
    GateController::open = gate_.get_future().share();
  }
  void TearDown() override {
    Open();
    if (server_) server_->Stop();
  }

  // One handler thread, held by a first request until Open.
  unsigned short Start(ServerOptions opts) {
    opts.addr = "127.0.0.1:0";
    opts.threads = 1;
    server_ = std::make_unique<Server>(&router_, opts);
    EXPECT_TRUE(server_->Start().ok());
    replies_.push_back(Send());
    testing_util::WaitUntil([] { return GateController::runs > 0; });
    EXPECT_EQ(GateController::runs, 1);
    return server_->Port();
  }
  std::future<std::string> Send() {
    const unsigned short port = server_->Port();
    return std::async(std::launch::async,
                      [port] { return orvane_test::RawExchange(port, kRequest, 60s); });
  }
  // Waits until n requests wait for the handler thread.
  void WaitQueued(size_t n) {
    EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->QueuedForTest() == n; }))
        << server_->QueuedForTest() << " queued, not " << n;
  }
  void Open() {
    if (!opened_) gate_.set_value();
    opened_ = true;
  }

  static void ExpectBusy(const std::string& got) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos)
        << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n{\"errno\":199}")) << got;
  }
  static bool Ran(const std::string& got) {
    return got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("ran");
  }

  Router router_;
  std::promise<void> gate_;
  bool opened_ = false;
  std::unique_ptr<Server> server_;
  std::vector<std::future<std::string>> replies_;
};

TEST_F(ServerQueueTest, FullQueueAnswers503AtOnce) {
  ServerOptions opts;
  opts.queue_limit = 2;
  const unsigned short port = Start(opts);
  replies_.push_back(Send());
  replies_.push_back(Send());
  WaitQueued(2);  // both wait for the handler thread

  // At once: not after the queue time-out (10 s), nor when the gate opens.
  const auto start = std::chrono::steady_clock::now();
  ExpectBusy(orvane_test::RawExchange(port, kRequest, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  Open();
  for (auto& r : replies_) EXPECT_TRUE(Ran(r.get()));
  EXPECT_EQ(GateController::runs, 3);
  // Room again once the queue drained.
  EXPECT_TRUE(Ran(orvane_test::RawExchange(port, kRequest, 30s)));
}

TEST_F(ServerQueueTest, RequestQueuedPastTheTimeoutIsNotRun) {
  ServerOptions opts;
  opts.queue_timeout = 1s;
  Start(opts);
  auto late = Send();
  WaitQueued(1);
  std::this_thread::sleep_for(1500ms);  // queued longer than the time-out by now
  Open();
  EXPECT_TRUE(Ran(replies_[0].get()));
  ExpectBusy(late.get());
  EXPECT_EQ(GateController::runs, 1);
}

TEST_F(ServerQueueTest, RequestOfAClientThatLeftIsDropped) {
  const unsigned short port = Start({});
  int fd = orvane_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string request = kRequest;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // A client that waits behind it with its connection open is still served.
  auto patient = Send();
  WaitQueued(2);
  ::close(fd);
  std::this_thread::sleep_for(200ms);

  Open();
  EXPECT_TRUE(Ran(replies_[0].get()));
  EXPECT_TRUE(Ran(patient.get()));
  EXPECT_EQ(GateController::runs, 2) << "the request of the client that left ran";
}

}  // namespace
}  // namespace orvane::web
