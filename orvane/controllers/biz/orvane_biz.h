// The controllers of the sixteen routes; each Get is one endpoint handler.
#pragma once

#include <optional>
#include <string>

#include "orvane/controllers/biz/base.h"
#include "orvane/controllers/biz/route_args.h"

namespace orvane::biz {

// A root, project or user daily or sum route. Its arguments are read once
// per request (ReadReportArgs), by the read-ahead or else by Get.
class ReportRouteController : public BaseController {
 public:
  ReportRouteController(bool project, bool daily) : project_(project), daily_(daily) {}
  const ReportArgs& Args();
  // The caller, once the dates and the project id pass.
  std::optional<web::AuthQuery> AuthAheadQuery() override;

 private:
  bool project_;
  bool daily_;
  std::optional<ReportArgs> args_;
};

// An overview or company route, likewise (ReadCompanyArgs).
class CompanyRouteController : public BaseController {
 public:
  CompanyRouteController(bool company_required, bool daily)
      : company_required_(company_required), daily_(daily) {}
  const CompanyArgs& Args();
  // The caller, once the dates and the company id pass.
  std::optional<web::AuthQuery> AuthAheadQuery() override;

 private:
  bool company_required_;
  bool daily_;
  std::optional<CompanyArgs> args_;
};

// A root, project or user total route.
class TotalRouteController : public BaseController {
 public:
  explicit TotalRouteController(bool project) : project_(project) {}
  // The caller, once the project id (project route) passes.
  std::optional<web::AuthQuery> AuthAheadQuery() override;

 private:
  bool project_;
};

// The root real-time route: the caller is its first check.
class RootRealTimeRouteController : public BaseController {
 public:
  std::optional<web::AuthQuery> AuthAheadQuery() override;
};

// The arguments after Base name the route's kind for its base's constructor.
#define ORVANE_CONTROLLER(Name, Base, ...) \
  class Name : public Base {               \
   public:                                 \
    Name() : Base(__VA_ARGS__) {}          \
    void Get() override;                   \
  };

// A route whose answer is read through the cache names its key ahead and
// tells whether a value found ahead answers it at once (quick_answer.h).
#define ORVANE_CACHED_CONTROLLER(Name, Base, ...)                 \
  class Name : public Base {                                      \
   public:                                                        \
    Name() : Base(__VA_ARGS__) {}                                 \
    void Get() override;                                          \
    std::string ReadAheadKey() override;                          \
    bool QuickWhenFound(const cache::Prefetched& value) override; \
  };

// Answers {"errno":0} and asks nobody.
class IndexController : public BaseController {
 public:
  void Get() override;
  bool Quick() const override { return true; }
};

constexpr bool kProject = true, kCompany = true, kDaily = true;

ORVANE_CONTROLLER(PrivateGetRootRealTimeController, BaseController)
ORVANE_CONTROLLER(GetOverViewDailyController, CompanyRouteController, !kCompany, kDaily)
ORVANE_CONTROLLER(GetOverViewSumController, CompanyRouteController, !kCompany, !kDaily)
ORVANE_CACHED_CONTROLLER(GetRootDailyController, ReportRouteController, !kProject, kDaily)
ORVANE_CACHED_CONTROLLER(GetRootSumController, ReportRouteController, !kProject, !kDaily)
ORVANE_CACHED_CONTROLLER(GetRootTotalController, TotalRouteController, !kProject)
ORVANE_CACHED_CONTROLLER(GetProjectDailyController, ReportRouteController, kProject, kDaily)
ORVANE_CACHED_CONTROLLER(GetProjectSumController, ReportRouteController, kProject, !kDaily)
ORVANE_CACHED_CONTROLLER(GetProjectTotalController, TotalRouteController, kProject)
ORVANE_CACHED_CONTROLLER(GetUserDailyController, ReportRouteController, !kProject, kDaily)
ORVANE_CACHED_CONTROLLER(GetUserSumController, ReportRouteController, !kProject, !kDaily)
ORVANE_CACHED_CONTROLLER(GetUserTotalController, TotalRouteController, !kProject)
ORVANE_CONTROLLER(GetRootRealTimeController, RootRealTimeRouteController)
ORVANE_CACHED_CONTROLLER(GetCompanyDailyController, CompanyRouteController, kCompany, kDaily)
ORVANE_CACHED_CONTROLLER(GetCompanySumController, CompanyRouteController, kCompany, !kDaily)

#undef ORVANE_CONTROLLER
#undef ORVANE_CACHED_CONTROLLER

}  // namespace orvane::biz
