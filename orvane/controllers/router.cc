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
  for (const biz::Route& route : biz::Routes()) {
    router->Add(route.path, [&route] { return std::make_unique<biz::RouteController>(route); });
  }
}

}  // namespace orvane::controllers
