// AuthClient: the token check of common::DoAuth for an event loop, with no
// thread waiting on the authentication service.
//
// Check sends the request DoAuth sends (GET on the URL with the headers of
// common::AuthHeaders), decides as DoAuth does (common::AuthAccepted: status
// 200 and "ret" 1 accept, anything else refuses) and logs the lines
// http::CallAPI2 logs for it. done runs on the loop's thread, never inside
// Check; Check may be called from any thread.
//
// Connections are HTTP/1.1 keep-alive: an answer that leaves its connection
// open (no "Connection: close") puts it in an idle pool of at most kMaxIdle,
// and a check takes an idle connection before it dials. A check on a reused
// connection that fails before any byte of the answer arrived (the service
// closed it while idle) is sent once more on a fresh connection; the idle
// pool is dropped then. Each check has `timeout` in all (resolving,
// connecting, writing, reading); running out of it or any transport failure
// refuses. Redirects are not followed: a 3xx answer refuses.
//
// The client holds at most max_conns connections, idle or in use (their
// descriptors are budgeted by the server). A check that finds none idle
// while that many are open is not made: done gets kNoConnection at once,
// with nothing logged but one warning per streak of them.
//
// http:// and https:// URLs (see ParseAuthTarget): Make gives null for any
// other, and the caller keeps using DoAuth on a thread that may block. Over
// https the service's certificate is checked as the handlers' calls check it:
// against the system's trusted authorities (OpenSSL's default paths), for the
// URL's host name, TLS 1.2 or later.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvane/web/auth_target.h"

namespace orvane::web {

enum class AuthVerdict { kAccepted, kRefused, kNoConnection };

class AuthClient : public std::enable_shared_from_this<AuthClient> {
 public:
  using Done = std::function<void(AuthVerdict)>;
  static constexpr size_t kMaxIdle = 32;

  // A client for url on ioc, or null when url is neither an http:// nor an
  // https:// URL (or the TLS settings cannot be made). max_conns: at least 1.
  static std::shared_ptr<AuthClient> Make(boost::asio::io_context& ioc, const std::string& url,
                                          std::chrono::milliseconds timeout, size_t max_conns);

  // tls: the client context of an https target, null for http.
  AuthClient(boost::asio::io_context& ioc, std::string url, AuthTarget target,
             std::chrono::milliseconds timeout, size_t max_conns,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  void Check(int64_t auth_type, std::string token, Done done);
  // Refuses the checks in flight and every later one, and closes the idle
  // connections.
  void Close();

 private:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  struct Conn;
  struct Call;

  void Start(int64_t auth_type, std::string token, Done done);
  void Shut();

  Executor strand_;
  const std::string url_;
  const AuthTarget target_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const std::chrono::milliseconds timeout_;
  const size_t max_conns_;
  size_t open_ = 0;      // connections, idle or in use (declared before idle_)
  bool at_cap_ = false;  // the warning of the current streak was logged
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  std::set<Call*> calls_;                    // in flight
};

}  // namespace orvane::web
