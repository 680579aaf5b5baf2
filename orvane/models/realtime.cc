// Real-time traffic of a root user: finished whole hours from the hourly
// report table, the rest of the interval from log_task_hour. A figure with
// a part missing is never an answer: when any of the queries fails, the
// call fails and nothing is cached.
#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/models/cache_io.h"
#include "orvane/models/orvane_md.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"
#include "utils/util.h"

namespace orvane::models {
namespace {

constexpr const char* kStatusSql = "select status_dt  from cr_report_status where status_id = ?";
constexpr const char* kLogAllSql =
    "select operation,sum(traffic)  from log_task_hour where  finish_at >= ? and finish_at <= ? "
    "and root_user_id = ? group by operation";
constexpr const char* kReportSql =
    "select sum(traffic_up),sum(traffic_down)  from cr_data_by_root_user_hour where user_id = ?  "
    "and dt < ? and dt >= ?";
constexpr const char* kLogEndsSql =
    "select operation,sum(traffic)  from log_task_hour where  ((finish_at >= ? and finish_at < ?) "
    "\tor (finish_at >= ? \tand finish_at < ?)) and root_user_id = ? group by operation";

// Start of the first whole hour at or after start: midnight stays, any other
// time (a whole hour included) moves on to the next hour.
std::string firstWholeHour(const std::string& start) {
  if (start.size() >= 19 && utils::Substring(start, 11, 19) == "00:00:00") {
    return utils::Substring(start, 0, 13) + ":00:00";
  }
  return utils::Substring(utils::AddOneHour(start), 0, 13) + ":00:00";
}

void addLogRows(const db::Rows& rows, common::RealTime* rt) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t op = utils::Atoi(row[0]);
    if (op == 1) {
      rt->TrafficUp += utils::Atoi64(row[1]);
    } else if (op == 2) {
      rt->TrafficDown += utils::Atoi64(row[1]);
    }
  }
}

}  // namespace

bool GetRootRealTime(const std::string& id, int64_t start_at, int64_t end_at,
                     common::RealTime* out) {
  *out = {};
  const std::string start = utils::TimeStamp2StrL(start_at);
  const std::string end = utils::TimeStamp2StrL(end_at);
  const std::string first = firstWholeHour(start);
  const std::string last = utils::Substring(end, 0, 13) + ":00:00";
  utils::LogTrace("GetRootRealTime startAtStr:" + start);
  utils::LogTrace("GetRootRealTime endAtStr:" + end);
  utils::LogTrace("GetRootRealTime startDt:" + first);
  utils::LogTrace("GetRootRealTime endDt:" + last);

  const std::string key = "qx_rr__" + id + "_" + start + "_" + end;
  common::LogCacheKey(key);
  if (ReadCached(key, out)) return true;
  *out = {};

  db::Rows status;
  if (!db::DoQuery(*common::DBmysqlReport, kStatusSql, {std::string(utils::kHourProgressId)},
                   &status)
           .ok() ||
      status.empty() || status[0].empty()) {
    utils::LogTrace("没有找到cr_report_status记录。status_id:002");
    return false;
  }
  const std::string& mark = status[0][0];  // first hour not yet in the report table

  const double span_hours = static_cast<double>(utils::DtDiff(start, end)) / 3.6e12;
  const bool stale = utils::AddMinute(mark, 120) < utils::GetNowUTC2();

  db::Rows rows;
  if (stale || span_hours < 1) {
    if (!db::DoQuery(*common::DBmysqlLog, kLogAllSql, {start, end, id}, &rows).ok()) return false;
    addLogRows(rows, out);
  } else {
    // Hours from the mark on are not written yet: the log covers them
    // together with the ragged end. (first <= last whenever span >= 1 h.)
    const std::string split = mark < first ? first : (mark > last ? last : mark);
    if (!db::DoQuery(*common::DBmysqlReport, kReportSql, {id, split, first}, &rows).ok())
      return false;
    if (!rows.empty() && rows[0].size() >= 2) {
      out->TrafficUp += utils::Atoi64(rows[0][0]);
      out->TrafficDown += utils::Atoi64(rows[0][1]);
    }
    rows.clear();
    if (!db::DoQuery(*common::DBmysqlLog, kLogEndsSql, {start, first, split, end, id}, &rows)
             .ok()) {
      return false;
    }
    addLogRows(rows, out);
  }
  WriteCached(key, *out, common::kRealTimeCacheLifetime);
  return true;
}

}  // namespace orvane::models
