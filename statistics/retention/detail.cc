/*
 * Reads from the report database where a driver's hourly rows begin, and turns that date into the
 * first hour that may still be recomputed. A missing table or row yields zeros, which
 * FirstKeptHour passes on as "nothing dropped".
 */
#include "statistics/retention/detail.h"

#include "statistics/common/settings.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/stored_codes.h"

namespace statistics::retention {

utils::Error ReadDetail(const std::string& statusId, Detail* out) {
  *out = {};
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlReport,
                           "select count(*) from information_schema.tables where table_schema = "
                           "database() and table_name = 'cr_hourly_detail'",
                           {}, &rows);
      !err.ok())
    return err;
  // Looked up first because selecting from a missing table would be an error, and checkDriver
  // refuses on an error.
  if (rows.empty() || rows[0].empty() || rows[0][0] == "0") return {};
  rows.clear();
  if (auto err =
          db::Query(*common::DBmysqlReport,
                    "select gone_from, detail_start from cr_hourly_detail where status_id = ?",
                    {statusId}, &rows);
      !err.ok())
    return err;
  if (rows.empty() || rows[0].size() < 2) return {};
  auto g = utils::ParseDateTime(rows[0][0]), s = utils::ParseDateTime(rows[0][1]);
  if (!g || !s) return utils::Error("cr_hourly_detail " + statusId + ": unreadable dates");
  *out = {*g, *s};
  return {};
}

int64_t FirstKeptHour(const std::string& statusId, const Detail& d) {
  if (d.detailStart == 0) return 0;
  // With detailStart 2024-03-01 00:00, the first kept overview row covers the hour from 2024-02-29
  // 23:00.
  return statusId == utils::kOverviewProgressId ? d.detailStart - 3600 : d.detailStart;
}

}  // namespace statistics::retention
