#include "orvane/controllers/router.h"

#include "orvane/controllers/biz/orvane_biz.h"
#include "orvane/controllers/ops.h"
#include "utils/log.h"

namespace orvane::controllers {

void setupFilter(web::Router* router) {
  router->AddFilter("/*", [](const web::Request& req) {
    if (req.target == "/index.html" || IsOpsPath(req.path)) return;
    utils::LogInfo("[http] " + req.method + " " + req.target + " [" + req.remote + "]");
  });
}

void setupRoute(web::Router* router) {
  using namespace biz;
  router->Add<IndexController>("/index.html");
  router->Add<PrivateGetRootRealTimeController>("/orvane_private/api/v1/stat/root/realtime");
  router->Add<GetOverViewDailyController>("/morla/api/v1/stat/overview/daily");
  router->Add<GetOverViewSumController>("/morla/api/v1/stat/overview/sum");
  router->Add<GetRootDailyController>("/morla/api/v1/stat/root/daily");
  router->Add<GetRootSumController>("/morla/api/v1/stat/root/sum");
  router->Add<GetRootTotalController>("/morla/api/v1/stat/root/total");
  router->Add<GetProjectDailyController>("/morla/api/v1/stat/project/daily");
  router->Add<GetProjectSumController>("/morla/api/v1/stat/project/sum");
  router->Add<GetProjectTotalController>("/morla/api/v1/stat/project/total");
  router->Add<GetUserDailyController>("/morla/api/v1/stat/user/daily");
  router->Add<GetUserSumController>("/morla/api/v1/stat/user/sum");
  router->Add<GetUserTotalController>("/morla/api/v1/stat/user/total");
  router->Add<GetRootRealTimeController>("/morla/api/v1/stat/root/realtime");
  router->Add<GetCompanyDailyController>("/morla/api/v1/stat/company/daily");
  router->Add<GetCompanySumController>("/morla/api/v1/stat/company/sum");
}

}  // namespace orvane::controllers
