/*
 * Serves the v2 statistics routes: a constant table pairs paths with a subject and a kind, and one
 * controller class handles them all. A request passes through parameter reading, token check,
 * tenant scope, entity tag, Redis and at last the report tables, and the first step that can
 * settle it ends the chain. The freshness mark is read once at the start and shared by the tag,
 * the cache key and the headers, so these agree within one answer. Rows from the models are shaped
 * into a Table, written as JSON or CSV, and compressed only on sending.
 */
#include "orvane/v2/routes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/common/scope_counts.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/biz/base.h"
#include "orvane/controllers/biz/scope_check.h"
#include "orvane/models/cache_io.h"
#include "orvane/models/complete_through.h"
#include "orvane/models/rollup_read.h"
#include "orvane/v2/answer.h"
#include "orvane/v2/encoding.h"
#include "utils/cache/get_stats.h"
#include "utils/cache/redis.h"
#include "utils/log.h"

namespace orvane::v2 {
namespace {

using models::V2Subject;

// The job starts five minutes past the hour and is done within a few more.
constexpr int64_t kJobDelay = 600;

// Controllers and their factories hold references into this array, so it needs the static storage
// it has here; a table built at run time would have to outlive the router.
constexpr V2Route kRoutes[] = {
    {"/morla/api/v2/stat/root/series", V2Subject::kRoot, Kind::kSeries},
    {"/morla/api/v2/stat/root/sum", V2Subject::kRoot, Kind::kSum},
    {"/morla/api/v2/stat/user/series", V2Subject::kUser, Kind::kSeries},
    {"/morla/api/v2/stat/user/sum", V2Subject::kUser, Kind::kSum},
    {"/morla/api/v2/stat/project/series", V2Subject::kProject, Kind::kSeries},
    {"/morla/api/v2/stat/project/sum", V2Subject::kProject, Kind::kSum},
    {"/morla/api/v2/stat/company/series", V2Subject::kCompany, Kind::kSeries},
    {"/morla/api/v2/stat/company/sum", V2Subject::kCompany, Kind::kSum},
    {"/morla/api/v2/stat/company/breakdown", V2Subject::kCompany, Kind::kBreakdown},
    {"/morla/api/v2/stat/overview/series", V2Subject::kOverview, Kind::kSeries},
    {"/morla/api/v2/stat/overview/sum", V2Subject::kOverview, Kind::kSum},
};

// The hours, ascending, folded into the intervals, ascending; an interval
// without hours keeps zeros.
Table bucket(const models::FigureSet& set, const LocalRange& range,
             const std::vector<models::HourFigures>& hours) {
  Table t;
  // The table keeps a pointer to the figure set, not a copy, so the set must outlive it.
  t.set = &set;
  t.rows.reserve(range.intervals.size());
  // One index serves all intervals and never moves back, so both lists are walked once. This works
  // only while hours and intervals are both ascending and the intervals do not overlap.
  size_t h = 0;
  for (const Interval& in : range.intervals) {
    models::Figures f(set.names.size(), 0);
    while (h < hours.size() && hours[h].hour < in.begin) ++h;
    // Intervals are half open: an hour equal to in.end is left for the next interval. Berlin's
    // 2026-10-25 runs from 22:00 UTC on the 24th to 23:00 UTC on the 25th and so takes 25 hours.
    for (; h < hours.size() && hours[h].hour < in.end; ++h) {
      models::CombineFigures(set, hours[h].figures, &f);
    }
    t.rows.emplace_back(in.start, std::move(f));
  }
  return t;
}

// The local days or months read grouped, placed on their intervals by
// label (the start's date, or its year and month); an interval without a
// unit keeps zeros.
Table place(const models::FigureSet& set, const LocalRange& range, Granularity g,
            std::vector<models::KeyedFigures> units) {
  // From 2026-01-15T00:00:00+01:00 a day label is 2026-01-15 and a month label 2026-01, so a first
  // month that starts mid-month still finds its unit.
  const size_t label = g == Granularity::kDay ? 10 : 7;
  // The binary search below compares ids byte for byte, so the units are put in that same order
  // here instead of relying on the order the query gave.
  std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  Table t;
  t.set = &set;
  t.rows.reserve(range.intervals.size());
  for (const Interval& in : range.intervals) {
    const std::string key = in.start.substr(0, label);
    auto it = std::lower_bound(units.begin(), units.end(), key,
                               [](const auto& u, const std::string& k) { return u.id < k; });
    // lower_bound gives the first unit not below the key, which for an interval without figures is
    // a later unit or the end; hence the test for equality.
    if (it != units.end() && it->id == key) {
      // The figures are moved out of the unit, which relies on no two intervals having the same
      // label.
      t.rows.emplace_back(in.start, std::move(it->figures));
    } else {
      t.rows.emplace_back(in.start, models::Figures(set.names.size(), 0));
    }
  }
  return t;
}

// The page asked for of all entries, sorted by the figure (ties, and no
// figure: by id, byte for byte).
Table page(const V2Query& q, std::vector<models::KeyedFigures> all) {
  // A negative k means that no figure takes part in the order and the ids alone decide.
  const int k = q.sort.empty() ? -1 : models::FigureIndex(models::TransferFigures(), q.sort);
  // std::sort is not stable, so the id settles equal figures, ascending even when the figure is
  // descending. Without it, pages cut by separate requests could repeat or miss a row.
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    if (k >= 0 && a.figures[k] != b.figures[k]) {
      return q.descending ? a.figures[k] > b.figures[k] : a.figures[k] < b.figures[k];
    }
    return a.id < b.id;
  });
  Table t;
  t.set = &models::TransferFigures();
  t.label_key = q.by_user ? "user_id" : "project_id";
  // Both ends are clamped to the number of entries: with 4 entries and limit 2, offset 3 gives one
  // row and offset 4 an empty page. The casts rely on offset and limit not being negative.
  const size_t from = std::min<size_t>(all.size(), static_cast<size_t>(q.offset));
  const size_t to = std::min<size_t>(all.size(), from + static_cast<size_t>(q.limit));
  for (size_t i = from; i < to; ++i)
    t.rows.emplace_back(std::move(all[i].id), std::move(all[i].figures));
  return t;
}

