// The service's small web framework: requests, controllers, the router with
// its filters, and the JSON data slot. The socket side lives in server.h.
//
// Router::Handle runs, for one request: every filter whose pattern matches,
// then the exact-path lookup, then, only when no exact path matched, the
// prefix routes in the order added (404 "Not Found" when none), then on a fresh
// controller Prepare, Get (GET) or the 405 "Method Not Allowed" refusal
// (other methods), and Finish. It never throws. Open and Run are its two
// halves, for a server that reads the controller's cache key in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/cache/prefetched.h"
#include "utils/json.h"

namespace orvane::web {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path, and "?" + query when there is one
  std::string path;    // target up to "?"
  std::string query;   // after "?", raw
  std::string remote;  // client "ip:port" (IPv6 as "[ip]:port")
  std::string remote_ip;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // Value of the first header of that name (any case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // First value of a query parameter, percent-decoded ("+" is a blank);
  // empty text when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0: not set yet (served as 200)
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines
  int route = -1;  // index of the matched route in the router's table; -1: none
};

// The caller's credentials for the token check.
struct AuthQuery {
  int64_t auth_type = 0;
  std::string token;
};

class Controller {
 public:
  virtual ~Controller() = default;

  void Bind(const Request* req, Response* rsp) {
    req_ = req;
    rsp_ = rsp;
  }
  virtual void Prepare() {}
  // Default: the 405 refusal is written by the router for non-GET; a
  // controller without its own Get answers 405 to GET too.
  virtual void Get();
  virtual void Finish() {}

  // Read ahead: the cache key that Get reads first for this request, or
  // empty text (the default) when it reads none or the request will be
  // refused before. Called after Prepare, for GET only, and must not block.
  // The server then reads the key without a thread waiting on Redis and
  // hands the outcome to SetAhead before Get; Get puts Ahead() in scope for its cache read.
  virtual std::string ReadAheadKey() { return {}; }
  // True when Get, handed this value found ahead, answers from it with no
  // blocking and no long work (no query, no outside call, no long series),
  // so that it may run on a socket thread. Called there, after
  // ReadAheadKey; must neither block nor throw.
  virtual bool QuickWhenFound(const cache::Prefetched& /*value*/) { return false; }
  // True when Get never blocks, whatever the cache holds; such a request is
  // answered on the socket thread that read it.
  virtual bool Quick() const { return false; }
  void SetAhead(cache::Prefetched value) { ahead_ = std::move(value); }
  const cache::Prefetched* Ahead() const { return ahead_ ? &*ahead_ : nullptr; }

  // Token check ahead: the caller to check with the authentication service
  // when Get will reach that check for this request (the checks before it
  // pass), nullopt (the default) otherwise. Called after Prepare, for GET
  // only; must neither block nor throw. A server that can check without a
  // waiting thread hands the decision to SetAuthAhead before Get, and Get
  // uses AuthAhead() instead of asking the service itself.
  virtual std::optional<AuthQuery> AuthAheadQuery() { return std::nullopt; }

  // Waiting ahead: true when Get needs a result that is made elsewhere (on
  // a thread of its own, never a loop's or a handler's) and is not in yet;
  // done is then called once, from that thread, when it is, and the server
  // runs the controller afterwards like any other (on the socket thread when
  // Quick), no thread of its own waiting meanwhile. False (the default):
  // nothing to wait for. Called after Prepare, for GET only; must neither
  // block nor throw.
  virtual bool WaitAhead(std::function<void()> /*done*/) { return false; }
  void SetAuthAhead(bool accepted) { auth_ahead_ = accepted; }
  std::optional<bool> AuthAhead() const { return auth_ahead_; }

  const Request& Ctx() const { return *req_; }
  Response& Rsp() { return *rsp_; }

  // Sets the HTTP status; only the first call counts.
  void SetStatus(int code);
  bool StatusSet() const { return rsp_->status != 0; }

  // The "json" data slot and compact JSON serving (utils::JsonEncode,
  // "application/json; charset=utf-8"); SetJsonText takes text encoded
  // the same way already. ServeJSON moves the text into the answer body.
  void SetJsonData(const utils::Json& value) { json_ = utils::JsonEncode(value); }
  void SetJsonText(std::string text) { json_ = std::move(text); }
  // The encoded slot: as set, or after ServeJSON the answer body that holds
  // it now; null when nothing was set.
  const std::string* JsonText() const;
  void ServeJSON();

 private:
  const Request* req_ = nullptr;
  Response* rsp_ = nullptr;
  std::optional<std::string> json_;  // encoded
  bool json_served_ = false;         // json_ moved into the answer body
  std::optional<cache::Prefetched> ahead_;
  std::optional<bool> auth_ahead_;
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;
using Filter = std::function<void(const Request&)>;

class Router {
 public:
  // pattern: an exact path, or a prefix ending in "*" ("/*" matches all).
  void AddFilter(std::string pattern, Filter filter);
  void Add(std::string path, ControllerFactory factory);
  // A route for every path that begins with prefix and is no exact route's.
  void AddPrefix(std::string prefix, ControllerFactory factory);
  template <class C>
  void Add(std::string path) {
    Add(std::move(path), [] { return std::make_unique<C>(); });
  }

  // The route paths (a prefix route's prefix) in the order they were added
  // (Response::route indexes it).
  std::vector<std::string> Paths() const;

  void Handle(const Request& req, Response* rsp) const;
  // The filters, the lookup and a fresh controller's Prepare; null when the
  // answer is already written (404, or 500 after a failure).
  std::unique_ptr<Controller> Open(const Request& req, Response* rsp) const;
  // Get or the 405 refusal, then Finish, on a controller from Open.
  static void Run(Controller* c, const Request& req, Response* rsp);

 private:
  std::vector<std::pair<std::string, Filter>> filters_;
  struct Route {
    std::string path;
    ControllerFactory factory;
    bool prefix = false;
  };
  // Index in routes_ of the route for path, routes_.size() when none.
  size_t Find(const std::string& path) const;

  std::vector<Route> routes_;
};

}  // namespace orvane::web
