// The controllers of the sixteen routes; each Get is one endpoint handler.
#pragma once

#include "orvane/controllers/biz/base.h"

namespace orvane::biz {

#define ORVANE_CONTROLLER(Name)    \
  class Name : public BaseController { \
   public:                         \
    void Get() override;           \
  };

ORVANE_CONTROLLER(IndexController)
ORVANE_CONTROLLER(PrivateGetRootRealTimeController)
ORVANE_CONTROLLER(GetOverViewDailyController)
ORVANE_CONTROLLER(GetOverViewSumController)
ORVANE_CONTROLLER(GetRootDailyController)
ORVANE_CONTROLLER(GetRootSumController)
ORVANE_CONTROLLER(GetRootTotalController)
ORVANE_CONTROLLER(GetProjectDailyController)
ORVANE_CONTROLLER(GetProjectSumController)
ORVANE_CONTROLLER(GetProjectTotalController)
ORVANE_CONTROLLER(GetUserDailyController)
ORVANE_CONTROLLER(GetUserSumController)
ORVANE_CONTROLLER(GetUserTotalController)
ORVANE_CONTROLLER(GetRootRealTimeController)
ORVANE_CONTROLLER(GetCompanyDailyController)
ORVANE_CONTROLLER(GetCompanySumController)

#undef ORVANE_CONTROLLER

}  // namespace orvane::biz
