// Counts of this process's token checks by outcome, for its metrics: ok (the
// service accepted the token), refused (it answered, without "ret" 1, or the
// token names no root user and was refused without asking it), error
// (no usable answer: unreachable, too slow, a status other than 200, an
// unreadable body, or the check cut short at the stop). Checks made by the
// handlers (DoAuth) and from the event loops (web/auth_client.h) count alike.
// Counting is one relaxed atomic addition; the counts only grow.
#pragma once

#include <cstdint>

namespace orvane::common {

enum class AuthResult { kOk, kRefused, kError };

struct AuthCounts {
  uint64_t ok = 0;
  uint64_t refused = 0;
  uint64_t error = 0;
};

void CountAuth(AuthResult result);
AuthCounts CountsOfAuth();

}  // namespace orvane::common