class V2Controller : public biz::BaseController {
 public:
  explicit V2Controller(const V2Route& route) : route_(route) {}

  // No exception leaves the handler. Its text goes to the log alone, and the client gets a fixed
  // message.
  void Get() override {
    try {
      answer();
    } catch (const std::exception& e) {
      utils::LogError(e.what());
      refuse(common::kErrInternal, 500, "internal failure");
    } catch (...) {
      utils::LogError("unknown failure");
      refuse(common::kErrInternal, 500, "internal failure");
    }
  }

 private:
  // May be called after answer() has already added ETag and Cache-Control, as when a query fails.
  // The headers are therefore cleared, so that no error carries the tag of a good answer, and the
  // freshness header is put back afterwards.
  void refuse(int64_t err, int status, const std::string& message) {
    web::Response& rsp = Rsp();
    rsp.status = 0;
    SetRspCode(status);
    rsp.headers.clear();
    rsp.content_type = "application/json; charset=utf-8";
    rsp.body = ErrorJson(err, message);
    freshnessHeader();
  }

  void freshnessHeader() {
    if (mark_) Rsp().headers.emplace_back(models::kCompleteThroughHeader, *mark_);
  }

  // The tenant scope's verdict for this subject (authentication on).
  bool inScope(const V2Query& q) {
    biz::RouteArgs args;
    switch (q.target.subject) {
      case V2Subject::kRoot:
      case V2Subject::kUser:
        // These two subjects are always the caller, so no id from the request goes into the check.
        args.subject = biz::Subject::kCaller;
        break;
      case V2Subject::kProject:
        args.subject = biz::Subject::kProject;
        args.range.Id = q.target.id;
        break;
      case V2Subject::kCompany:
      // The overview is checked as a company, also when the request gives no company_id; the tests
      // expect 403 there for a company's user and success for an operator.
      case V2Subject::kOverview:
        args.subject = biz::Subject::kCompany;
        args.company.CompanyId = q.target.id;
        break;
    }
    const std::string param = q.target.subject == V2Subject::kProject ? "project_id" : "company_id";
    switch (biz::CheckScope(*common::Scope(), RootUserId, args, true)) {
      case biz::ScopeVerdict::kAllowed:
        return true;
      case biz::ScopeVerdict::kWrongCompany:
        common::CountScopeRefusal(common::ScopeRefusal::kWrongCompany);
        refuse(common::kErrScope, 403, param + ": not readable with this token");
        return false;
      // The body is the same as for a wrong company, so the client cannot tell a foreign subject
      // from one without a known owner; only the counters keep them apart.
      case biz::ScopeVerdict::kUnknownOwner:
        common::CountScopeRefusal(common::ScopeRefusal::kUnknownOwner);
        refuse(common::kErrScope, 403, param + ": not readable with this token");
        return false;
      // Any other verdict refuses as well, so a failed lookup never lets a request through.
      default:
        refuse(common::kErrQuery, 500, "the owner of the subject could not be read");
        return false;
    }
  }

