#include "orvane/web/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>

#include "orvane/web/session.h"

namespace orvane::web {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// At the descriptor cap with no connection that may be closed to make room,
// a new connection is let in as soon as one is, asked again every
// kAdmitRetry, and closed after kAdmitWait.
constexpr auto kAdmitRetry = std::chrono::milliseconds(5);
constexpr auto kAdmitWait = std::chrono::milliseconds(500);

// True when a new connection may open, after making room if needed.
bool Admit(Server::Impl* srv) {
  if (srv->conns < srv->cap.cap) {
    srv->at_cap = false;
    return true;
  }
  const ConnectionCap& cap = srv->cap;
  std::shared_ptr<Evictable> oldest;
  if (cap.by_descriptors) oldest = srv->waiting.TakeOldest();
  if (!srv->at_cap) {
    srv->at_cap = true;
    srv->Log(utils::LogLevel::kWarn,
             "[server] " + std::string(cap.by_descriptors ? "descriptor" : "connection") +
                 " limit of " + std::to_string(cap.cap) + " connections reached: " +
                 (cap.by_descriptors ? "closing connections that sent nothing"
                                     : "closing new connections"));
  }
  if (!oldest) return false;
  oldest->Evict();
  return true;
}

// Opens the accepted socket when Admit lets it in, otherwise closes it (see
// kAdmitWait); then accepts the next connection.
void Settle(Server::Impl* srv, tcp::acceptor* acceptor, Loop* loop,
            std::shared_ptr<LoopSocket> socket, std::chrono::steady_clock::time_point give_up) {
  if (Admit(srv)) {
    OpenSession(srv, loop, std::move(*socket));
  } else if (srv->cap.by_descriptors && std::chrono::steady_clock::now() < give_up) {
    // Nothing to close right now: the connections just closed to make room
    // may still hold their descriptors, and those just opened may not be on
    // the waiting list yet. The new one waits for them, and nothing else is
    // accepted meanwhile.
    auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), kAdmitRetry);
    timer->async_wait([srv, acceptor, loop, socket, give_up, timer](error_code) {
      if (srv->stopping || !acceptor->is_open()) return;
      Settle(srv, acceptor, loop, socket, give_up);
    });
    return;
  } else {
    error_code ignored;
    socket->close(ignored);
  }
  Accept(srv, acceptor);
}

// Out of descriptors, for example: waits 50 ms, doubling up to 1 s while
// the errors go on, instead of spinning; logs the first error of a streak.
void OnAcceptError(Server::Impl* srv, tcp::acceptor* acceptor, const error_code& ec) {
  if (srv->accept_backoff.count() == 0) {
    srv->Log(utils::LogLevel::kError, "[server] accept: " + ec.message() + " (retrying)");
    srv->accept_backoff = std::chrono::milliseconds(50);
  } else {
    srv->accept_backoff =
        std::min<std::chrono::milliseconds>(2 * srv->accept_backoff, std::chrono::seconds(1));
  }
  auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), srv->accept_backoff);
  timer->async_wait([srv, acceptor, timer](error_code) { Accept(srv, acceptor); });
}

}  // namespace

utils::Error Listen(Server::Impl* srv, const std::string& host_in, const std::string& port_text) {
  unsigned port_num = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (port_num = static_cast<unsigned>(std::stoul(port_text))) > 65535) {
    return utils::Error("listen: bad port '" + port_text + "'");
  }
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  net::io_context& ioc = srv->loops.front()->ioc;
  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port_num);  // dual stack
    candidates.emplace_back(tcp::v4(), port_num);
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, port_num);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return utils::Error("listen tcp " + host + ":" + port_text + ": " + ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  std::string last_error;
  for (const auto& ep : candidates) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    acceptor->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = "listen tcp " + host_in + ":" + port_text + ": " + ec.message();
      // Only an unspecified host falls back from IPv6 to IPv4, and only when
      // IPv6 itself is unavailable.
      if (host.empty() && ep.address().is_v6() && ec != net::error::address_in_use) continue;
      return utils::Error(last_error);
    }
    srv->port = acceptor->local_endpoint().port();
    srv->acceptors.push_back(std::move(acceptor));
    return utils::Error();
  }
  return utils::Error(last_error.empty() ? "listen: no address" : last_error);
}

utils::Error Adopt(Server::Impl* srv, const std::vector<int>& fds) {
  net::io_context& ioc = srv->loops.front()->ioc;
  for (int fd : fds) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      return utils::Error("listen: passed descriptor " + std::to_string(fd) +
                          " is not a listening TCP socket");
    }
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    error_code ec;
    acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec)
      return utils::Error("listen: passed descriptor " + std::to_string(fd) + ": " + ec.message());
    srv->port = acceptor->local_endpoint().port();
    srv->acceptors.push_back(std::move(acceptor));
  }
  if (srv->acceptors.empty()) return utils::Error("listen: no socket passed");
  return utils::Error();
}

void Accept(Server::Impl* srv, tcp::acceptor* acceptor) {
  // Connections go to the loops in turn (the acceptors share the first
  // loop's thread, so next_loop needs no lock).
  Loop* loop = srv->loops[srv->next_loop++ % srv->loops.size()].get();
  acceptor->async_accept(loop->ioc, [srv, acceptor, loop](error_code ec, LoopSocket socket) {
    if (ec) {
      if (srv->stopping || !acceptor->is_open()) return;
      return OnAcceptError(srv, acceptor, ec);
    }
    // Taken from the queue as a stop began: served as a connection accepted
    // just before it (its first request is answered, Server::Stop), not
    // dropped, which would cut a client that would otherwise have waited in
    // the queue for the next process.
    if (srv->stopping || !acceptor->is_open()) return OpenSession(srv, loop, std::move(socket));
    srv->accept_backoff = std::chrono::milliseconds(0);
    Settle(srv, acceptor, loop, std::make_shared<LoopSocket>(std::move(socket)),
           std::chrono::steady_clock::now() + kAdmitWait);
  });
}

}  // namespace orvane::web
