// The operations routes, beside the sixteen of the service:
//   /metrics  the figures of metrics/exposition.h, to the callers of the
//             private real-time route (private_allow); others get 403
//             {"errno":101} as there. Answered on the socket thread.
//   /healthz  200 {"status":"ok"} while the process serves; asks nobody.
//   /readyz   200 {"status":"ok"} when the report database and Redis answer
//             a ping within 1 s, else 503 naming both states
//             (metrics/readiness.h). One probe at a time, its result reused
//             for a second (metrics/ready_probe.h); answered on the socket
//             thread, never on the handler pool.
// They read no token headers, and the request filter writes no line for them
// (IsOpsPath).
#pragma once

#include <string_view>

#include "orvane/metrics/registry.h"
#include "orvane/web/web.h"

namespace orvane::controllers {

// True for the three paths above, whatever the query.
bool IsOpsPath(std::string_view path);

// Registers the three routes after the others; registry is what /metrics
// reports and must outlive the router.
void setupOpsRoutes(web::Router* router, const metrics::Registry* registry);

}  // namespace orvane::controllers
