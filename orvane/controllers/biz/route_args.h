// The arguments of a route, read once per request from its query string and
// caller identity, together with the refusal their checks lead to. The
// read-ahead and the handler of a request share one reading, so a bad date
// is reported (by DtPatch) once, and dt_end is not read at all when
// dt_start is already refused.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/models/orvane_md.h"
#include "orvane/web/web.h"

namespace orvane::biz {

// Most dates a daily route answers for (ten years): a longer range is
// refused like a bad date, before any cache read or query.
inline constexpr int64_t kMaxDailyDates = 3660;

// Whose figures a route reads, for the tenant scope (scope_check.h): the
// caller's own, the project range.Id, or the company company.CompanyId (all
// companies when it is empty).
enum class Subject { kCaller, kProject, kCompany };

struct RouteArgs {
  models::ReportRange range;     // root, project and user routes (totals: Id only)
  models::CompanyRange company;  // overview and company routes
  int64_t refusal = 0;           // errno of the checks before the caller's; 0 passes
  bool zone_ok = true;           // time zone within -12..12 (report routes)
  int64_t dates = 0;             // rows of a daily route's gap filler, once its dates pass
  Subject subject = Subject::kCaller;
};

// Root, project and user daily and sum routes. Checks, in order: dt_start,
// dt_end, the length of a daily range, the project id (project routes);
// then, after the caller's, the time zone. project: the id is "project_id"
// (required) instead of root_user_id. daily: one row per date, so the range
// is bounded by kMaxDailyDates.
void ReadReportArgs(const web::Request& req, const std::string& root_user_id, bool project,
                    bool daily, RouteArgs* a);
// Overview and company routes. Checks, in order: dt_start, dt_end, the
// length of a daily range, the company id (company_required: an empty
// "company_id" is refused).
void ReadCompanyArgs(const web::Request& req, bool company_required, bool daily, RouteArgs* a);
// Root, project and user total routes: the id (range.Id) is "project_id"
// (required) for project, else root_user_id.
void ReadTotalArgs(const web::Request& req, const std::string& root_user_id, bool project,
                   RouteArgs* a);

// Dates from start to end inclusive, both as DtPatch gives them; 0 or less
// when end precedes start.
int64_t DateCount(const std::string& start, const std::string& end);

}  // namespace orvane::biz
