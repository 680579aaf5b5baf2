// The state that the server's parts share: its event loops, the connection
// count and cap, the handler pool and its queue, the sessions to shut down.
// Start and Stop (server.cc) set it up and take it down; the listener
// (listener.h) admits connections and the sessions (session.h) serve them.
//
// Fields marked "accepting thread only" are used on the first loop's thread;
// the atomics are shared by every thread; the rest is written by Start and
// Stop only.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/web/conn_limit.h"
#include "orvane/web/progress.h"
#include "orvane/web/server.h"
#include "utils/log.h"

namespace orvane::web {

class AuthClient;
class CacheReader;

// A connection lives on one loop for good: its socket is bound to that
// loop's executor by type, which spares every operation the cost of a
// type-erased executor.
using LoopSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// One event loop: an io_context run by one socket thread, the connections
// given to it, and its own cache reader.
struct Loop {
  boost::asio::io_context ioc{1};
  // Keeps the thread running while a request is with a handler thread and
  // no socket operation is pending (for example after the acceptors closed
  // during Stop).
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::shared_ptr<CacheReader> reader;  // null without read ahead
  std::shared_ptr<AuthClient> auth;     // null: handlers check tokens themselves
  std::thread thread;
  Heartbeat beat;  // progress.h
};

// A served connection, as the server sees it.
class SessionBase : public Evictable {
 public:
  // Closes the connection when it is idle; a busy one closes after its answer.
  virtual void Shutdown() = 0;
};

struct Server::Impl {
  const Router* router;
  ServerOptions opts;
  // Declared before the loops: sessions that the loops' destruction frees
  // still count themselves out and leave the waiting list.
  std::atomic<size_t> conns{0};  // open connections
  WaitingList waiting;           // of those that may be closed to make room
  ConnectionCap cap;
  bool at_cap = false;  // a refusal or eviction was logged; accepting thread only
  std::chrono::milliseconds accept_backoff{0};  // after accept errors; accepting thread only
  std::vector<std::unique_ptr<Loop>> loops;     // the first one also accepts
  size_t next_loop = 0;                         // of the next connection; accepting thread only
  // The TLS context of new connections (null: plain HTTP); swapped by
  // ReloadTls, read with std::atomic_load. A connection's stream holds its
  // own reference to the context's SSL_CTX.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::unique_ptr<boost::asio::thread_pool> handlers;
  Heartbeat pool_beat;  // of the handler pool
  std::atomic<bool> stopping{false};
  std::atomic<int> busy{0};  // requests read and not yet answered
  // Connections accepted whose first request is not read yet: on a stop
  // they still get it answered (their client has sent it, or is about to).
  std::atomic<int> fresh{0};
  std::atomic<size_t> queued{0};  // waiting for a handler thread
  size_t queue_limit = 0;         // set by Start
  bool running = false;
  bool abandoned = false;  // Stop gave up on stuck handlers
  unsigned short port = 0;

  std::mutex mu;
  std::list<std::weak_ptr<SessionBase>> sessions;
  size_t adds = 0;

  std::atomic<utils::LogLevel> log_level;

  Impl(const Router* r, ServerOptions o)
      : router(r), opts(std::move(o)), log_level(opts.log_level) {}

  // The server's own log lines, at log_level and above.
  void Log(utils::LogLevel level, const std::string& text) const {
    if (level < log_level.load(std::memory_order_relaxed)) return;
    utils::Log(level, text);
  }

  // Keeps s on the list that Stop shuts down.
  void Track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    if (++adds % 256 == 0) {
      sessions.remove_if([](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
    }
    sessions.push_back(s);
  }
};

}  // namespace orvane::web
