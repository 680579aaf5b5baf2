/*
 * Finds out the Redis eviction policy and turns its name into a refusal text. The INFO query is
 * sent only when CONFIG GET gives no usable name, and an empty name passes the refusal check.
 */
#include "statistics/common/marks_policy.h"

namespace statistics::common {

namespace {

// The value of "maxmemory_policy:" in an INFO text; empty when absent.
std::string fromInfo(const std::string& info) {
  const std::string name = "maxmemory_policy:";
  size_t at = info.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  size_t end = info.find_first_of("\r\n", at);
  // Cuts at the line end: "maxmemory_policy:noeviction\r\n" gives "noeviction". Without a line end
  // the rest of the text is taken.
  return info.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

utils::Error ReadMaxmemoryPolicy(cache::Conn* conn, std::string* policy) {
  policy->clear();
  utils::Error err;
  cache::Reply r = conn->Do({"CONFIG", "GET", "maxmemory-policy"}, &err);
  // Only a lost connection is returned as an error; a refused command falls through to INFO.
  if (conn->Unreachable()) return err;
  if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
      r->element[1]->type == REDIS_REPLY_STRING) {
    policy->assign(r->element[1]->str, r->element[1]->len);
    return {};
  }
  r = conn->Do({"INFO", "memory"}, &err);
  if (conn->Unreachable()) return err;
  if (r && r->type == REDIS_REPLY_STRING) *policy = fromInfo(std::string(r->str, r->len));
  return {};
}

std::string MarksPolicyRefusal(const std::string& policy) {
  // Searching backwards from position 0 makes this a prefix test: "allkeys-lru" matches,
  // "volatile-lru" does not.
  if (policy.rfind("allkeys-", 0) != 0) return {};
  return "[redis] maxmemory-policy is " + policy +
         ", which may evict the operator marks: set maxmemory-policy to noeviction or a "
         "volatile-* policy, or give the job a Redis of its own for the marks; the job does not "
         "run";
}

}  // namespace statistics::common
