// The service's reports to the service manager while it runs (nothing at
// all without NOTIFY_SOCKET, see utils/service_manager.h):
//   - STATUS= every few seconds: the listening address, open connections,
//     requests per second since the last report, MariaDB and Redis state;
//   - WATCHDOG=1 when the manager asks for pings (WatchdogSec=), sent only
//     while every event loop and the handler pool make progress
//     (Server::Progressing with half the watchdog interval as the limit,
//     checked four times per interval): a stalled process stops pinging and
//     is restarted by the manager.
// The reporting thread is started by the constructor and joined by the
// destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/metrics/registry.h"
#include "orvane/web/server.h"

namespace orvane::service {

// "listening on ADDR, N connections, R req/s, MariaDB STATE, Redis STATE".
std::string StatusLine(const std::string& addr, int64_t conns, double rps, const std::string& mysql,
                       const std::string& redis);

// All answers counted so far, over every route and status.
uint64_t TotalRequests(const metrics::Registry& registry);

class Supervisor {
 public:
  // server and registry must outlive the supervisor.
  Supervisor(web::Server* server, const metrics::Registry* registry, std::string addr);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

 private:
  void Run();

  web::Server* server_;
  const metrics::Registry* registry_;
  std::string addr_;
  std::chrono::microseconds watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace orvane::service
