// Placeholder handlers: every route answers {"errno":0} until the report
// queries are wired in. The private route already applies its address check.
#include "orvane/controllers/biz/orvane_biz.h"

#include "orvane/common/common.h"

namespace orvane::biz {

void IndexController::Get() {
  common::IndexRsp rsp;
  RunHandler(rsp, [] {});
}

void PrivateGetRootRealTimeController::Get() {
  common::PrivateGetRootRealTimeRsp rsp;
  RunHandler(rsp, [&] {
    if (!common::IsPrivateCaller(Ctx().remote_ip)) {
      rsp.Error = common::kErrAuth;
      SetRspCode(403);
      return;
    }
  });
}

#define ORVANE_PLACEHOLDER(Name, Rsp) \
  void Name::Get() {                  \
    common::Rsp rsp;                  \
    RunHandler(rsp, [] {});           \
  }

ORVANE_PLACEHOLDER(GetOverViewDailyController, GetOverViewDailyRsp)
ORVANE_PLACEHOLDER(GetOverViewSumController, GetOverViewSumRsp)
ORVANE_PLACEHOLDER(GetRootDailyController, GetRootDailyRsp)
ORVANE_PLACEHOLDER(GetRootSumController, GetRootSumRsp)
ORVANE_PLACEHOLDER(GetRootTotalController, GetRootTotalRsp)
ORVANE_PLACEHOLDER(GetProjectDailyController, GetProjectDailyRsp)
ORVANE_PLACEHOLDER(GetProjectSumController, GetProjectSumRsp)
ORVANE_PLACEHOLDER(GetProjectTotalController, GetProjectTotalRsp)
ORVANE_PLACEHOLDER(GetUserDailyController, GetUserDailyRsp)
ORVANE_PLACEHOLDER(GetUserSumController, GetUserSumRsp)
ORVANE_PLACEHOLDER(GetUserTotalController, GetUserTotalRsp)
ORVANE_PLACEHOLDER(GetRootRealTimeController, GetRootRealTimeRsp)
ORVANE_PLACEHOLDER(GetCompanyDailyController, GetCompanyDailyRsp)
ORVANE_PLACEHOLDER(GetCompanySumController, GetCompanySumRsp)

#undef ORVANE_PLACEHOLDER

}  // namespace orvane::biz
