/*
 * Reads the server's UTC time as text and sets out only on success.
 */
#include "statistics/common/db_clock.h"

namespace statistics::common {

utils::Error DatabaseNowUTC(db::Pool& pool, std::string* out) {
  db::Rows rows;
  if (auto err = db::Query(pool, "select utc_timestamp()", {}, &rows); !err.ok()) return err;
  // Ten characters of date, a space and eight of time make 19.
  if (rows.empty() || rows[0].empty() || rows[0][0].size() != 19)
    return utils::Error("select utc_timestamp(): unexpected answer");
  *out = rows[0][0];
  return {};
}

}  // namespace statistics::common
