/*
 * Keeps the hourly report tables split into monthly partitions. ReadLayout turns the database's
 * partition list into a Layout; SplitAhead and DropBefore only build DDL text from it, empty when
 * there is nothing to do, and RunDdl executes such text. KeepMonthsAhead ties these together for
 * the tables of both drivers, carving the coming months out of the catch-all partition p_future.
 */
#include "statistics/retention/partitions.h"

#include <algorithm>
#include <optional>

#include "statistics/common/db_clock.h"
#include "statistics/common/settings.h"
#include "utils/calendar.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::retention {

namespace {

constexpr int kMonthsAhead = 3;       // the current month and the next two
constexpr int kMostMonthsBack = 240;  // a first split starts at most this far back
constexpr int kLockWaitSeconds = 30;

// Named after the month it holds, not after its bound: 2024-03-01 gives p202403, whose rows lie
// below 2024-04-01.
std::string partitionName(int64_t month) {
  const std::string d = utils::FormatDate(month);  // YYYY-MM-DD
  return "p" + d.substr(0, 4) + d.substr(5, 2);
}

int64_t monthsBack(int64_t month, int n) {
  // One second before a month's start lies in the previous month, whatever its length.
  for (int i = 0; i < n; ++i) month = utils::MonthStart(month - 1);
  return month;
}

// The earliest dt in p_future, or nullopt without rows.
std::optional<int64_t> firstFutureRow(const std::string& table) {
  db::Rows rows;
  // A failed query or an unreadable date counts as no rows, and the caller then starts at the
  // current month.
  if (!db::Query(*common::DBmysqlReport, "select min(dt) from " + table + " partition (p_future)",
                 {}, &rows)
           .ok() ||
      rows.empty() || rows[0].empty())
    return std::nullopt;
  return utils::ParseDateTime(rows[0][0]);
}

}  // namespace

const std::vector<std::string>& HourlyTables(const std::string& statusId) {
  static const std::vector<std::string> kHour = {"cr_data_by_root_user_hour",
                                                 "cr_data_by_project_user_hour"};
  static const std::vector<std::string> kOverview = {"cr_overview"};
  return statusId == utils::kOverviewProgressId ? kOverview : kHour;
}

utils::Error ReadLayout(const std::string& table, Layout* out) {
  *out = {};
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlReport,
                           "select ifnull(partition_name,''), ifnull(partition_description,'') "
                           "from information_schema.partitions where table_schema = database() "
                           "and table_name = ? order by partition_ordinal_position",
                           {table}, &rows);
      !err.ok())
    return err;
  for (const auto& r : rows) {
    // A table without partitions still has one row here, with a NULL name; skipping it leaves
    // partitioned false.
    if (r.size() < 2 || r[0].empty()) continue;
    out->partitioned = true;
    if (r[1] == "MAXVALUE") {
      // A catch-all under another name leaves future false, and SplitAhead then builds nothing for
      // the table.
      out->future = r[0] == "p_future";
      continue;
    }
    std::string bound = r[1];
    // The description holds the bound as a quoted literal, and the quotes must go before it can be
    // parsed.
    bound.erase(std::remove(bound.begin(), bound.end(), '\''), bound.end());
    auto at = utils::ParseDateTime(bound);
    if (!at) return utils::Error("partition " + r[0] + " of " + table + ": bound " + r[1]);
    out->months.push_back({r[0], *at});
  }
  return {};
}

std::string SplitAhead(const std::string& table, const Layout& layout, int64_t firstMonth,
                       int64_t until) {
  if (!layout.future) return "";
  // Continues from the last existing bound, so months missed while the job did not run are filled
  // in without a gap. firstMonth counts only when there are no months yet.
  int64_t m = layout.months.empty() ? firstMonth : layout.months.back().below;
  if (m >= until) return "";
  std::string parts;
  for (; m < until; m = utils::NextMonthStart(m)) {
    // With a last bound of 2024-07-01 and until 2024-08-01, one partition is added: p202407, less
    // than 2024-08-01. The trailing comma is followed by p_future, which is always made anew.
    parts += "PARTITION " + partitionName(m) + " VALUES LESS THAN ('" +
             utils::FormatDateTime(utils::NextMonthStart(m)) + "'), ";
  }
  return "ALTER TABLE " + table + " REORGANIZE PARTITION p_future INTO (" + parts +
         "PARTITION p_future VALUES LESS THAN (MAXVALUE))";
}

