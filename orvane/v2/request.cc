/*
 * Turns a request's query string into a checked V2Query, or into the refusal for the first rule
 * found broken. The string is split and decoded into name and value pairs, with each name checked
 * against the route's list; then come the dates, the span, the subject's id, the breakdown options
 * and the time zone. ResolveRange runs last because it needs the dates and the granularity.
 * CanonicalQuery turns an accepted query back into one text, so it belongs after a successful
 * read.
 */
#include "orvane/v2/request.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <vector>

#include "orvane/common/records.h"

namespace orvane::v2 {
namespace {

using models::V2Subject;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As the router decodes values: "+" is a blank, "%XY" a byte.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must be there: "%41" becomes 4 * 16 + 1 = 65, an 'A', while "%4" and "%zz"
      // stay as written.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A parameter's name as it may stand in a message: printable ASCII, at most
// 40 characters.
std::string shown(std::string_view name) {
  std::string out;
  // Bytes from 0x80 up become '?' whether char is signed or not: as negative values they fail the
  // first test, otherwise the second.
  for (char c : name.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

Refusal refuse(int64_t err, std::string message) { return Refusal{err, 400, std::move(message)}; }

Refusal bad(std::string_view name, std::string reason) {
  return refuse(common::kErrParam, std::string(name) + ": " + reason);
}

// A name left out here is refused as unknown, so project_id on a company route is an error and not
// ignored. The views point at string literals and stay valid.
std::vector<std::string_view> allowed(const V2Route& r) {
  std::vector<std::string_view> names = {"from", "to", "tz"};
  if (r.kind == Kind::kSeries) names.push_back("granularity");
  if (r.subject == V2Subject::kProject) names.push_back("project_id");
  if (r.subject == V2Subject::kCompany || r.subject == V2Subject::kOverview) {
    names.push_back("company_id");
  }
  if (r.kind == Kind::kBreakdown) {
    for (const char* n : {"by", "sort", "limit", "offset"}) names.push_back(n);
  }
  return names;
}

std::optional<int64_t> readCount(std::string_view s) {
  int64_t v = 0;
  // With at most 12 characters the value cannot overflow int64_t.
  if (s.empty() || s.size() > 12) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the pointer test refuses "12a"; it also takes a
  // minus sign, hence the test for v < 0.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

const char* GranularityName(Granularity g) {
  switch (g) {
    case Granularity::kHour:
      return "hour";
    case Granularity::kDay:
      return "day";
    case Granularity::kMonth:
      return "month";
  }
  return "day";
}

// q is reset first and filled as the checks go, so after a refusal it holds only part of the
// query. It keeps a pointer to route, which must outlive it. The default Refusal returned at the
// end means the query was accepted.
Refusal ReadV2Query(const web::Request& req, const V2Route& route, const std::string& root_user_id,
                    V2Query* q) {
  *q = V2Query{};
  q->route = &route;
  q->target.subject = route.subject;
  const std::vector<std::string_view> names = allowed(route);
  std::vector<std::pair<std::string, std::string>> given;
  std::string_view rest = req.query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return refuse(kErrUnknownParam, shown(name) + ": unknown parameter");
    }
    // Compared after decoding, so "from" and "%66rom" count as the same name.
    for (const auto& [seen, value] : given) {
      if (seen == name) return bad(name, "given more than once");
    }
    given.emplace_back(std::move(name),
                       eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  // Returns a pointer into given, which no longer changes from here on. Null means absent, while
  // "name" and "name=" both give an empty string.
  auto get = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : given) {
      if (n == name) return &v;
    }
    return nullptr;
  };

  for (const char* name : {"from", "to"}) {
    const std::string* v = get(name);
    if (!v) return bad(name, "required (a local date, YYYY-MM-DD)");
    const auto d = ReadLocalDate(*v);
    if (!d) return bad(name, "not a date of the form YYYY-MM-DD");
    (name[0] == 'f' ? q->from : q->to) = *d;
  }
  if (q->to < q->from) return bad("to", "before from");

  if (route.kind == Kind::kSeries) {
    if (const std::string* g = get("granularity")) {
      if (*g == "hour") {
        q->granularity = Granularity::kHour;
      } else if (*g == "day") {
        q->granularity = Granularity::kDay;
      } else if (*g == "month") {
        q->granularity = Granularity::kMonth;
      } else {
        return bad("granularity", "one of hour, day, month");
      }
    }
  }
  // Both ends count, so equal dates make 1 day; the order check above keeps the result at 1 or
  // more.
  const int64_t days = q->to - q->from + 1;
  // The limits in the messages are plain text and have to be changed together with kMaxHourDays
  // and kMaxDays.
  if (route.kind == Kind::kSeries && q->granularity == Granularity::kHour && days > kMaxHourDays) {
    return bad("to", "an hourly series covers at most 31 days");
  }
  if (days > kMaxDays) return bad("to", "a range covers at most 3660 days");

  switch (route.subject) {
    case V2Subject::kRoot:
    case V2Subject::kUser:
      // These subjects take their id from the caller, not from the query.
      q->target.id = root_user_id;
      break;
    case V2Subject::kProject:
      if (const std::string* id = get("project_id"); id && !id->empty()) {
        q->target.id = *id;
      } else {
        return bad("project_id", "required");
      }
      break;
    case V2Subject::kCompany:
      if (const std::string* id = get("company_id"); id && !id->empty()) {
        q->target.id = *id;
      } else {
        return bad("company_id", "required");
      }
      break;
    case V2Subject::kOverview:
      if (const std::string* id = get("company_id")) q->target.id = *id;
      break;
  }

  if (route.kind == Kind::kBreakdown) {
    const std::string* by = get("by");
    if (!by || (*by != "project" && *by != "user")) return bad("by", "one of project, user");
    q->by_user = *by == "user";
    if (const std::string* s = get("sort"); s && !s->empty()) {
      std::string_view name = *s;
      // A leading minus is cut off before the name is looked up and stored; CanonicalQuery puts it
      // back.
      q->descending = name.front() == '-';
      if (q->descending) name.remove_prefix(1);
      if (models::FigureIndex(models::TransferFigures(), name) < 0) {
        return bad("sort", "not a figure name (a leading - sorts descending)");
      }
      q->sort = std::string(name);
    }
    if (const std::string* l = get("limit")) {
      const auto n = readCount(*l);
      // "limit=" is refused because readCount takes no empty text, unlike an empty sort, which
      // keeps the defaults.
      if (!n || *n < 1 || *n > 1000) return bad("limit", "a whole number from 1 to 1000");
      q->limit = *n;
    }
    if (const std::string* o = get("offset")) {
      const auto n = readCount(*o);
      if (!n) return bad("offset", "a whole number, 0 or more");
      q->offset = *n;
    }
  }

  if (const std::string* tz = get("tz")) {
    if (tz->empty() || tz->size() > 64) return refuse(kErrUnknownZone, "tz: unknown time zone");
    q->tz = *tz;
  }
  std::string why;
  // Other kinds have no granularity, so ResolveRange gets nullopt and not the unused default.
  const std::optional<Granularity> g =
      route.kind == Kind::kSeries ? std::optional(q->granularity) : std::nullopt;
  switch (ResolveRange(q->tz, q->from, q->to, g, &q->range, &why)) {
    case ZoneRefusal::kNone:
      break;
    case ZoneRefusal::kUnknown:
      return refuse(kErrUnknownZone, "tz: " + why);
    case ZoneRefusal::kNotWholeHours:
      return refuse(kErrZoneNotHourly, "tz: " + why + "; figures are kept per whole UTC hour");
  }
  return {};
}

// Built from the parsed values, so parameter order, percent-encoding and spelled-out defaults do
// not change the text: leaving limit out gives the same line as passing its default.
std::string CanonicalQuery(const V2Query& q) {
  std::string s = q.route->path;
  s += "\ntz=" + q.tz + "\nfrom=" + std::to_string(q.from) + "\nto=" + std::to_string(q.to);
  if (q.route->kind == Kind::kSeries)
    s += "\ngranularity=" + std::string(GranularityName(q.granularity));
  s += "\nid=" + q.target.id;
  if (q.route->kind == Kind::kBreakdown) {
    s += std::string("\nby=") + (q.by_user ? "user" : "project") +
         "\nsort=" + (q.descending ? "-" : "") + q.sort + "\nlimit=" + std::to_string(q.limit) +
         "\noffset=" + std::to_string(q.offset);
  }
  return s;
}

}  // namespace orvane::v2
