/*
 * Fills the router with a filter that only logs and with one controller factory per row of the
 * route table, followed by the versioned routes.
 */
#include "orvane/controllers/router.h"

#include <string>

#include "orvane/controllers/biz/orvane_biz.h"
#include "orvane/controllers/ops.h"
#include "orvane/v2/routes.h"
#include "utils/log.h"

namespace orvane::controllers {

void setupFilter(web::Router* router) {
  router->AddFilter("/*", [](const web::Request& req) {
    // Target includes the query, path does not: "/index.html?x=1" is logged, "/healthz?x=1" is
    // not.
    if (req.target == "/index.html" || IsOpsPath(req.path)) return;
    if (!utils::LogEnabled(utils::LogLevel::kInfo)) return;  // nothing built to be dropped
    std::string line;
    // The fixed text takes 11 characters, so 16 covers it.
    line.reserve(16 + req.method.size() + req.target.size() + req.remote.size());
    line.append("[http] ").append(req.method).append(" ").append(req.target);
    line.append(" [").append(req.remote).append("]");
    utils::LogInfo(line);
  });
}

void setupRoute(web::Router* router) {
  for (const biz::Route& route : biz::Routes()) {
    router->Add(route.path, [&route] { return std::make_unique<biz::RouteController>(route); });
  }
  v2::setupV2Routes(router);
}

}  // namespace orvane::controllers