std::string DropBefore(const std::string& table, const Layout& layout, int64_t bound) {
  std::string names;
  for (const auto& p : layout.months) {
    // Stopping here relies on the ascending order ReadLayout asks for. Only whole months go: a
    // bound of 2024-03-15 drops p202402 (below 2024-03-01) and keeps p202403.
    if (p.below > bound) break;
    names += (names.empty() ? "" : ", ") + p.name;
  }
  return names.empty() ? "" : "ALTER TABLE " + table + " DROP PARTITION " + names;
}

// Rounds a limit down to a partition bound: with monthly bounds, 2024-03-15 gives 2024-03-01. The
// result is 0 when no bound is that early.
int64_t LastBoundUpTo(const Layout& layout, int64_t limit) {
  int64_t last = 0;
  for (const auto& p : layout.months)
    if (p.below <= limit) last = p.below;
  return last;
}

utils::Error RunDdl(const std::string& ddl) {
  // The timeout holds for this one statement, so DDL blocked by another session's table lock gives
  // up after 30 seconds and the session's own setting stays.
  return db::Exec(
      *common::DBmysqlReport,
      "SET STATEMENT lock_wait_timeout=" + std::to_string(kLockWaitSeconds) + " FOR " + ddl, {});
}

// Failures are logged and never returned: without the new months, rows still find a place in
// p_future, so the hours can be computed.
void KeepMonthsAhead() {
  std::string nowText;
  if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &nowText); !err.ok()) {
    utils::LogFailure(err);
    return;
  }
  const int64_t now = utils::ParseDateTime(nowText).value_or(0);
  const int64_t thisMonth = utils::MonthStart(now);
  int64_t until = thisMonth;
  // On 2024-05-17 until becomes 2024-08-01, which asks for p202405, p202406 and p202407.
  for (int i = 0; i < kMonthsAhead; ++i) until = utils::NextMonthStart(until);
  for (const char* statusId : {utils::kHourProgressId, utils::kOverviewProgressId}) {
    for (const std::string& table : HourlyTables(statusId)) {
      // Asked again for each table, since the DDL for the one before may have waited long enough
      // for the lease to run out.
      if (!common::LeaseValid()) return;
      Layout layout;
      if (auto err = ReadLayout(table, &layout); !err.ok()) {
        utils::LogFailure(err);
        continue;
      }
      if (!layout.partitioned) {
        utils::LogWarn("[partitions] " + table +
                       " is not partitioned by month: schema/migrate-partitions.sql converts it");
        continue;
      }
      int64_t first = thisMonth;
      if (layout.months.empty()) {
        // A first split starts at the oldest row's month, because a range partition takes
        // everything below its bound and the first one would otherwise swallow all older months.
        // Rows older than the 240-month limit do end up in that first partition.
        if (auto row = firstFutureRow(table)) first = std::min(first, utils::MonthStart(*row));
        first = std::max(first, monthsBack(thisMonth, kMostMonthsBack));
      }
      const std::string ddl = SplitAhead(table, layout, first, until);
      if (ddl.empty()) continue;
      utils::Error err = RunDdl(ddl);
      // Another run may have split it meanwhile: what counts is the layout.
      if (!err.ok() && ReadLayout(table, &layout).ok() &&
          SplitAhead(table, layout, first, until).empty())
        err = {};
      if (!err.ok()) {
        utils::LogFailure(err);
        utils::LogWarn("[partitions] " + table + ": months ahead not made; rows go to p_future");
        continue;
      }
      utils::LogInfo("[partitions] " + table + ": months up to " + utils::FormatDate(until) +
                     " made ahead");
    }
  }
}

}  // namespace statistics::retention
