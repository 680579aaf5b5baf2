#include "orvane/console/console.h"

#include <memory>
#include <string>
#include <vector>

#include "orvane/console/assets.h"
#include "orvane/v2/encoding.h"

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

// The gzip of each asset worth packing (empty text for the others), made
// once, on first use, and read-only afterwards.
const std::string& Zipped(const Asset& a) {
  static const std::vector<std::string> zipped = [] {
    std::vector<std::string> all;
    for (const Asset& each : Assets()) {
      std::optional<std::string> z;
      if (each.size >= v2::kGzipMinBytes) z = v2::Gzip(each.Bytes());
      all.push_back(z && z->size() < each.size ? std::move(*z) : std::string());
    }
    return all;
  }();
  return zipped[static_cast<size_t>(&a - Assets().data())];
}

// The packed form is another representation: its tag is the asset's with
// "-gz" inside the quotes.
std::string GzipTag(std::string_view etag) {
  std::string tag(etag);
  if (tag.size() >= 2 && tag.back() == '"') tag.insert(tag.size() - 1, "-gz");
  return tag;
}

void SetHeaders(const Asset& a, const std::string& etag, web::Response* rsp) {
  rsp->content_type = std::string(a.content_type);
  rsp->headers = {{"ETag", etag},
                  {"Vary", "Accept-Encoding"},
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
  const std::string* zipped = v2::AcceptsGzip(req) ? &Zipped(*a) : nullptr;
  if (zipped && zipped->empty()) zipped = nullptr;
  const std::string etag = zipped ? GzipTag(a->etag) : std::string(a->etag);
  SetHeaders(*a, etag, rsp);
  if (std::optional<std::string> tags = req.Header("If-None-Match"); tags && Matches(*tags, etag)) {
    rsp->status = 304;
    return;
  }
  rsp->status = 200;
  if (!zipped) {
    rsp->body = std::string(a->Bytes());
  } else {
    rsp->body = *zipped;
    rsp->headers.emplace_back("Content-Encoding", "gzip");
  }
}

void setupConsoleRoute(web::Router* router) {
  router->AddPrefix(std::string(kPrefix), [] { return std::make_unique<ConsoleController>(); });
}

}  // namespace orvane::console