  void answer() {
    // Read before anything else, so that refusals carry the header too, and before the figures: if
    // the mark moves during a query, the answer keeps the older mark and later requests use a new
    // key.
    mark_ = models::CompleteThroughNow();
    V2Query q;
    // err decides, not status, which is 400 by default even in a Refusal that passes.
    if (Refusal r = ReadV2Query(Ctx(), route_, RootUserId, &q); r.err != 0) {
      return refuse(r.err, r.status, r.message);
    }
    if (common::AuthMode) {
      // A verdict that AuthAhead already has is used as it is; an empty optional is no refusal but
      // leads to the DoAuth call.
      const std::optional<bool> ahead = AuthAhead();
      if (!(ahead ? *ahead : common::DoAuth(AuthType, Token))) {
        return refuse(common::kErrAuth, 400, "x-us-token: refused");
      }
      // inScope has already written the refusal when it returns false.
      if (!inScope(q)) return;
    }
    const bool csv = WantsCsv(Ctx());
    web::Response& rsp = Rsp();

    // The figures change only when the mark moves: the mark and the request
    // name the answer, so a tag the client holds is checked before any query.
    std::optional<std::string> etag;
    if (mark_) {
      // JSON, CSV and their gzip forms differ in bytes and so get different tags. The gzip part
      // depends on what the client accepts, not on whether the body ends up compressed, since no
      // body exists yet.
      etag = EntityTag(*mark_ + "\n" + CanonicalQuery(q) + (csv ? "\ncsv" : "\njson") +
                       (AcceptsGzip(Ctx()) ? "\ngzip" : ""));
      rsp.headers.emplace_back("ETag", *etag);
      std::string control = "private, max-age=";
      const auto mark = ReadIsoUtc(*mark_);
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      control += std::to_string(mark ? FreshFor(*mark, now) : 0);
      rsp.headers.emplace_back("Cache-Control", control);
    } else {
      rsp.headers.emplace_back("Cache-Control", "private, no-cache");
    }
    freshnessHeader();
    rsp.headers.emplace_back("Vary", "Accept, Accept-Encoding");
    if (etag) {
      // Token and scope have been checked by now, and the headers above are already set, so a 304
      // carries the same tag and lifetime as the full answer.
      if (auto list = Ctx().Header("If-None-Match"); list && NoneMatchHits(*list, *etag)) {
        SetRspCode(304);
        rsp.content_type = csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8";
        return;
      }
    }

    // With a mark the body is kept in Redis under the mark and the request
    // (a new hour is a new key), for the usual lifetime.
    std::string key;
    std::string body;
    if (mark_) {
      // The key tells CSV from JSON but says nothing of gzip, because the stored body is the
      // uncompressed one and send() compresses it for each client.
      key = "qx_v2__" + std::string(csv ? "csv_" : "json_") + *mark_ + "_" + CanonicalQuery(q);
      std::replace(key.begin(), key.end(), '\n', '&');
      utils::Error err;
      const cache::GetResult got = cache::ReadText(key, &body, &err);
      cache::CountGet(got);
      utils::LogFailure(err);
      const bool hit = got == cache::GetResult::kHit;
      // An empty stored body counts as no answer. That case, a miss and a failed read all go on to
      // the report tables.
      if (hit && !body.empty()) return send(csv, std::move(body));
      body.clear();
    }
    if (!answerFromReport(q, csv, &body)) return;
    // The key is empty when there is no mark, and then nothing is stored. Failed queries have
    // returned above, so a refusal never gets into the cache.
    if (!key.empty()) models::WriteCachedText(key, body, common::kCacheLifetime);
    send(csv, std::move(body));
  }

