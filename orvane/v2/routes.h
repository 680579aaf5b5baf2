// The versioned statistics routes under /morla/api/v2/stat/: series and
// sums of the root user, the user, a project, a company and the overview in
// a named time zone, and a company's figures per project or user. Same
// tokens, tenant scope and freshness header as the first routes; answers in
// JSON or CSV, gzip on request, an entity tag tied to the figures'
// freshness mark (If-None-Match: 304) and a private lifetime up to the next
// hour's expected completion.
#pragma once

#include <span>

#include "orvane/v2/request.h"
#include "orvane/web/web.h"

namespace orvane::v2 {

// The routes, in the order they are registered.
std::span<const V2Route> V2Routes();

// Registers them on router (after the first routes).
void setupV2Routes(web::Router* router);

// Seconds from now until the hour after the mark (Unix seconds of the end
// of the last complete hour) is expected to be complete: its end plus the
// job's usual delay; 0 when that moment has passed.
int64_t FreshFor(int64_t mark, int64_t now);

}  // namespace orvane::v2
