// The request filter of the service, and the registration of its route table
// (biz/orvane_biz.h).
#pragma once

#include "orvane/web/web.h"

namespace orvane::controllers {

// Registers the request filter for "/*": logs "[http] <method> <target>
// [<ip:port>]" at info level, except for the exact target "/index.html" and
// the operations paths (ops.h).
void setupFilter(web::Router* router);
// Registers the rows of the route table (biz::Routes) in their order: the
// index page and the sixteen routes; then the versioned routes (v2/routes.h).
void setupRoute(web::Router* router);

}  // namespace orvane::controllers