  // The body of the answer read from the report tables; false, with the
  // refusal set, when a query fails.
  bool answerFromReport(const V2Query& q, bool csv, std::string* out) {
    const models::FigureSet& set = models::FiguresOf(q.target.subject);
    std::string body;
    switch (route_.kind) {
      case Kind::kSeries: {
        // Hours are few (31 days at most) and read as they are; days and
        // months are grouped by MariaDB under the zone's offsets.
        Table t;
        if (q.granularity == Granularity::kHour) {
          std::vector<models::HourFigures> hours;
          if (auto err = models::ReadHours(q.target, q.range.begin, q.range.end, &hours);
              !err.ok()) {
            return queryFailed(err);
          }
          t = bucket(set, q.range, hours);
        } else {
          std::vector<models::ZoneOffset> offsets;
          for (const auto& o : q.range.offsets) offsets.push_back({o.until, o.seconds});
          std::vector<models::KeyedFigures> units;
          if (auto err = models::ReadLocalUnits(q.target, q.range.begin, q.range.end, offsets,
                                                q.granularity == Granularity::kDay
                                                    ? models::LocalUnit::kDay
                                                    : models::LocalUnit::kMonth,
                                                &units);
              !err.ok()) {
            return queryFailed(err);
          }
          t = place(set, q.range, q.granularity, std::move(units));
        }
        body = csv ? TableCsv(t) : SeriesJson(q.tz, GranularityName(q.granularity), t);
        break;
      }
      case Kind::kSum: {
        models::Figures sum;
        // The sum is read over the whole range in one query; it does not go through intervals,
        // which are resolved for series only.
        if (auto err = models::ReadSum(q.target, q.range.begin, q.range.end, &sum); !err.ok()) {
          return queryFailed(err);
        }
        if (csv) {
          Table t;
          t.set = &set;
          t.rows.emplace_back(std::string(), std::move(sum));
          body = TableCsv(t, false);
        } else {
          body = SumJson(q.tz, set, sum);
        }
        break;
      }
      case Kind::kBreakdown: {
        std::vector<models::KeyedFigures> all;
        if (auto err =
                models::ReadBreakdown(q.target.id, q.by_user, q.range.begin, q.range.end, &all);
            !err.ok()) {
          return queryFailed(err);
        }
        // Counted before page() takes the entries, so the total covers the whole breakdown and not
        // just the page.
        const int64_t total = static_cast<int64_t>(all.size());
        const Table t = page(q, std::move(all));
        body = csv ? TableCsv(t) : BreakdownJson(total, t);
        break;
      }
    }
    *out = std::move(body);
    return true;
  }

  // A failed query: 199, or 163 when the hourly rows it needs were dropped.
  bool queryFailed(const utils::Error& err) {
    // Dropped hourly rows are a matter of the chosen range, so that answer names from; any other
    // failure gets a general message.
    if (models::IsDetailGone(err)) {
      refuse(common::kErrDetailGone, 410, "from: " + models::DetailGoneMessage(err));
    } else {
      refuse(common::kErrQuery, 500, "the report query failed");
    }
    return false;
  }

  void send(bool csv, std::string body) {
    web::Response& rsp = Rsp();
    rsp.content_type = csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8";
    rsp.body = std::move(body);
    if (rsp.body.size() >= kGzipMinBytes && AcceptsGzip(Ctx())) {
      // If compression yields nothing, the plain body stays and no Content-Encoding is added; body
      // and header change together.
      if (std::optional<std::string> z = Gzip(rsp.body)) {
        rsp.body = std::move(*z);
        rsp.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
  }

  const V2Route& route_;
  // Null while there is no mark: then there is no freshness header, no tag and no caching. The
  // shared pointer keeps this request's value alive when a newer mark takes its place.
  std::shared_ptr<const std::string> mark_;
};

}  // namespace

std::span<const V2Route> V2Routes() { return kRoutes; }

void setupV2Routes(web::Router* router) {
  // The loop variable must be a reference, since the lambda captures it and runs long after the
  // loop; a copy would be gone by then. Each call makes a new controller, so mark_ is not shared
  // between requests.
  for (const V2Route& route : kRoutes) {
    router->Add(route.path, [&route] { return std::make_unique<V2Controller>(route); });
  }
}

// With a mark of 02:00 and now at 02:07 the result is 3600 + 600 - 420 = 3780 seconds, which ends
// at 03:10.
int64_t FreshFor(int64_t mark, int64_t now) {
  return std::max<int64_t>(0, mark + 3600 + kJobDelay - now);
}

}  // namespace orvane::v2
