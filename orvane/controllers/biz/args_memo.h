// A memo, per thread, of what a route reads from a request before any check
// of the caller: its arguments (route_args.h) and its cache key. Both are a
// pure function of the route, the caller's root user id and the raw query
// text, so a request that repeats an earlier one (an app polling its sum, a
// console reloading) takes them from here instead of decoding the query,
// the dates and the key again. Only arguments that pass their checks are
// kept: a refused request always reads its arguments, and logs what that
// logs. Direct-mapped and bounded (256 entries per thread); nothing expires,
// as nothing it keeps can change.
#pragma once

#include <string>

#include "orvane/controllers/biz/route_args.h"

namespace orvane::biz {

struct KeptArgs {
  RouteArgs args;
  std::string key;
};

// The entry kept for (route, root user id, query), or null. Valid until the
// next KeepArgs on the same thread.
const KeptArgs* FindArgs(const void* route, const std::string& root_user_id,
                         const std::string& query);

// Keeps args and key for (route, root user id, query) in place of what held
// its slot.
void KeepArgs(const void* route, const std::string& root_user_id, const std::string& query,
              const RouteArgs& args, const std::string& key);

}  // namespace orvane::biz
