// The sixteen endpoint handlers. Each one checks its parameters in a fixed
// order (dates, ids, the caller, the time zone), runs one report query and
// serves exactly one answer; a failure escaping the handler answers 182. The
// report routes read their parameters once (route_args.h), for the cache key
// read ahead and for the handler alike.
#include "orvane/controllers/biz/orvane_biz.h"

#include <string>
#include <utility>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/controllers/biz/quick_answer.h"
#include "orvane/models/cached_value.h"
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

// The decision made ahead by the server when it made one; otherwise the
// service is asked here.
bool callerAccepted(const BaseController& c) {
  if (!common::AuthMode) return true;
  if (const std::optional<bool> ahead = c.AuthAhead()) return *ahead;
  return common::DoAuth(c.AuthType, c.Token);
}

// True when nothing is left to ask about the caller: no check, or one made
// ahead that accepted.
bool callerSettled(const BaseController& c) {
  return !common::AuthMode || c.AuthAhead().value_or(false);
}

std::optional<web::AuthQuery> callerToCheck(const BaseController& c) {
  if (!common::AuthMode) return std::nullopt;
  return web::AuthQuery{c.AuthType, c.Token};
}

// The checks of the root, project and user daily and sum routes: those
// before the caller's (dates, project id), the caller, then the time zone.
bool accepted(BaseController& c, common::BaseRsp& rsp, const ReportArgs& a) {
  if (a.refusal != 0) {
    fail(c, rsp, a.refusal, 400);
    return false;
  }
  if (!callerAccepted(c)) {
    fail(c, rsp, kErrAuth, 400);
    return false;
  }
  if (!a.zone_ok) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  return true;
}

