// Listening and admission. Listen opens the listening sockets for a host
// and port: an empty host listens on every interface (IPv6 dual stack,
// IPv4 when IPv6 is unavailable), "[::1]" is an IPv6 host, a name is
// resolved. Accept takes connections on the first loop's thread and gives
// them to the loops in turn. At the connection cap a newcomer is closed at
// once; when the descriptor limit sets the cap, the connection that has
// waited longest for a head without a byte of it is closed to make room
// (conn_limit.h), and a newcomer that finds none waits briefly for one.
// Accept errors (out of descriptors, say) back off instead of spinning.
#pragma once

#include <string>
#include <vector>

#include "orvane/web/server_impl.h"
#include "utils/error.h"

namespace orvane::web {

// Opens srv's listening sockets on its first loop and sets srv->port; an
// error for a bad port, a host that does not resolve or an address that
// cannot be bound.
utils::Error Listen(Server::Impl* srv, const std::string& host, const std::string& port);

// Serves the listening sockets fds (open, bound and listening, e.g. passed
// by the service manager) on srv's first loop and sets srv->port; an error
// for a descriptor that is not a listening TCP socket.
utils::Error Adopt(Server::Impl* srv, const std::vector<int>& fds);

// Accepts the next connection on acceptor, and so on until the server stops
// or the acceptor closes.
void Accept(Server::Impl* srv, boost::asio::ip::tcp::acceptor* acceptor);

}  // namespace orvane::web
