#include "utils/db/liveness.h"

#include <poll.h>

#include <cerrno>

namespace db::internal {

namespace {

// True when the socket shows any event: data, end of stream, error or hang-up.
bool SocketStirred(MYSQL* m) {
  my_socket fd = mysql_get_socket(m);
  if (fd == MARIADB_INVALID_SOCKET) return true;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN | POLLRDHUP;
  int n = 0;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

bool StillUsable(MYSQL* m, bool ping) {
  if (SocketStirred(m)) return false;
  return !ping || mysql_ping(m) == 0;
}

}  // namespace db::internal
