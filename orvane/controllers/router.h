// The route table and the request filter of the service.
#pragma once

#include "orvane/web/web.h"

namespace orvane::controllers {

// Registers the request filter for "/*": logs "[http] <method> <target>
// [<ip:port>]" at info level, except for the exact target "/index.html" and
// the operations paths (ops.h).
void setupFilter(web::Router* router);
// Registers the sixteen routes in their documented order.
void setupRoute(web::Router* router);

}  // namespace orvane::controllers
