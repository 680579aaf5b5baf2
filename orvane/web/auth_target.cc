/*
 * Splits an authentication URL into what a connection and a request need, and writes the request
 * head from those parts. ParseAuthTarget takes off scheme, fragment and path in turn, divides the
 * rest into host and port, and fills *out only on success. AuthRequestHead then joins that result
 * with the caller's headers. Neither keeps any state.
 */
#include "orvane/web/auth_target.h"

#include <cctype>
#include <string_view>

namespace orvane::web {

namespace {

// At most five digits, so n cannot overflow: it reaches 99999 at most, and the range check then
// refuses 0 and anything from 65536 up.
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

// prefix must be lower case already, since only s is folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool ParseAuthTarget(const std::string& url, AuthTarget* out) {
  std::string_view rest(url);
  bool tls = false;
  if (StartsWithNoCase(rest, "https://")) {
    tls = true;
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  const std::string_view default_port = tls ? "443" : "80";
  rest = rest.substr(0, rest.find('#'));
  // The fragment is cut before this search, so a "/" or "?" inside it cannot be taken for the
  // start of the target.
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority, port;
  std::string_view bare = authority;  // host without brackets
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    bare = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = bare = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (bare.empty() || (!port.empty() && !IsPort(port))) return false;
  if (authority.back() == ':') return false;

  AuthTarget t;
  t.tls = tls;
  t.host = std::string(bare);
  t.port = port.empty() ? std::string(default_port) : std::string(port);
  t.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  t.host_header = std::string(host);
  if (t.port != default_port) t.host_header += ":" + t.port;
  *out = std::move(t);
  return true;
}

std::string AuthRequestHead(const AuthTarget& t, const http::HeaderPairs& headers) {
  std::string head = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host_header + "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += value.empty() ? ":" : ": " + value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace orvane::web
