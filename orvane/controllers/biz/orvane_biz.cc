// The sixteen endpoint handlers. Each one checks its parameters in a fixed
// order (dates, ids, the caller, the time zone), runs one report query and
// serves exactly one answer; a failure escaping the handler answers 182.
#include "orvane/controllers/biz/orvane_biz.h"

#include <charconv>
#include <string>
#include <utility>

#include "orvane/common/common.h"
#include "orvane/models/orvane_md.h"
#include "utils/dt.h"
#include "utils/log.h"

namespace orvane::biz {
namespace {

using common::kErrAuth;
using common::kErrParam;
using common::kErrQuery;

// Sets the error number and the status that goes with it.
void fail(BaseController& c, common::BaseRsp& rsp, int64_t err, int status) {
  rsp.Error = err;
  c.SetRspCode(status);
}

// The closing step shared by every handler (BaseController::RunHandler).
template <class Rsp, class Body>
void handle(BaseController& c, Rsp& rsp, Body body) {
  c.RunHandler(rsp, std::move(body));
}

// A decimal integer with an optional sign; 0 for anything else.
int64_t intParam(const std::string& text) {
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

bool callerAccepted(const BaseController& c) {
  return !common::AuthMode || common::DoAuth(c.AuthType, c.Token);
}

// "dt_start" and "dt_end", normalised; 158 on the first one that is no date.
bool readDates(BaseController& c, common::BaseRsp& rsp, std::string* start, std::string* end) {
  const std::string raw_start = c.Ctx().Query("dt_start");
  const std::string raw_end = c.Ctx().Query("dt_end");
  auto [start_ok, start_date] = utils::DtPatch(raw_start);
  if (!start_ok) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  auto [end_ok, end_date] = utils::DtPatch(raw_end);
  if (!end_ok) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  *start = std::move(start_date);
  *end = std::move(end_date);
  return true;
}

// Range of the root, project and user daily and sum routes: dates, the
// project id (project routes), the caller, then the time zone.
bool readReportRange(BaseController& c, common::BaseRsp& rsp, bool project,
                     models::ReportRange* r) {
  r->Id = project ? c.Ctx().Query("project_id") : c.RootUserId;
  r->TimeZone = intParam(c.Ctx().Query("time_zone"));
  if (!readDates(c, rsp, &r->DtStart, &r->DtEnd)) return false;
  if (project && r->Id.empty()) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  if (!callerAccepted(c)) {
    fail(c, rsp, kErrAuth, 400);
    return false;
  }
  if (r->TimeZone < -12 || r->TimeZone > 12) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  return true;
}

// Range of the overview and company routes: dates, the company id (company
// routes only), then the caller.
bool readCompanyRange(BaseController& c, common::BaseRsp& rsp, bool company_required,
                      models::CompanyRange* r) {
  r->CompanyId = c.Ctx().Query("company_id");
  if (!readDates(c, rsp, &r->DtStart, &r->DtEnd)) return false;
  if (company_required && r->CompanyId.empty()) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  if (!callerAccepted(c)) {
    fail(c, rsp, kErrAuth, 400);
    return false;
  }
  return true;
}

using cache::Prefetched;
using DailyQuery = utils::Error (*)(const models::ReportRange&, models::MorlaDataList*,
                                    const Prefetched*);
using DailyPatch = models::MorlaDataList (*)(const models::ReportRange&,
                                             const models::MorlaDataList&);
using SumQuery = utils::Error (*)(const models::ReportRange&, common::MorlaData*,
                                  const Prefetched*);
using TotalQuery = utils::Error (*)(const std::string&, common::TotalRsp*, const Prefetched*);
using OverViewDailyQuery = utils::Error (*)(const models::CompanyRange&, models::OverViewList*,
                                            const Prefetched*);
using OverViewPatch = models::OverViewList (*)(const models::CompanyRange&,
                                               const models::OverViewList&);
using OverViewSumQuery = utils::Error (*)(const models::CompanyRange&, common::OverView*,
                                          const Prefetched*);
using ReportKey = std::string (*)(const models::ReportRange&);
using CompanyKey = std::string (*)(const models::CompanyRange&);

// The overview of all companies is never cached.
utils::Error overViewDailyUncached(const models::CompanyRange& r, models::OverViewList* rows,
                                   const Prefetched*) {
  return models::GetOverViewDaily(r, rows);
}
utils::Error overViewSumUncached(const models::CompanyRange& r, common::OverView* sum,
                                 const Prefetched*) {
  return models::GetOverViewSum(r, sum);
}

// Read-ahead keys: the key the handler will read, when nothing but the
// caller's check could refuse the request first; empty text otherwise.
std::string reportKeyAhead(const BaseController& c, bool project, ReportKey key) {
  models::ReportRange r;
  r.Id = project ? c.Ctx().Query("project_id") : c.RootUserId;
  r.TimeZone = intParam(c.Ctx().Query("time_zone"));
  auto [start_ok, start] = utils::DtPatch(c.Ctx().Query("dt_start"));
  auto [end_ok, end] = utils::DtPatch(c.Ctx().Query("dt_end"));
  if (!start_ok || !end_ok || (project && r.Id.empty()) || r.TimeZone < -12 || r.TimeZone > 12) {
    return {};
  }
  r.DtStart = std::move(start);
  r.DtEnd = std::move(end);
  return key(r);
}

std::string totalKeyAhead(const BaseController& c, bool project,
                          std::string (*key)(const std::string&)) {
  const std::string id = project ? c.Ctx().Query("project_id") : c.RootUserId;
  if (project && id.empty()) return {};
  return key(id);
}

std::string companyKeyAhead(const BaseController& c, CompanyKey key) {
  models::CompanyRange r;
  r.CompanyId = c.Ctx().Query("company_id");
  auto [start_ok, start] = utils::DtPatch(c.Ctx().Query("dt_start"));
  auto [end_ok, end] = utils::DtPatch(c.Ctx().Query("dt_end"));
  if (!start_ok || !end_ok || r.CompanyId.empty()) return {};
  r.DtStart = std::move(start);
  r.DtEnd = std::move(end);
  return key(r);
}

void reportDaily(BaseController& c, bool project, DailyQuery query, DailyPatch patch) {
  common::MorlaDataListRsp rsp;
  handle(c, rsp, [&] {
    models::ReportRange r;
    if (!readReportRange(c, rsp, project, &r)) return;
    models::MorlaDataList rows;
    if (query(r, &rows, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
    rsp.MorlaDataList = patch(r, rows);
  });
}

void reportSum(BaseController& c, bool project, SumQuery query) {
  common::MorlaDataRsp rsp;
  handle(c, rsp, [&] {
    models::ReportRange r;
    if (!readReportRange(c, rsp, project, &r)) return;
    if (query(r, &rsp.MorlaData_, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
  });
}

// Totals: the project id (project route) is checked before the caller.
void reportTotal(BaseController& c, bool project, TotalQuery query) {
  common::TotalRsp rsp;
  handle(c, rsp, [&] {
    const std::string id = project ? c.Ctx().Query("project_id") : c.RootUserId;
    if (project && id.empty()) return fail(c, rsp, kErrParam, 400);
    if (!callerAccepted(c)) return fail(c, rsp, kErrAuth, 400);
    common::TotalRsp total;
    if (query(id, &total, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
    rsp.MorlaData_ = std::move(total.MorlaData_);
    rsp.DtStart = std::move(total.DtStart);
    rsp.DtEnd = std::move(total.DtEnd);
  });
}

void overViewDaily(BaseController& c, bool company, OverViewDailyQuery query, OverViewPatch patch) {
  common::OverViewListRsp rsp;
  handle(c, rsp, [&] {
    models::CompanyRange r;
    if (!readCompanyRange(c, rsp, company, &r)) return;
    models::OverViewList rows;
    if (query(r, &rows, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
    rsp.OverViewList = patch(r, rows);
  });
}

void overViewSum(BaseController& c, bool company, OverViewSumQuery query) {
  common::OverViewRsp rsp;
  handle(c, rsp, [&] {
    models::CompanyRange r;
    if (!readCompanyRange(c, rsp, company, &r)) return;
    if (query(r, &rsp.OverView_, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
  });
}

}  // namespace

void IndexController::Get() {
  common::IndexRsp rsp;
  handle(*this, rsp, [] {});
}

void GetRootDailyController::Get() {
  reportDaily(*this, false, models::GetRootDaily, models::GetRootDailyPatch);
}
void GetProjectDailyController::Get() {
  reportDaily(*this, true, models::GetProjectDaily, models::GetProjectDailyPatch);
}
void GetUserDailyController::Get() {
  reportDaily(*this, false, models::GetUserDaily, models::GetUserDailyPatch);
}

void GetRootSumController::Get() { reportSum(*this, false, models::GetRootSum); }
void GetProjectSumController::Get() { reportSum(*this, true, models::GetProjectSum); }
void GetUserSumController::Get() { reportSum(*this, false, models::GetUserSum); }

void GetRootTotalController::Get() { reportTotal(*this, false, models::GetRootTotal); }
void GetProjectTotalController::Get() { reportTotal(*this, true, models::GetProjectTotal); }
void GetUserTotalController::Get() { reportTotal(*this, false, models::GetUserTotal); }

void GetOverViewDailyController::Get() {
  overViewDaily(*this, false, overViewDailyUncached, models::GetOverViewDailyPatch);
}
void GetCompanyDailyController::Get() {
  overViewDaily(*this, true, models::GetCompanyDaily, models::GetCompanyDailyPatch);
}
void GetOverViewSumController::Get() { overViewSum(*this, false, overViewSumUncached); }
void GetCompanySumController::Get() { overViewSum(*this, true, models::GetCompanySum); }

std::string GetRootDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, false, models::RootDailyKey);
}
std::string GetProjectDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, true, models::ProjectDailyKey);
}
std::string GetUserDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, false, models::UserDailyKey);
}
std::string GetRootSumController::ReadAheadKey() {
  return reportKeyAhead(*this, false, models::RootSumKey);
}
std::string GetProjectSumController::ReadAheadKey() {
  return reportKeyAhead(*this, true, models::ProjectSumKey);
}
std::string GetUserSumController::ReadAheadKey() {
  return reportKeyAhead(*this, false, models::UserSumKey);
}
std::string GetRootTotalController::ReadAheadKey() {
  return totalKeyAhead(*this, false, models::RootTotalKey);
}
std::string GetProjectTotalController::ReadAheadKey() {
  return totalKeyAhead(*this, true, models::ProjectTotalKey);
}
std::string GetUserTotalController::ReadAheadKey() {
  return totalKeyAhead(*this, false, models::UserTotalKey);
}
std::string GetCompanyDailyController::ReadAheadKey() {
  return companyKeyAhead(*this, models::CompanyDailyKey);
}
std::string GetCompanySumController::ReadAheadKey() {
  return companyKeyAhead(*this, models::CompanySumKey);
}

void GetRootRealTimeController::Get() {
  common::GetRootRealTimeRsp rsp;
  handle(*this, rsp, [&] {
    if (!callerAccepted(*this)) return fail(*this, rsp, kErrAuth, 401);
    const int64_t start_at = intParam(Ctx().Query("start_at"));
    const int64_t end_at = intParam(Ctx().Query("end_at"));
    if (!models::GetRootRealTime(RootUserId, start_at, end_at, &rsp.RealTime_)) {
      return fail(*this, rsp, kErrQuery, 500);
    }
  });
}

void PrivateGetRootRealTimeController::Get() {
  common::PrivateGetRootRealTimeRsp rsp;
  handle(*this, rsp, [&] {
    if (!common::IsPrivateCaller(Ctx().remote_ip)) {
      // Only callers inside the service's own networks may name any user.
      rsp.Error = kErrAuth;
      return SetRspCode(403);
    }
    const std::string user_id = Ctx().Query("user_id");
    const int64_t start_at = utils::Str2TimeStampL(Ctx().Query("start_at"));
    const int64_t end_at = utils::Str2TimeStampL(Ctx().Query("end_at"));
    if (!models::GetRootRealTime(user_id, start_at, end_at, &rsp.RealTime_)) {
      return fail(*this, rsp, kErrQuery, 500);
    }
  });
}

}  // namespace orvane::biz
