// Whether the Redis that holds the operator marks may evict them. The marks
// have no TTL; under an allkeys-* maxmemory policy Redis may still evict one,
// and an operator whose mark vanished is counted twice. The job reads the
// policy at start and refuses to run under allkeys-*.
//
// The policy is read with CONFIG GET; where CONFIG is refused (renamed or
// disabled, as managed services do), from the maxmemory_policy line of INFO
// memory. When neither answers, the policy is unknown: the job goes on and
// logs a warning (the operator then answers for the policy).
#pragma once

#include <string>

#include "utils/cache/redis.h"
#include "utils/error.h"

namespace statistics::common {

// The policy's name in *policy, empty when Redis answered neither command
// with it. An error only when Redis could not be reached.
utils::Error ReadMaxmemoryPolicy(cache::Conn* conn, std::string* policy);

// The refusal line for policy, or empty text when the marks are safe under
// it (noeviction, volatile-*, or unknown).
std::string MarksPolicyRefusal(const std::string& policy);

}  // namespace statistics::common
