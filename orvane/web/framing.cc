/*
 * Judges from a parsed head whether the request's end can be read in one way only, and reduces
 * absolute targets to a path and query. CheckFraming walks the fields once, counting Host and
 * Content-Length and gathering the names from every Transfer-Encoding field into one list;
 * CheckCodings then judges the order of that list. The names are views into the fields, so they
 * must not outlive them. OriginForm shares only the case-blind comparison with these checks.
 */
#include "orvane/web/framing.h"

#include <algorithm>
#include <vector>

namespace orvane::web {

namespace http = boost::beast::http;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Appends the coding names of one Transfer-Encoding value (a list whose
// elements may carry ";" parameters; empty elements do not count).
void AppendCodings(std::string_view value, std::vector<std::string_view>* codings) {
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, npos makes substr take the whole rest; the search for ";" works the same
    // way. "gzip;a=1, chunked" yields "gzip", then "chunked".
    std::string_view element = value.substr(0, comma);
    std::string_view name = TrimBlanks(element.substr(0, element.find(';')));
    if (!name.empty()) codings->push_back(name);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

FramingVerdict CheckCodings(const std::vector<std::string_view>& codings) {
  // The list is empty when the field was present but named no coding; that is refused, not taken
  // as a request without a body.
  if (codings.empty() || !EqualNoCase(codings.back(), "chunked")) {
    return {400, "final transfer coding is not chunked"};
  }
  // The last name is known to be chunked here, so only the earlier ones are searched. This runs
  // before the 501 below, so "chunked, chunked" gets 400.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualNoCase(codings[i], "chunked")) return {400, "chunked applied more than once"};
  }
  if (codings.size() > 1) return {501, "transfer coding not implemented"};
  return {};
}

}  // namespace

FramingVerdict CheckFraming(const http::fields& fields, unsigned version) {
  size_t hosts = 0, lengths = 0;
  bool te = false;
  std::vector<std::string_view> codings;
  for (const auto& f : fields) {
    const std::string_view value(f.value().data(), f.value().size());
    switch (f.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length: {
        ++lengths;
        // all_of is true for an empty range, hence the separate test. "+5" and "5, 5" both fail on
        // a character that is no digit.
        if (value.empty() || !std::all_of(value.begin(), value.end(), IsDigit)) {
          return {400, "Content-Length is not one decimal number"};
        }
        break;
      }
      case http::field::transfer_encoding:
        te = true;
        AppendCodings(value, &codings);
        break;
      default:
        break;
    }
  }
  if (hosts > 1) return {400, "more than one Host"};
  if (hosts == 0 && version >= 11) return {400, "no Host"};
  if (lengths > 1) return {400, "more than one Content-Length"};
  // Tests te, not the list, so that an empty Transfer-Encoding still reaches CheckCodings.
  if (!te) return {};
  if (lengths > 0) return {400, "Transfer-Encoding with Content-Length"};
  if (version < 11) return {400, "Transfer-Encoding in HTTP/1.0"};
  return CheckCodings(codings);
}

std::string OriginForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::string(target);
  std::string_view scheme = target.substr(0, sep);
  if (!EqualNoCase(scheme, "http") && !EqualNoCase(scheme, "https")) return std::string(target);
  std::string_view rest = target.substr(sep + 3);
  size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace orvane::web