// The checks of the overview and company routes: dates and company id, then
// the caller.
bool accepted(BaseController& c, common::BaseRsp& rsp, const CompanyArgs& a) {
  if (a.refusal != 0) {
    fail(c, rsp, a.refusal, 400);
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
                                    const Prefetched*, std::string*);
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

// Rows of the gap filler of a daily route.
template <class Args>
int64_t seriesLength(const Args& a) {
  return DateCount(a.range.DtStart, a.range.DtEnd);
}

// Read-ahead keys: the key the handler will read, when nothing but the
// caller's check could refuse the request first; empty text otherwise.
std::string reportKeyAhead(ReportRouteController& c, ReportKey key) {
  const ReportArgs& a = c.Args();
  if (a.refusal != 0 || !a.zone_ok) return {};
  return key(a.range);
}

std::string totalKeyAhead(const BaseController& c, bool project,
                          std::string (*key)(const std::string&)) {
  const std::string id = project ? c.Ctx().Query("project_id") : c.RootUserId;
  if (project && id.empty()) return {};
  return key(id);
}

std::string companyKeyAhead(CompanyRouteController& c, CompanyKey key) {
  const CompanyArgs& a = c.Args();
  if (a.refusal != 0) return {};
  return key(a.range);
}

// True when the gap filler gave back the rows as they were: the same dates
// in the same order (its dates are distinct, so each is a copy of its row).
bool sameDates(const models::MorlaDataList& patched, const models::MorlaDataList& rows) {
  if (patched.size() != rows.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (patched[i].Dt != rows[i].Dt) return false;
  }
  return true;
}

// A series just read from MySQL was encoded once for the cache; when the gap
// filler changes nothing, the answer is spliced around that text instead of
// encoding the rows again.
void reportDaily(ReportRouteController& c, DailyQuery query, DailyPatch patch) {
  common::MorlaDataListRsp rsp;
  std::shared_ptr<const std::string> made;
  c.RunHandler(
      rsp,
      [&] {
        const ReportArgs& a = c.Args();
        if (!accepted(c, rsp, a)) return;
        const models::ReportRange& r = a.range;
        models::MorlaDataList rows;
        std::string encoded;
        if (query(r, &rows, c.Ahead(), &encoded)) return fail(c, rsp, kErrQuery, 500);
        rsp.MorlaDataList = patch(r, rows);
        if (!encoded.empty() && sameDates(rsp.MorlaDataList, rows)) {
          made = std::make_shared<const std::string>(common::MorlaDataListAnswer(encoded));
        }
      },
      &made);
}

// Sums are answered from their cached value alone, so an answer encoded from
// a value kept in the local copy is kept in the value's slot and sent as it
// is to the requests that find the same value (utils/cache/answer_slot.h).
// The slot is used only when the value read ahead is the one the query reads.
const void* sumRoute(SumQuery query) { return reinterpret_cast<const void*>(query); }

void reportSum(ReportRouteController& c, SumQuery query, ReportKey key) {
  common::MorlaDataRsp rsp;
  std::shared_ptr<cache::AnswerSlot> slot;
  std::shared_ptr<const std::string> made;
  c.RunHandler(
      rsp,
      [&] {
        const ReportArgs& a = c.Args();
        if (!accepted(c, rsp, a)) return;
        const Prefetched* ahead = c.Ahead();
        if (ahead && ahead->found && ahead->slot) {
          const std::string k = key(a.range);
          if (ahead->key == k) {
            slot = ahead->slot;
            made = slot->Get(sumRoute(query));
            if (made) return common::LogCacheKey(k);  // the line the query writes
          }
        }
        if (query(a.range, &rsp.MorlaData_, ahead)) return fail(c, rsp, kErrQuery, 500);
      },
      &made);
  if (slot && !made && rsp.Error == 0 && c.JsonText()) slot->Set(sumRoute(query), *c.JsonText());
}

// A sum whose slot holds its answer needs no decoding to be told quick.
bool sumQuick(const BaseController& c, const Prefetched& v, SumQuery query) {
  if (v.slot && v.slot->Get(sumRoute(query)))
    return QuickAnswer(callerSettled(c), v, 0, [](const std::string&) { return true; });
  return QuickAnswer(callerSettled(c), v, 0, models::SumValueDecodes);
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

void overViewDaily(CompanyRouteController& c, OverViewDailyQuery query, OverViewPatch patch) {
  common::OverViewListRsp rsp;
  handle(c, rsp, [&] {
    const CompanyArgs& a = c.Args();
    if (!accepted(c, rsp, a)) return;
    const models::CompanyRange& r = a.range;
    models::OverViewList rows;
    if (query(r, &rows, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
    rsp.OverViewList = patch(r, rows);
  });
}

void overViewSum(CompanyRouteController& c, OverViewSumQuery query) {
  common::OverViewRsp rsp;
  handle(c, rsp, [&] {
    const CompanyArgs& a = c.Args();
    if (!accepted(c, rsp, a)) return;
    if (query(a.range, &rsp.OverView_, c.Ahead())) return fail(c, rsp, kErrQuery, 500);
  });
}

}  // namespace

const ReportArgs& ReportRouteController::Args() {
  if (!args_) args_ = ReadReportArgs(Ctx(), RootUserId, project_, daily_);
  return *args_;
}

const CompanyArgs& CompanyRouteController::Args() {
  if (!args_) args_ = ReadCompanyArgs(Ctx(), company_required_, daily_);
  return *args_;
}

std::optional<web::AuthQuery> ReportRouteController::AuthAheadQuery() {
  if (!common::AuthMode || Args().refusal != 0) return std::nullopt;
  return callerToCheck(*this);
}

std::optional<web::AuthQuery> CompanyRouteController::AuthAheadQuery() {
  if (!common::AuthMode || Args().refusal != 0) return std::nullopt;
  return callerToCheck(*this);
}

std::optional<web::AuthQuery> TotalRouteController::AuthAheadQuery() {
  if (project_ && Ctx().Query("project_id").empty()) return std::nullopt;
  return callerToCheck(*this);
}

std::optional<web::AuthQuery> RootRealTimeRouteController::AuthAheadQuery() {
  return callerToCheck(*this);
}

void IndexController::Get() {
  common::IndexRsp rsp;
  handle(*this, rsp, [] {});
}

void GetRootDailyController::Get() {
  reportDaily(*this, models::GetRootDaily, models::GetRootDailyPatch);
}
void GetProjectDailyController::Get() {
  reportDaily(*this, models::GetProjectDaily, models::GetProjectDailyPatch);
}
void GetUserDailyController::Get() {
  reportDaily(*this, models::GetUserDaily, models::GetUserDailyPatch);
}

void GetRootSumController::Get() { reportSum(*this, models::GetRootSum, models::RootSumKey); }
void GetProjectSumController::Get() {
  reportSum(*this, models::GetProjectSum, models::ProjectSumKey);
}
void GetUserSumController::Get() { reportSum(*this, models::GetUserSum, models::UserSumKey); }

void GetRootTotalController::Get() { reportTotal(*this, false, models::GetRootTotal); }
void GetProjectTotalController::Get() { reportTotal(*this, true, models::GetProjectTotal); }
void GetUserTotalController::Get() { reportTotal(*this, false, models::GetUserTotal); }

void GetOverViewDailyController::Get() {
  overViewDaily(*this, overViewDailyUncached, models::GetOverViewDailyPatch);
}
void GetCompanyDailyController::Get() {
  overViewDaily(*this, models::GetCompanyDaily, models::GetCompanyDailyPatch);
}
void GetOverViewSumController::Get() { overViewSum(*this, overViewSumUncached); }
void GetCompanySumController::Get() { overViewSum(*this, models::GetCompanySum); }

std::string GetRootDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, models::RootDailyKey);
}
std::string GetProjectDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, models::ProjectDailyKey);
}
std::string GetUserDailyController::ReadAheadKey() {
  return reportKeyAhead(*this, models::UserDailyKey);
}
std::string GetRootSumController::ReadAheadKey() {
  return reportKeyAhead(*this, models::RootSumKey);
}
std::string GetProjectSumController::ReadAheadKey() {
  return reportKeyAhead(*this, models::ProjectSumKey);
}
std::string GetUserSumController::ReadAheadKey() {
  return reportKeyAhead(*this, models::UserSumKey);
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

bool GetRootDailyController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, seriesLength(Args()), models::DailyValueDecodes);
}
bool GetProjectDailyController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, seriesLength(Args()), models::DailyValueDecodes);
}
bool GetUserDailyController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, seriesLength(Args()), models::DailyValueDecodes);
}
bool GetRootSumController::QuickWhenFound(const Prefetched& v) {
  return sumQuick(*this, v, models::GetRootSum);
}
bool GetProjectSumController::QuickWhenFound(const Prefetched& v) {
  return sumQuick(*this, v, models::GetProjectSum);
}
bool GetUserSumController::QuickWhenFound(const Prefetched& v) {
  return sumQuick(*this, v, models::GetUserSum);
}
bool GetRootTotalController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, 0, models::TotalValueDecodes);
}
bool GetProjectTotalController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, 0, models::TotalValueDecodes);
}
bool GetUserTotalController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, 0, models::TotalValueDecodes);
}
bool GetCompanyDailyController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, seriesLength(Args()),
                     models::CompanyDailyValueDecodes);
}
bool GetCompanySumController::QuickWhenFound(const Prefetched& v) {
  return QuickAnswer(callerSettled(*this), v, 0, models::CompanySumValueDecodes);
}

void GetRootRealTimeController::Get() {
  common::GetRootRealTimeRsp rsp;
  handle(*this, rsp, [&] {
    if (!callerAccepted(*this)) return fail(*this, rsp, kErrAuth, 401);
    const int64_t start_at = ParseDecimal(Ctx().Query("start_at")).value_or(0);
    const int64_t end_at = ParseDecimal(Ctx().Query("end_at")).value_or(0);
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
