// The routes of the service as one table, one row per route: its path, how
// its arguments are read, the cache key its handler reads first, when a
// value found ahead answers it at once, and its handler. RouteController
// runs one row for one request.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "orvane/controllers/biz/base.h"
#include "orvane/controllers/biz/route_args.h"
#include "orvane/controllers/biz/scope_check.h"

namespace orvane::biz {

class RouteController;

struct Route {
  const char* path;
  // Reads the arguments (route_args.h); null: the handler reads the few it
  // needs itself.
  void (*parse)(const RouteController& c, RouteArgs* args);
  // The cache key the handler reads first, or empty text when the request
  // will be refused before (arguments read); null: no read-ahead.
  std::string (*key)(const RouteArgs& args);
  // True when the handler, given this value found ahead, answers from it
  // with no blocking and no long work (quick_answer.h); null: never.
  bool (*quick)(RouteController& c, const cache::Prefetched& value);
  // The handler: checks in its fixed order, at most one report query,
  // exactly one answer.
  void (*answer)(RouteController& c);
  bool caller_ahead;  // the token may be checked ahead, once the arguments pass
  bool always_quick;  // the handler never blocks, whatever the cache holds
};

// The rows in the order the router registers them (Response::route).
std::span<const Route> Routes();

// One request on one route. The arguments, the cache key and the tenant
// scope's verdict are each worked out once, by the first of the read-ahead,
// the token check ahead, the quick check or the handler that needs them, and
// live as long as the controller: one request.
class RouteController : public BaseController {
 public:
  explicit RouteController(const Route& route) : route_(route) {}

  // Runs the row's handler with the value read ahead, if any, in scope for
  // the cache reads of its query (cache::AheadScope).
  void Get() override;
  std::string ReadAheadKey() override;
  bool QuickWhenFound(const cache::Prefetched& value) override;
  // A caller refused without asking the authentication service is answered
  // on the loop too.
  bool Quick() const override { return route_.always_quick || RefusedLocally(); }
  // The caller, when the row checks it ahead, authentication is on and the
  // arguments pass.
  std::optional<web::AuthQuery> AuthAheadQuery() override;

  const RouteArgs& Args();
  // The row's cache key for these arguments; empty without one, or when a
  // check before the caller's refuses.
  const std::string& Key();
  // The tenant scope's verdict for the caller and these arguments (a token
  // accepted, authentication on: scope_check.h), in the snapshot in force
  // when first asked. A verdict is kept for the rest of the request, except
  // kNotKept (may_wait false), which a later call with may_wait settles.
  ScopeVerdict Scope(bool may_wait);
  // True when the row checks its caller, authentication is on and the token
  // names no root user: the caller is refused (errno 101) without a call to
  // the authentication service, and without a query.
  bool RefusedLocally() const;

 private:
  const Route& route_;
  std::optional<RouteArgs> args_;
  std::optional<std::string> key_;
  std::optional<ScopeVerdict> scope_;
};

}  // namespace orvane::biz
