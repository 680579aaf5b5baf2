/*
 * Turns the text of a data source name into a Dsn, and masks the password in such a text. ParseDsn
 * cuts the text from left to right: credentials up to the "@" that FindAt picks, then the address,
 * the database name and the options. The pieces are views into the caller's string, copied when
 * they are stored. The result grows in a local Dsn and reaches *out only once all parts have
 * parsed, so a failure leaves the caller's value as it was. RedactDsn shares FindAt but parses
 * nothing, so it also takes texts that ParseDsn rejects.
 */
#include "utils/db/dsn.h"

#include <charconv>
#include <string_view>

namespace db {

namespace {

// Where the credentials end: the last "@" that is followed by "tcp(" or
// "unix(". npos when there is none.
size_t FindAt(std::string_view text) {
  size_t best = std::string_view::npos;
  for (size_t i = text.find('@'); i != std::string_view::npos; i = text.find('@', i + 1)) {
    std::string_view rest = text.substr(i + 1);
    // An "@" inside the password does not end the credentials: in "u:p@ss@tcp(h)/d" the first one
    // is followed by "ss" and passed over, the second is kept.
    if (rest.starts_with("tcp(") || rest.starts_with("unix(")) best = i;
  }
  return best;
}

bool ParseUint(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so only the test of p refuses "33x";
  // a number too large for unsigned shows in ec. *out stays untouched on failure.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// Whole seconds of "30", or of a duration such as "30s", "500ms", "1m30s",
// "2h" (a fraction of a second counts as a whole one).
bool ParseSeconds(std::string_view s, int* out) {
  constexpr uint64_t kMaxMs = uint64_t{86400} * 365 * 1000;
  if (s.empty()) return false;
  uint64_t ms = 0;
  bool bare = s.find_first_not_of("0123456789") == std::string_view::npos;
  while (!s.empty()) {
    size_t digits = s.find_first_not_of("0123456789");
    if (digits == 0) return false;
    unsigned v = 0;
    if (!ParseUint(s.substr(0, digits), 86400 * 365, &v)) return false;
    s = digits == std::string_view::npos ? std::string_view() : s.substr(digits);
    uint64_t unit = 1000;  // bare number: seconds
    // "ms" has to be tried before "m", or "500ms" would be read as 500 minutes followed by a stray
    // "s".
    if (s.starts_with("ms")) {
      unit = 1, s.remove_prefix(2);
    } else if (s.starts_with('s')) {
      s.remove_prefix(1);
    } else if (s.starts_with('m')) {
      unit = 60 * 1000, s.remove_prefix(1);
    } else if (s.starts_with('h')) {
      unit = 3600 * 1000, s.remove_prefix(1);
    } else if (!bare) {
      // A number may lack its unit only when the whole text is digits, so "1m30" is refused.
      return false;
    }
    // "1m30s" adds 60000 and then 30000, which gives 90 seconds; "500ms" gives (500 + 999) / 1000
    // = 1.
    ms += v * unit;
    // The limit of 365 days lets the seconds fit an int; testing it after each part also keeps the
    // sum from wrapping.
    if (ms > kMaxMs) return false;
  }
  *out = static_cast<int>((ms + 999) / 1000);
  return true;
}

utils::Error Invalid(const std::string& why) { return utils::Error("invalid DSN: " + why); }

utils::Error ParseTcpAddress(std::string_view addr, Dsn* out) {
  std::string_view host = addr;
  std::string_view port;
  if (addr.starts_with('[')) {  // [IPv6]:port
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed \"[\" in the address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Invalid("bad address");
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  out->host = host.empty() ? "127.0.0.1" : std::string(host);
  out->port = 3306;
  // An empty port keeps 3306, so "db:" means the same as "db". ParseUint has no lower bound, hence
  // the separate test for 0.
  if (!port.empty() && (!ParseUint(port, 65535, &out->port) || out->port == 0)) {
    return Invalid("bad port");
  }
  return {};
}

utils::Error ParseOptions(std::string_view opts, Dsn* out) {
  while (!opts.empty()) {
    size_t amp = opts.find('&');
    std::string_view kv = opts.substr(0, amp);
    opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    // A key without "=" gets an empty value, which tls, tlsCA and the time-outs all refuse.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (key == "tls") {
      if (value == "true") {
        out->tls = TlsMode::kVerify;
      } else if (value == "skip-verify") {
        out->tls = TlsMode::kSkipVerify;
      } else if (value == "false") {
        out->tls = TlsMode::kOff;
      } else {
        return Invalid("tls is true, false or skip-verify");
      }
      continue;
    }
    if (key == "tlsCA") {
      if (value.empty()) return Invalid("empty tlsCA");
      out->tls_ca = std::string(value);
      continue;
    }
    int* target = nullptr;
    if (key == "timeout") target = &out->connect_timeout;
    if (key == "readTimeout") target = &out->read_timeout;
    if (key == "writeTimeout") target = &out->write_timeout;
    if (target && !ParseSeconds(value, target)) {
      return Invalid("bad value of " + std::string(key));
    }
  }
  // Decided after the loop, so that tls and tlsCA may come in either order.
  if (!out->tls_ca.empty() && out->tls == TlsMode::kOff) out->tls = TlsMode::kVerify;
  return {};
}

}  // namespace

utils::Error ParseDsn(const std::string& text, Dsn* out) {
  Dsn dsn;
  std::string_view rest = text;
  size_t at = FindAt(rest);
  if (at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    // The first colon separates the two, so a password may contain colons but a user name may not.
    size_t colon = cred.find(':');
    dsn.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(cred.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  bool tcp = rest.starts_with("tcp(");
  if (!tcp && !rest.starts_with("unix(")) {
    return Invalid(
        "expected user:password@tcp(host:port)/dbname or user:password@unix(path)/dbname");
  }
  rest.remove_prefix(tcp ? 4 : 5);
  // The slash is required even when no database is named, as in "tcp(h)/".
  size_t close = rest.find(")/");
  if (close == std::string_view::npos) return Invalid("missing \")/\" after the address");
  std::string_view addr = rest.substr(0, close);
  rest = rest.substr(close + 2);
  if (tcp) {
    if (auto err = ParseTcpAddress(addr, &dsn); !err.ok()) return err;
  } else {
    if (addr.empty()) return Invalid("empty socket path");
    dsn.socket = std::string(addr);
  }
  size_t q = rest.find('?');
  dsn.dbname = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    if (auto err = ParseOptions(rest.substr(q + 1), &dsn); !err.ok()) return err;
  }
  *out = std::move(dsn);
  return {};
}

std::string RedactDsn(const std::string& text) {
  size_t at = FindAt(text);
  // Without a well-formed address the last "@" is taken as the end of the credentials, so a
  // mistyped DSN still gets its password masked.
  if (at == std::string::npos) at = text.rfind('@');
  if (at == std::string::npos) return text;
  size_t colon = text.find(':');
  // A colon after the "@" belongs to the address, and one right before it means an empty password;
  // neither leaves anything to mask.
  if (colon == std::string::npos || colon > at || colon + 1 == at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace db
