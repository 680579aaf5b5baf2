// Private to package db: whether an idle pooled connection can still take a
// statement, checked before anything of the statement is sent.
//
// An idle connection has nothing to read (the server never speaks unasked), so
// a readable, closed or failed socket means the server has dropped the session
// (killed, restarted, idle time-out). The check costs one poll and no round
// trip; with ping set, a COM_PING (never reconnecting) follows as well. A
// statement that fails after this check is taken to have reached the server.
#pragma once

#include <mysql.h>

namespace db::internal {

bool StillUsable(MYSQL* m, bool ping);

}  // namespace db::internal
