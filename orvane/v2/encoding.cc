/*
 * Works out from the request headers how a body may be sent, and does the compressing, tagging and
 * CSV quoting. Accept and Accept-Encoding go through the same comma-splitting walk over string
 * views, which copies no text; If-None-Match has a walk of its own. The functions share no state,
 * so they can be called in any order.
 */
#include "orvane/v2/encoding.h"

#include <zlib.h>

#include <cstdio>

namespace orvane::v2 {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when a comma-separated header list holds one of the names with a
// quality other than 0 ("name;q=0", "name; q=0.0" refuse it).
bool listAccepts(std::string_view list, std::initializer_list<std::string_view> wanted) {
  // Each pass cuts one item off the front. Qualities are not ranked, only tested for zero:
  // "gzip;q=0.5" passes because of the 5, while "gzip;q=0.0" holds nothing but zeros and a dot and
  // is refused.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    bool named = false;
    for (std::string_view w : wanted) named = named || equalNoCase(name, w);
    if (!named) continue;
    bool zero = false;
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view p = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        const std::string_view v = p.substr(2);
        zero = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!zero) return true;
  }
  return false;
}

}  // namespace

bool WantsCsv(const web::Request& req) {
  const auto accept = req.Header("Accept");
  return accept && listAccepts(*accept, {"text/csv"});
}

bool AcceptsGzip(const web::Request& req) {
  const auto accept = req.Header("Accept-Encoding");
  return accept && listAccepts(*accept, {"gzip", "x-gzip", "*"});
}

std::optional<std::string> Gzip(std::string_view text) {
  // The zeroed fields make zlib use its default allocators.
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives an upper limit for these settings, gzip wrapper included, so a single
  // deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  // Frees zlib's state before the result is checked, so the failing path releases it too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::string EntityTag(std::string_view text) {
  // FNV-1a, 64 bits: the same tag on every instance and every build.
  uint64_t h = 14695981039346656037ull;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the hash; the
  // multiplication wraps modulo 2^64.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"v2-%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

bool NoneMatchHits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // The quotes are part of the comparison, so etag is expected in the form EntityTag returns.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

void AppendCsvField(std::string_view field, std::string* out) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(field);
    return;
  }
  // A field a"b comes out as "a""b".
  out->push_back('"');
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace orvane::v2
