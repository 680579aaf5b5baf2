#include "orvane/console/console.h"

#include <memory>
#include <string>

#include "orvane/console/assets.h"

namespace orvane::console {

bool Enabled = true;

namespace {

void NotFound(web::Response* rsp) {
  rsp->status = 404;
  rsp->content_type = "text/plain; charset=utf-8";
  rsp->body = "Not Found";
}

const Asset* Find(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// True when an If-None-Match list names etag (weak comparison: a W/ prefix
// is ignored) or is "*".
bool Matches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

void SetHeaders(const Asset& a, web::Response* rsp) {
  rsp->content_type = std::string(a.content_type);
  rsp->headers = {{"ETag", std::string(a.etag)},
                  {"Cache-Control", "no-cache"},
                  {"Content-Security-Policy", std::string(kPolicy)},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"}};
}

class ConsoleController : public web::Controller {
 public:
  bool Quick() const override { return true; }
  void Get() override { Serve(Ctx(), &Rsp()); }
};

}  // namespace

void Serve(const web::Request& req, web::Response* rsp) {
  if (!Enabled) return NotFound(rsp);
  std::string_view path = req.path;
  if (path == kPrefix) {
    rsp->status = 301;
    rsp->headers = {{"Location", std::string(kPrefix) + "/"}};
    return;
  }
  if (!path.starts_with(kPrefix) || path.substr(kPrefix.size(), 1) != "/") return NotFound(rsp);
  std::string_view name = path.substr(kPrefix.size() + 1);
  if (name.empty()) name = "index.html";
  const Asset* a = Find(name);
  if (!a) return NotFound(rsp);
  SetHeaders(*a, rsp);
  if (std::optional<std::string> tags = req.Header("If-None-Match");
      tags && Matches(*tags, a->etag)) {
    rsp->status = 304;
    return;
  }
  rsp->status = 200;
  rsp->body = std::string(a->Bytes());
}

void setupConsoleRoute(web::Router* router) {
  router->AddPrefix(std::string(kPrefix), [] { return std::make_unique<ConsoleController>(); });
}

}  // namespace orvane::console
