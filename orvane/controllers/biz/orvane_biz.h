// The controllers of the sixteen routes; each Get is one endpoint handler.
#pragma once

#include "orvane/controllers/biz/base.h"

namespace orvane::biz {

#define ORVANE_CONTROLLER(Name)        \
  class Name : public BaseController { \
   public:                             \
    void Get() override;               \
  };

// A route whose answer is read through the cache names its key ahead.
#define ORVANE_CACHED_CONTROLLER(Name)   \
  class Name : public BaseController {   \
   public:                               \
    void Get() override;                 \
    std::string ReadAheadKey() override; \
  };

// Answers {"errno":0} and asks nobody.
class IndexController : public BaseController {
 public:
  void Get() override;
  bool Quick() const override { return true; }
};

ORVANE_CONTROLLER(PrivateGetRootRealTimeController)
ORVANE_CONTROLLER(GetOverViewDailyController)
ORVANE_CONTROLLER(GetOverViewSumController)
ORVANE_CACHED_CONTROLLER(GetRootDailyController)
ORVANE_CACHED_CONTROLLER(GetRootSumController)
ORVANE_CACHED_CONTROLLER(GetRootTotalController)
ORVANE_CACHED_CONTROLLER(GetProjectDailyController)
ORVANE_CACHED_CONTROLLER(GetProjectSumController)
ORVANE_CACHED_CONTROLLER(GetProjectTotalController)
ORVANE_CACHED_CONTROLLER(GetUserDailyController)
ORVANE_CACHED_CONTROLLER(GetUserSumController)
ORVANE_CACHED_CONTROLLER(GetUserTotalController)
ORVANE_CONTROLLER(GetRootRealTimeController)
ORVANE_CACHED_CONTROLLER(GetCompanyDailyController)
ORVANE_CACHED_CONTROLLER(GetCompanySumController)

#undef ORVANE_CONTROLLER
#undef ORVANE_CACHED_CONTROLLER

}  // namespace orvane::biz
