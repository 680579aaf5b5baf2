// The handlers of the routes and their table. Each handler checks its
// parameters in a fixed order (dates, ids, the caller, the time zone), runs
// one report query and serves exactly one answer; a failure escaping the
// handler answers 182. The table names for each route its reading of the
// arguments, its cache key, its quick check and its handler; the routes of
// one kind share one function, made for each route from its query, key and
// check.
#include "orvane/controllers/biz/orvane_biz.h"

#include <string>
#include <utility>

#include "orvane/common/auth_counts.h"
#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/common/scope_counts.h"
#include "orvane/controllers/biz/args_memo.h"
#include "orvane/controllers/biz/quick_answer.h"
#include "orvane/controllers/biz/scope_check.h"
#include "orvane/models/cached_value.h"
#include "orvane/models/complete_through.h"
#include "orvane/models/orvane_md.h"
#include "orvane/models/rollup_read.h"
#include "utils/cache/prefetched.h"
#include "utils/dt.h"
#include "utils/log.h"

namespace orvane::biz {
namespace {

using cache::Prefetched;
using common::kErrAuth;
using common::kErrParam;
using common::kErrQuery;
using common::kErrScope;

// Sets the error number and the status that goes with it.
void fail(BaseController& c, common::BaseRsp& rsp, int64_t err, int status) {
  rsp.Error = err;
  c.SetRspCode(status);
}

// A failed report query: 500 with errno 199, or, when the hourly rows it
// needs were dropped by retention, 410 with errno 163 and what to ask instead.
void failQuery(BaseController& c, common::BaseRsp& rsp, const utils::Error& err) {
  if (models::IsDetailGone(err)) {
    rsp.Message = models::DetailGoneMessage(err);
    return fail(c, rsp, common::kErrDetailGone, 410);
  }
  fail(c, rsp, kErrQuery, 500);
}

// The decision made ahead by the server when it made one; otherwise the
// service is asked here. A token that names no root user is refused here,
// without asking: whatever the service says, the routes would answer for
// an empty id.
bool callerAccepted(const BaseController& c) {
  if (!common::AuthMode) return true;
  if (c.RootUserId.empty()) {
    common::CountAuth(common::AuthResult::kRefused);
    return false;
  }
  if (const std::optional<bool> ahead = c.AuthAhead()) return *ahead;
  return common::DoAuth(c.AuthType, c.Token);
}

// The tenant scope of an accepted caller (only while tokens are checked):
// false, with the answer's errno and status set, when the caller may not read
// what the route asks for, or its owners could not be read.
bool inScope(RouteController& c, common::BaseRsp& rsp) {
  if (!common::AuthMode) return true;
  switch (c.Scope(true)) {
    case ScopeVerdict::kAllowed:
      return true;
    case ScopeVerdict::kWrongCompany:
      common::CountScopeRefusal(common::ScopeRefusal::kWrongCompany);
      fail(c, rsp, kErrScope, 403);
      return false;
    case ScopeVerdict::kUnknownOwner:
      common::CountScopeRefusal(common::ScopeRefusal::kUnknownOwner);
      fail(c, rsp, kErrScope, 403);
      return false;
    default:
      fail(c, rsp, kErrQuery, 500);
      return false;
  }
}

// True when nothing is left to ask about the caller: no check, or one made
// ahead that accepted, with the owners its scope needs kept in the process.
bool callerSettled(RouteController& c) {
  if (!common::AuthMode) return true;
  return c.AuthAhead().value_or(false) && c.Scope(false) != ScopeVerdict::kNotKept;
}

// The checks of a route with arguments: those before the caller's (dates,
// ids), the caller and its scope, then the time zone (report routes).
bool accepted(RouteController& c, common::BaseRsp& rsp, const RouteArgs& a) {
  if (a.refusal != 0) {
    fail(c, rsp, a.refusal, 400);
    return false;
  }
  if (!callerAccepted(c)) {
    fail(c, rsp, kErrAuth, 400);
    return false;
  }
  if (!inScope(c, rsp)) return false;
  if (!a.zone_ok) {
    fail(c, rsp, kErrParam, 400);
    return false;
  }
  return true;
}

// ---- reading the arguments ------------------------------------------------

constexpr bool kProject = true, kCompany = true, kDaily = true;

template <bool project, bool daily>
void reportArgs(const RouteController& c, RouteArgs* a) {
  ReadReportArgs(c.Ctx(), c.RootUserId, project, daily, a);
}

template <bool company_required, bool daily>
void companyArgs(const RouteController& c, RouteArgs* a) {
  ReadCompanyArgs(c.Ctx(), company_required, daily, a);
}

template <bool project>
void totalArgs(const RouteController& c, RouteArgs* a) {
  ReadTotalArgs(c.Ctx(), c.RootUserId, project, a);
}

// ---- read-ahead keys: empty when a check before the caller's refuses -------

template <std::string (*key)(const models::ReportRange&)>
std::string reportKey(const RouteArgs& a) {
  if (a.refusal != 0 || !a.zone_ok) return {};
  return key(a.range);
}

template <std::string (*key)(const std::string&)>
std::string totalKey(const RouteArgs& a) {
  if (a.refusal != 0) return {};
  return key(a.range.Id);
}

template <std::string (*key)(const models::CompanyRange&)>
std::string companyKey(const RouteArgs& a) {
  if (a.refusal != 0) return {};
  return key(a.company);
}

// ---- quick checks -------------------------------------------------------

// A value that decodes, for a daily route a series short enough.
template <ValueDecodes decodes>
bool valueQuick(RouteController& c, const Prefetched& v) {
  return QuickAnswer(callerSettled(c), v, c.Args().dates, decodes);
}

// Sums are answered from their cached value alone, so an answer encoded from
// a value kept in the local copy is kept in the value's slot and sent as it
// is to the requests that find the same value (utils/cache/answer_slot.h),
// under the query as the route's mark.
using SumQuery = utils::Error (*)(const models::ReportRange&, common::MorlaData*);

const void* sumRoute(SumQuery query) { return reinterpret_cast<const void*>(query); }

// A sum whose slot holds its answer needs no decoding to be told quick.
template <SumQuery query>
bool sumQuick(RouteController& c, const Prefetched& v) {
  if (v.slot && v.slot->Get(sumRoute(query)))
    return QuickAnswer(callerSettled(c), v, 0, [](const std::string&) { return true; });
  return QuickAnswer(callerSettled(c), v, 0, models::SumValueDecodes);
}

// ---- handlers -------------------------------------------------------------

void indexPage(RouteController& c) {
  common::IndexRsp rsp;
  c.RunHandler(rsp, [] {});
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
template <utils::Error (*query)(const models::ReportRange&, models::MorlaDataList*, std::string*),
          models::MorlaDataList (*patch)(const models::ReportRange&, const models::MorlaDataList&)>
void reportDaily(RouteController& c) {
  common::MorlaDataListRsp rsp;
  std::shared_ptr<const std::string> made;
  c.RunHandler(
      rsp,
      [&] {
        const RouteArgs& a = c.Args();
        if (!accepted(c, rsp, a)) return;
        models::MorlaDataList rows;
        std::string encoded;
        if (auto err = query(a.range, &rows, &encoded); !err.ok()) return failQuery(c, rsp, err);
        rsp.MorlaDataList = patch(a.range, rows);
        if (!encoded.empty() && sameDates(rsp.MorlaDataList, rows)) {
          made = std::make_shared<const std::string>(common::MorlaDataListAnswer(encoded));
        }
      },
      &made);
}

// The slot is used only when the value read ahead is the one the query reads.
template <SumQuery query>
void reportSum(RouteController& c) {
  common::MorlaDataRsp rsp;
  std::shared_ptr<cache::AnswerSlot> slot;
  std::shared_ptr<const std::string> made;
  c.RunHandler(
      rsp,
      [&] {
        const RouteArgs& a = c.Args();
        if (!accepted(c, rsp, a)) return;
        const Prefetched* ahead = c.Ahead();
        if (ahead && ahead->found && ahead->slot) {
          const std::string& k = c.Key();
          if (!k.empty() && ahead->key == k) {
            slot = ahead->slot;
            made = slot->Get(sumRoute(query));
            if (made) return common::LogCacheKey(k);  // the line the query writes
          }
        }
        if (auto err = query(a.range, &rsp.MorlaData_); !err.ok()) return failQuery(c, rsp, err);
      },
      &made);
  if (slot && !made && rsp.Error == 0 && c.JsonText()) slot->Set(sumRoute(query), *c.JsonText());
}

// Totals: the project id (project route) is checked before the caller.
template <utils::Error (*query)(const std::string&, common::TotalRsp*)>
void reportTotal(RouteController& c) {
  common::TotalRsp rsp;
  c.RunHandler(rsp, [&] {
    const RouteArgs& a = c.Args();
    if (!accepted(c, rsp, a)) return;
    common::TotalRsp total;
    if (auto err = query(a.range.Id, &total); !err.ok()) return failQuery(c, rsp, err);
    rsp.MorlaData_ = std::move(total.MorlaData_);
    rsp.DtStart = std::move(total.DtStart);
    rsp.DtEnd = std::move(total.DtEnd);
  });
}

template <utils::Error (*query)(const models::CompanyRange&, models::OverViewList*),
          models::OverViewList (*patch)(const models::CompanyRange&, const models::OverViewList&)>
void overViewDaily(RouteController& c) {
  common::OverViewListRsp rsp;
  c.RunHandler(rsp, [&] {
    const RouteArgs& a = c.Args();
    if (!accepted(c, rsp, a)) return;
    models::OverViewList rows;
    if (auto err = query(a.company, &rows); !err.ok()) return failQuery(c, rsp, err);
    rsp.OverViewList = patch(a.company, rows);
  });
}

template <utils::Error (*query)(const models::CompanyRange&, common::OverView*)>
void overViewSum(RouteController& c) {
  common::OverViewRsp rsp;
  c.RunHandler(rsp, [&] {
    const RouteArgs& a = c.Args();
    if (!accepted(c, rsp, a)) return;
    if (auto err = query(a.company, &rsp.OverView_); !err.ok()) return failQuery(c, rsp, err);
  });
}

void rootRealTime(RouteController& c) {
  common::GetRootRealTimeRsp rsp;
  c.RunHandler(rsp, [&] {
    if (!callerAccepted(c)) return fail(c, rsp, kErrAuth, 401);
    const int64_t start_at = ParseDecimal(c.Ctx().Query("start_at")).value_or(0);
    const int64_t end_at = ParseDecimal(c.Ctx().Query("end_at")).value_or(0);
    if (!models::GetRootRealTime(c.RootUserId, start_at, end_at, &rsp.RealTime_)) {
      return fail(c, rsp, kErrQuery, 500);
    }
  });
}

void privateRootRealTime(RouteController& c) {
  common::PrivateGetRootRealTimeRsp rsp;
  c.RunHandler(rsp, [&] {
    if (!common::IsPrivateCaller(c.Ctx().remote_ip)) {
      // Only callers inside the service's own networks may name any user.
      rsp.Error = kErrAuth;
      return c.SetRspCode(403);
    }
    const std::string user_id = c.Ctx().Query("user_id");
    const int64_t start_at = utils::Str2TimeStampL(c.Ctx().Query("start_at"));
    const int64_t end_at = utils::Str2TimeStampL(c.Ctx().Query("end_at"));
    if (!models::GetRootRealTime(user_id, start_at, end_at, &rsp.RealTime_)) {
      return fail(c, rsp, kErrQuery, 500);
    }
  });
}

// ---- the table ------------------------------------------------------------

using namespace models;

// The overview of all companies (and of one, on these routes) is never cached.
const Route kRoutes[] = {
    // path, arguments, cache key, quick check, handler, caller ahead, always quick
    {"/index.html", nullptr, nullptr, nullptr, indexPage, false, true},
    {"/orvane_private/api/v1/stat/root/realtime", nullptr, nullptr, nullptr, privateRootRealTime,
     false, false},
    {"/morla/api/v1/stat/overview/daily", companyArgs<!kCompany, kDaily>, nullptr, nullptr,
     overViewDaily<GetOverViewDaily, GetOverViewDailyPatch>, true, false},
    {"/morla/api/v1/stat/overview/sum", companyArgs<!kCompany, !kDaily>, nullptr, nullptr,
     overViewSum<GetOverViewSum>, true, false},
    {"/morla/api/v1/stat/root/daily", reportArgs<!kProject, kDaily>, reportKey<RootDailyKey>,
     valueQuick<DailyValueDecodes>, reportDaily<GetRootDaily, GetRootDailyPatch>, true, false},
    {"/morla/api/v1/stat/root/sum", reportArgs<!kProject, !kDaily>, reportKey<RootSumKey>,
     sumQuick<GetRootSum>, reportSum<GetRootSum>, true, false},
    {"/morla/api/v1/stat/root/total", totalArgs<!kProject>, totalKey<RootTotalKey>,
     valueQuick<TotalValueDecodes>, reportTotal<GetRootTotal>, true, false},
    {"/morla/api/v1/stat/project/daily", reportArgs<kProject, kDaily>, reportKey<ProjectDailyKey>,
     valueQuick<DailyValueDecodes>, reportDaily<GetProjectDaily, GetProjectDailyPatch>, true,
     false},
    {"/morla/api/v1/stat/project/sum", reportArgs<kProject, !kDaily>, reportKey<ProjectSumKey>,
     sumQuick<GetProjectSum>, reportSum<GetProjectSum>, true, false},
    {"/morla/api/v1/stat/project/total", totalArgs<kProject>, totalKey<ProjectTotalKey>,
     valueQuick<TotalValueDecodes>, reportTotal<GetProjectTotal>, true, false},
    {"/morla/api/v1/stat/user/daily", reportArgs<!kProject, kDaily>, reportKey<UserDailyKey>,
     valueQuick<DailyValueDecodes>, reportDaily<GetUserDaily, GetUserDailyPatch>, true, false},
    {"/morla/api/v1/stat/user/sum", reportArgs<!kProject, !kDaily>, reportKey<UserSumKey>,
     sumQuick<GetUserSum>, reportSum<GetUserSum>, true, false},
    {"/morla/api/v1/stat/user/total", totalArgs<!kProject>, totalKey<UserTotalKey>,
     valueQuick<TotalValueDecodes>, reportTotal<GetUserTotal>, true, false},
    {"/morla/api/v1/stat/root/realtime", nullptr, nullptr, nullptr, rootRealTime, true, false},
    {"/morla/api/v1/stat/company/daily", companyArgs<kCompany, kDaily>, companyKey<CompanyDailyKey>,
     valueQuick<CompanyDailyValueDecodes>, overViewDaily<GetCompanyDaily, GetCompanyDailyPatch>,
     true, false},
    {"/morla/api/v1/stat/company/sum", companyArgs<kCompany, !kDaily>, companyKey<CompanySumKey>,
     valueQuick<CompanySumValueDecodes>, overViewSum<GetCompanySum>, true, false},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

// Arguments that pass their checks are kept with their key for the requests
// that repeat them (args_memo.h).
const RouteArgs& RouteController::Args() {
  if (args_) return *args_;
  if (!route_.parse) return args_.emplace();
  if (const KeptArgs* kept = FindArgs(&route_, RootUserId, Ctx().query)) {
    key_ = kept->key;
    return args_.emplace(kept->args);
  }
  route_.parse(*this, &args_.emplace());
  if (args_->refusal == 0) {
    key_ = route_.key ? route_.key(*args_) : std::string();
    KeepArgs(&route_, RootUserId, Ctx().query, *args_, *key_);
  }
  return *args_;
}

// Every statistics answer names how far the figures are complete; the fixed
// page is no statistics answer.
void RouteController::Get() {
  cache::AheadScope scope(Ahead());
  route_.answer(*this);
  if (route_.answer == indexPage) return;
  if (auto through = models::CompleteThroughNow()) {
    Rsp().headers.emplace_back(models::kCompleteThroughHeader, *through);
  }
}

const std::string& RouteController::Key() {
  const RouteArgs& args = Args();  // kept arguments come with their key
  if (!key_) key_ = route_.key ? route_.key(args) : std::string();
  return *key_;
}

std::string RouteController::ReadAheadKey() {
  if (RefusedLocally()) return {};
  return Key();
}

bool RouteController::RefusedLocally() const {
  return route_.caller_ahead && common::AuthMode && RootUserId.empty();
}

ScopeVerdict RouteController::Scope(bool may_wait) {
  if (scope_) return *scope_;
  // A caller's own figures need no snapshot and no owner.
  if (Args().subject == Subject::kCaller) return *(scope_ = ScopeVerdict::kAllowed);
  const ScopeVerdict verdict = CheckScope(*common::Scope(), RootUserId, Args(), may_wait);
  if (verdict != ScopeVerdict::kNotKept) scope_ = verdict;
  return verdict;
}

bool RouteController::QuickWhenFound(const Prefetched& value) {
  return route_.quick && route_.quick(*this, value);
}

std::optional<web::AuthQuery> RouteController::AuthAheadQuery() {
  if (!route_.caller_ahead || !common::AuthMode || !common::AuthAheadAllowed) return std::nullopt;
  if (RootUserId.empty()) return std::nullopt;  // refused without asking
  if (route_.parse && Args().refusal != 0) return std::nullopt;
  return web::AuthQuery{AuthType, Token};
}

}  // namespace orvane::biz
