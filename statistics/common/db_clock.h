// The job's one clock: the report database's UTC_TIMESTAMP(). Whether an
// hour is over, the hours to catch up, the lease and the refresh window are
// all judged by it, so a host whose own clock is minutes off stores nothing
// different. Read once per step, never cached.
#pragma once

#include <string>

#include "utils/db/db_mysql.h"
#include "utils/error.h"

namespace statistics::common {

// The database's present time as "YYYY-MM-DD HH:MM:SS" (UTC); the query's
// error, not logged, otherwise.
utils::Error DatabaseNowUTC(db::Pool& pool, std::string* out);

}  // namespace statistics::common
