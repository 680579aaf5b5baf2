/*
 * Routes a request to a controller and turns refusals and escaped exceptions into plain-text
 * answers. Open runs the filters, the lookup and Prepare and hands back the controller, or null
 * when the answer is already written; Run then takes that controller through Get or the 405 and
 * Finish, and Handle joins the two. Both halves write to the same Response, where status 0 means
 * not set yet. Lookups read the filter and route tables without a lock, so these are to be filled
 * before requests run.
 */
#include "orvane/web/web.h"

#include <exception>

#include "utils/log.h"

namespace orvane::web {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank; "%XY" a byte; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // The decoded byte goes straight to the output and is not looked at again: "%2B" gives 2 *
      // 16 + 11 = 43, a literal "+" and not a blank.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool PatternMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    // The star is left out of the comparison: "/a*" compares two characters, so "/ab" matches; a
    // path shorter than the prefix compares unequal.
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

void WritePlain(Response* rsp, int status, std::string body) {
  rsp->status = status;
  rsp->content_type = "text/plain; charset=utf-8";
  rsp->body = std::move(body);
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A key without "=" gets an empty value, which a caller cannot tell from an absent key.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Most keys have nothing to decode: compare them as they stand.
    const bool plain = key.find_first_of("%+") == std::string_view::npos;
    if (plain ? key == name : PercentDecode(key) == name) return PercentDecode(value);
  }
  return "";
}

void Controller::Get() { WritePlain(rsp_, 405, "Method Not Allowed"); }

void Controller::SetStatus(int code) {
  // WritePlain assigns the status directly, so a refusal or a failure still overrides a code set
  // here.
  if (rsp_->status == 0) rsp_->status = code;
}

const std::string* Controller::JsonText() const {
  if (json_) return &*json_;
  return json_served_ ? &rsp_->body : nullptr;
}

void Controller::ServeJSON() {
  rsp_->content_type = "application/json; charset=utf-8";
  if (!json_) {
    if (!json_served_) rsp_->body = "null";  // served already: the body holds it
    return;
  }
  // Emptying the slot after the move makes JsonText fall back to the body; setting the slot again
  // and serving once more replaces that body.
  rsp_->body = std::move(*json_);
  json_.reset();
  json_served_ = true;
}

void Router::AddFilter(std::string pattern, Filter filter) {
  filters_.emplace_back(std::move(pattern), std::move(filter));
}

void Router::Add(std::string path, ControllerFactory factory) {
  routes_.push_back({std::move(path), std::move(factory), false});
}

void Router::AddPrefix(std::string prefix, ControllerFactory factory) {
  routes_.push_back({std::move(prefix), std::move(factory), true});
}

size_t Router::Find(const std::string& path) const {
  // This pass compares prefix routes too, so a path equal to a prefix finds its route here; among
  // equal paths the first added wins.
  size_t i = 0;
  while (i < routes_.size() && routes_[i].path != path) ++i;
  if (i < routes_.size()) return i;
  // Prefix routes are looked at only for paths that are no exact route's.
  for (i = 0; i < routes_.size(); ++i) {
    if (routes_[i].prefix && path.starts_with(routes_[i].path)) return i;
  }
  return i;
}

namespace {

// A failure that escaped a filter or a controller: 500 in place of whatever
// was written.
void WriteFailure(Response* rsp, const std::string& what) {
  utils::LogError("[http] handler failure: " + what);
  // Kept across the reset so that the 500 still carries its route; it is -1 when a filter threw
  // before the lookup.
  const int route = rsp->route;
  *rsp = Response{};
  rsp->route = route;
  WritePlain(rsp, 500, "Internal Server Error");
}

}  // namespace

std::unique_ptr<Controller> Router::Open(const Request& req, Response* rsp) const {
  try {
    for (const auto& [pattern, filter] : filters_) {
      if (PatternMatches(pattern, req.path)) filter(req);
    }
    const size_t i = Find(req.path);
    if (i == routes_.size()) {
      WritePlain(rsp, 404, "Not Found");
      return nullptr;
    }
    // Set before the factory runs, so that a throw there or in Prepare still leaves the index for
    // WriteFailure.
    rsp->route = static_cast<int>(i);
    std::unique_ptr<Controller> c = routes_[i].factory();
    // Prepare may use Ctx and Rsp, which dereference these pointers, so Bind comes first; req and
    // rsp must outlive the controller's use of them.
    c->Bind(&req, rsp);
    c->Prepare();
    return c;
  } catch (const std::exception& e) {
    WriteFailure(rsp, e.what());
  } catch (...) {
    WriteFailure(rsp, "unknown");
  }
  return nullptr;
}

void Router::Run(Controller* c, const Request& req, Response* rsp) {
  try {
    if (req.method == "GET") {
      c->Get();
    } else {
      // The refusal replaces whatever Prepare may have set.
      WritePlain(rsp, 405, "Method Not Allowed");
    }
    // Reached after Get and after the refusal alike, but skipped when Get throws.
    c->Finish();
  } catch (const std::exception& e) {
    WriteFailure(rsp, e.what());
  } catch (...) {
    WriteFailure(rsp, "unknown");
  }
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> paths;
  for (const auto& route : routes_) paths.push_back(route.path);
  return paths;
}

void Router::Handle(const Request& req, Response* rsp) const {
  if (std::unique_ptr<Controller> c = Open(req, rsp)) Run(c.get(), req, rsp);
}

}  // namespace orvane::web
