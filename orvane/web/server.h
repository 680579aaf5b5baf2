// The HTTP/HTTPS server that feeds the Router: HTTP/1.1 with keep-alive,
// limits on header and body size (8 KiB each: every route is a GET), a
// deadline for each request head and body, an idle time-out, a cap on open
// connections, and a graceful Stop.
//
// A head is read and checked (framing.h) before its body: a request whose
// length could be read two ways is refused, and so is one whose
// Content-Length is over the body limit (413); nothing more is read from
// its connection. At the connection cap a newcomer is closed at once; when
// the descriptor limit sets the cap, the connection that has waited longest
// for a head without a byte of it is closed instead (conn_limit.h).
//
// Threads: one event loop per core (at least two), each an io_context run by
// one socket thread, runs the socket side (accept, TLS, reading and
// writing); connections are given to the loops in turn and stay on theirs.
// A controller that never blocks (Controller::Quick) is run right on its
// loop's thread: no hand-off, no wake-up. Every other one goes to a separate
// fixed pool of `threads` handler threads, which posts the answer back to the
// connection's loop: a handler that blocks on MySQL, Redis or the
// authentication service never stops the reads, writes and time-outs of
// other connections, and requests beyond the handler count wait in the queue
// instead of stalling the sockets. The queue is bounded (queue_limit,
// queue_timeout: a 503 to try again), and a request whose client closed its
// connection while it waited is dropped without running.
//
// With a cache_dial, a GET whose controller names a read-ahead key first has
// that key read from Redis on its loop's pipelined connection (CacheReader)
// while no thread waits; when the value is found and the controller needs
// nothing else that blocks, its answer is made right on the loop's thread.
// Otherwise the request goes on as above, with the outcome handed to the
// controller.
//
// With an auth_url, a GET whose controller will reach the token check has
// its caller checked from its loop (AuthClient, kept-alive connections, at
// most auth_conns in all), side by side with the read-ahead; the decision
// is handed to the controller, and a request accepted with a value found
// ahead that answers it at once never reaches a handler thread.
//
// Its parts: listener.h (listening, admission), session.h (a connection's
// requests, each carried by an Exchange, exchange.h), response_head.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/web/web.h"
#include "utils/cache/local_copy.h"
#include "utils/error.h"
#include "utils/log.h"

namespace orvane::metrics {
class Registry;
}

namespace orvane::web {

struct ServerOptions {
  // Plain HTTP: "host:port"; an empty host (":8080") listens on every
  // interface; "[::1]:8080" for an IPv6 host.
  std::string addr;
  // HTTPS instead of plain HTTP: host (empty: every interface), port, and the
  // PEM certificate (chain) and private-key files.
  bool https = false;
  std::string https_host;
  int64_t https_port = 0;
  std::string cert_file;
  std::string key_file;

  int threads = 0;  // handler threads; <= 0: DefaultThreads()
  size_t header_limit = 8 * 1024;
  // A body over it is refused with 413: by its Content-Length before a byte
  // of it is read, a chunked one as soon as it grows past.
  size_t body_limit = 8 * 1024;
  // Between requests of a keep-alive connection, and for a fresh
  // connection's first byte.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // For the whole request head: from the accept (TLS handshake included) or
  // from the first byte of a later request on the connection; and again for
  // a body, from the end of its head.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Open connections at most; past it a new connection is closed at once.
  // The descriptor limit may set a lower cap: see conn_limit.h.
  size_t max_conns = 10000;
  // Requests waiting for a handler thread at most; past it a request is
  // answered at once with 503, "Retry-After: 1" and {"errno":199}. 0: 32
  // times the handler threads.
  size_t queue_limit = 0;
  // A request that waited longer for a handler thread gets the same 503
  // without running.
  std::chrono::milliseconds queue_timeout = std::chrono::seconds(10);
  // The server's own log lines below this level are not written
  // (utils::LogLevelFromSyslog turns a 0-7 severity into it).
  utils::LogLevel log_level = utils::LogLevel::kInfo;
  // Read ahead (see Controller::ReadAheadKey): opens a Redis connection
  // ready for commands (one per loop, dialled at Start) and returns its
  // socket, or -1 with the error. Empty: no read ahead, every handler reads
  // the cache itself.
  std::function<int(utils::Error*)> cache_dial;
  // The copy of cached values that the readers answer from and fill (see
  // CacheReader); null: every read goes to Redis. Must outlive the server.
  cache::LocalCopy* local_copy = nullptr;
  // Token checks ahead (see Controller::AuthAheadQuery): the authentication
  // service's URL, checked from each loop with no thread waiting
  // (auth_client.h), each check limited to auth_timeout. Empty, or a URL
  // other than http:// or https://: handlers check tokens themselves.
  std::string auth_url;
  std::chrono::milliseconds auth_timeout = std::chrono::seconds(30);
  // Connections to the authentication service at most, idle or in use,
  // shared evenly by the loops (each has at least one). They are taken from
  // the descriptor budget before the connection cap (conn_limit.h). A
  // request whose check finds none free is answered 503, "Retry-After: 1",
  // {"errno":199} on its loop.
  size_t auth_conns = 1024;
  // Listening sockets already open (passed by the service manager, see
  // utils::ListenFds): served instead of opening addr or the HTTPS address.
  std::vector<int> listen_fds;
  // Test hook: after this long the first event loop stops turning (until
  // Stop), so that a progress check sees a stalled loop. Zero: never.
  std::chrono::milliseconds stall_loop_after{0};
  // Counts every answer written (by the route the router matched, status and
  // time from the request's first bytes) and the open connections; sized for
  // the router's routes. Null: nothing counted.
  metrics::Registry* metrics = nullptr;
};

// max(4, 2 * cores).
int DefaultThreads();

class Server {
 public:
  // router must outlive the server.
  Server(const Router* router, ServerOptions opts);
  ~Server();  // Stop() when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (and loads the certificate and key for HTTPS) and
  // starts serving in the background. An address in use, an unreadable
  // certificate or key, or a bad address gives an error and starts nothing.
  utils::Error Start();
  // Stops accepting, closes idle connections, lets the requests in flight be
  // answered for at most grace, then stops the threads. False when some
  // handler was still running at the deadline: its thread, and the server's
  // state that it uses, are then left to the process's exit.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // True while every event loop and the handler pool ran a heartbeat less
  // than limit ago; each call also sends the next heartbeats (progress.h).
  bool Progressing(std::chrono::milliseconds limit);
  // Serves new TLS connections with this certificate and key; those open keep
  // theirs. An error (and nothing changed) when either cannot be loaded or
  // the server does not serve HTTPS.
  utils::Error ReloadTls(const std::string& cert_file, const std::string& key_file);
  // The server's own log lines below level are dropped from now on.
  void SetLogLevel(utils::LogLevel level);
  // The bound port (useful with port 0), 0 before Start.
  unsigned short Port() const;
  // The options the server was made with (auth_url and auth_timeout: what
  // the token checks ahead use until the server stops).
  const ServerOptions& Options() const;
  // Test hook: requests waiting for a handler thread.
  size_t QueuedForTest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::web
