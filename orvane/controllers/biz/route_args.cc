/*
 * Fills a RouteArgs from the query string. The report and company readers pass through readDates,
 * which stops at the first failing check; its result becomes the refusal, and a required id is
 * looked at only when that is 0. A caller has to test refusal before using the range, since
 * refused dates are never stored.
 */
#include "orvane/controllers/biz/route_args.h"

#include <utility>

#include "orvane/common/records.h"
#include "orvane/controllers/biz/base.h"
#include "utils/dt.h"

namespace orvane::biz {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 3600;

// "dt_start" and "dt_end", normalised, and for a daily route their count of
// dates; 158 for the first one that is no date, or for a daily range longer
// than kMaxDailyDates.
int64_t readDates(const web::Request& req, bool daily, std::string* start, std::string* end,
                  int64_t* dates) {
  auto [start_ok, start_date] = utils::DtPatch(req.Query("dt_start"));
  if (!start_ok) return common::kErrParam;
  auto [end_ok, end_date] = utils::DtPatch(req.Query("dt_end"));
  if (!end_ok) return common::kErrParam;
  if (daily) {
    *dates = DateCount(start_date, end_date);
    // A reversed range passes this limit: 2021-09-03 to 2021-09-01 gives -2 + 1 = -1 dates.
    if (*dates > kMaxDailyDates) return common::kErrParam;
  }
  *start = std::move(start_date);
  *end = std::move(end_date);
  return 0;
}

}  // namespace

int64_t DateCount(const std::string& start, const std::string& end) {
  const auto from = utils::ParseDate(start), to = utils::ParseDate(end);
  if (!from || !to) return 0;
  // Both ends count: 2021-09-01 to 2021-09-03 is 172800 seconds, so 2 + 1 = 3 dates.
  return (*to - *from) / kSecondsPerDay + 1;
}

void ReadReportArgs(const web::Request& req, const std::string& root_user_id, bool project,
                    bool daily, RouteArgs* a) {
  a->range.Id = project ? req.Query("project_id") : root_user_id;
  if (project) a->subject = Subject::kProject;
  // Text that yields no number counts as zone 0 and passes; 13 only clears zone_ok and leaves
  // refusal alone.
  a->range.TimeZone = ParseDecimal(req.Query("time_zone")).value_or(0);
  a->zone_ok = a->range.TimeZone >= -12 && a->range.TimeZone <= 12;
  a->refusal = readDates(req, daily, &a->range.DtStart, &a->range.DtEnd, &a->dates);
  if (a->refusal == 0 && project && a->range.Id.empty()) a->refusal = common::kErrParam;
}

void ReadCompanyArgs(const web::Request& req, bool company_required, bool daily, RouteArgs* a) {
  a->company.CompanyId = req.Query("company_id");
  a->subject = Subject::kCompany;
  a->refusal = readDates(req, daily, &a->company.DtStart, &a->company.DtEnd, &a->dates);
  if (a->refusal == 0 && company_required && a->company.CompanyId.empty()) {
    a->refusal = common::kErrParam;
  }
}

void ReadTotalArgs(const web::Request& req, const std::string& root_user_id, bool project,
                   RouteArgs* a) {
  a->range.Id = project ? req.Query("project_id") : root_user_id;
  if (project) a->subject = Subject::kProject;
  // Success leaves refusal untouched, so this relies on a RouteArgs whose refusal is still 0.
  if (project && a->range.Id.empty()) a->refusal = common::kErrParam;
}

}  // namespace orvane::biz
