/*
 * Turns a Redis URL into host, port, database and credentials, and masks the password in a URL
 * meant for display. ParseRedisUrl cuts the text from the outside in: scheme, user information,
 * query or fragment, path, then host and port. Parts that are absent keep the defaults of
 * RedisUrl, except that an empty host becomes localhost.
 */
#include "utils/cache/redis_url.h"

#include <charconv>
#include <string_view>

namespace cache {

namespace {

constexpr std::string_view kScheme = "redis://";

utils::Error Invalid(const std::string& why) { return utils::Error("invalid Redis URL: " + why); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes of the user-information part.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" at the end fails, while "%40" becomes "@".
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseInt(std::string_view s, int min, int max, int* out) {
  if (s.empty()) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "63x" fails the end-of-text test; overflow is
  // reported through ec. *out is untouched on failure.
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

bool HasScheme(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

utils::Error ParseRedisUrl(const std::string& text, RedisUrl* out) {
  if (!HasScheme(text)) return Invalid("the scheme must be redis://");
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  // Filled locally and moved out at the end, so a failed parse leaves *out as it was.
  RedisUrl url;
  // The last "@" ends the user information, so a raw "@" in the password is kept; the first ":"
  // then separates user from password.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    if (!Unescape(info.substr(0, colon), &url.user)) return Invalid("bad escape in the user");
    if (colon != std::string_view::npos && !Unescape(info.substr(colon + 1), &url.password)) {
      return Invalid("bad escape in the password");
    }
  }
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  std::string_view host = hostport, port;
  // An IPv6 address contains colons itself, so brackets mark its end: "[::1]:6380" gives host
  // "::1" and port 6380.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed \"[\" in the host");
    host = hostport.substr(1, close - 1);
    std::string_view tail = hostport.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return Invalid("bad host");
      port = tail.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  url.host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty() && !ParseInt(port, 1, 65535, &url.port)) return Invalid("bad port");
  if (!path.empty() && !ParseInt(path, 0, 1 << 30, &url.db)) {
    return Invalid("bad database number");
  }
  *out = std::move(url);
  return {};
}

std::string RedactRedisUrl(const std::string& text) {
  if (!HasScheme(text)) {
    return text.find('@') == std::string::npos ? text : "***";
  }
  size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  // Starts after the scheme to pass over its own colon.
  size_t colon = text.find(':', kScheme.size());
  // No colon before the "@", or nothing between them, means there is no password to mask.
  // Otherwise "u:pw@h" becomes "u:***@h".
  if (colon == std::string::npos || colon > at || colon + 1 == at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace cache
