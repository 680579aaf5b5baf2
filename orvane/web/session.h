// A session serves one accepted connection on its loop, one request at a
// time, carrying each through its Exchange (exchange.h): the TLS handshake
// when the server has a certificate; the head within header_timeout (the
// first one from the accept) and the idle time-out between requests;
// framing checks and size limits (400, 413, 431, 501 and the connection
// closed); the router's controller, its steps ahead (cache read, token
// check) on the loop, then the controller on the loop when it never blocks
// or on the handler pool behind the bounded queue (503 when full or waited
// past queue_timeout; a request whose client left is dropped); the answer
// with its hand-written head (response_head.h), counted in the metrics.
// The connection is kept alive as the request asks, until the server stops.
#pragma once

#include "orvane/web/server_impl.h"

namespace orvane::web {

// Starts a session on socket, on loop (TLS when srv has a certificate); the
// server tracks it and counts it among the open connections until it ends.
void OpenSession(Server::Impl* srv, Loop* loop, LoopSocket socket);

}  // namespace orvane::web
