/*
 * Deletes hourly rows a whole month at a time, one driver after the other. For each driver it
 * reads the retention record, the rollup span and every table's partition layout, and from these
 * picks one bound that suits all of the driver's tables. The new start of the hourly rows is
 * committed in a fenced batch first; only then are the partitions dropped. That order lets a later
 * run finish a drop that was cut short, because the stored start alone is enough to find the
 * leftovers.
 */
#include "statistics/retention/retention.h"

#include <algorithm>
#include <optional>
#include <string>

#include "statistics/common/db_clock.h"
#include "statistics/common/fence.h"
#include "statistics/common/settings.h"
#include "statistics/retention/detail.h"
#include "statistics/retention/partitions.h"
#include "statistics/rollup/keep.h"
#include "utils/db/batch.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::retention {

namespace {

constexpr const char* kWriteDetail =
    "insert into cr_hourly_detail(status_id, gone_from, detail_start) values (?, ?, ?) "
    "on duplicate key update gone_from = values(gone_from), detail_start = values(detail_start)";

// The earliest dt of the driver's rows before bound, or nullopt without any.
utils::Error firstRowBefore(const std::string& statusId, int64_t bound,
                            std::optional<int64_t>* out) {
  out->reset();
  for (const std::string& table : HourlyTables(statusId)) {
    db::Rows rows;
    if (auto err =
            db::Query(*common::DBmysqlReport, "select min(dt) from " + table + " where dt < ?",
                      {utils::FormatDateTime(bound)}, &rows);
        !err.ok())
      return err;
    // min() over no matching rows still gives one row, holding NULL, so a value that does not
    // parse as a date simply leaves the earliest found so far.
    if (rows.empty() || rows[0].empty()) continue;
    if (auto at = utils::ParseDateTime(rows[0][0]); at && (!*out || *at < **out)) *out = *at;
  }
  return {};
}

// Returns true only once the record is committed, since the caller drops partitions on the
// strength of it.
bool writeDetail(const std::string& statusId, int64_t goneFrom, int64_t detailStart) {
  if (!common::LeaseValid()) return false;
  const std::string start = utils::FormatDateTime(detailStart);
  db::Batch batch(*common::DBmysqlReport);
  common::FenceBatch(&batch);
  batch.Add(kWriteDetail, {statusId, utils::FormatDateTime(goneFrom), start});
  bool fenced = false;
  if (common::FinishFenced(&batch, start, &fenced).ok()) return true;
  db::ReportFailure(batch);
  if (!fenced) utils::LogError("[retention] " + statusId + ": cr_hourly_detail not written");
  return false;
}

// True also covers having nothing to drop; false stands for a failed statement or a lost lease.
bool dropDriver(const std::string& statusId, int64_t cutoff) {
  Detail d;
  if (auto err = ReadDetail(statusId, &d); !err.ok()) {
    utils::LogFailure(err);
    return false;
  }
  rollup::Span span;
  if (auto err = rollup::ReadSpan(statusId, &span); !err.ok()) {
    utils::LogFailure(err);
    return false;
  }
  const std::optional<int64_t> spanStart =
      span.start.empty() ? std::nullopt : utils::ParseDateTime(span.start);
  // Months ending after the span are kept even when old enough. A span end that does not parse
  // counts as 0, which no month bound can meet. Without a span the cutoff stands alone, and the
  // check on the first row below then refuses if there is any row to lose.
  const int64_t limit =
      spanStart ? std::min(cutoff, utils::ParseDateTime(span.end).value_or(0)) : cutoff;

  std::vector<std::pair<std::string, Layout>> layouts;
  // -1 means no table looked at yet; 0 is a real answer, that a table has no month to drop, and it
  // holds the other tables back too. With last bounds of 2026-11-01 and 2026-10-01 the driver's
  // bound is 2026-10-01, so its tables keep the same start.
  int64_t bound = -1;
  for (const std::string& table : HourlyTables(statusId)) {
    Layout layout;
    if (auto err = ReadLayout(table, &layout); !err.ok()) {
      utils::LogFailure(err);
      return false;
    }
    if (!layout.partitioned) {
      utils::LogWarn("[retention] " + table +
                     " is not partitioned by month; nothing dropped until "
                     "schema/migrate-partitions.sql converts it");
      return true;
    }
    const int64_t last = LastBoundUpTo(layout, limit);
    bound = bound < 0 ? last : std::min(bound, last);
    layouts.emplace_back(table, std::move(layout));
  }

  // Starting from the recorded start means partitions left by a run that stopped after writing the
  // record go now, even when no further month is due.
  int64_t target = d.detailStart;
  if (bound > d.detailStart) {
    std::optional<int64_t> first;
    if (auto err = firstRowBefore(statusId, bound, &first); !err.ok()) {
      utils::LogFailure(err);
      return false;
    }
    if (first && (!spanStart || *first < *spanStart)) {
      utils::LogWarn("[retention] " + statusId + ": hourly rows from " +
                     utils::FormatDateTime(*first) + " are not in the rollups (" +
                     (spanStart ? "covered from " + span.start : std::string("none yet")) +
                     "); run statistics -rollup before they can be dropped");
    } else {
      // An earlier record with a real gap keeps its gone_from, so the gap only grows at its end.
      // Otherwise the gap begins at the first row found, or at bound itself when there were no
      // rows, which makes it empty.
      const int64_t goneFrom =
          d.detailStart && d.goneFrom < d.detailStart ? d.goneFrom : first.value_or(bound);
      if (!writeDetail(statusId, goneFrom, bound)) return false;
      target = bound;
    }
  }
  if (target == 0) return true;
  for (const auto& [table, layout] : layouts) {
    const std::string ddl = DropBefore(table, layout, target);
    if (ddl.empty()) continue;
    // The drop runs outside the fenced batch, so the lease is checked again before each table.
    if (!common::LeaseValid()) return false;
    if (auto err = RunDdl(ddl); !err.ok()) {
      utils::LogFailure(err);
      utils::LogError("[retention] " + table + ": old months not dropped");
      return false;
    }
    utils::LogInfo("[retention] " + table + ": hourly rows before " +
                   utils::FormatDateTime(target) + " dropped (" + ddl.substr(ddl.find("DROP")) +
                   ")");
  }
  return true;
}

}  // namespace

// With a clock of 2026-12-10 05:00 and keepDays 30 the cutoff is 2026-11-10 05:00: October's
// partition, bounded by 2026-11-01, can go and November stays whole.
bool DropOldHours(int64_t keepDays) {
  std::string now;
  if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &now); !err.ok()) {
    utils::LogFailure(err);
    return false;
  }
  const int64_t cutoff = utils::ParseDateTime(now).value_or(0) - keepDays * 86400;
  bool ok = true;
  for (const char* statusId : {utils::kHourProgressId, utils::kOverviewProgressId}) {
    if (!common::LeaseValid()) return false;
    // dropDriver stands first so that a failure of one driver does not skip the other.
    ok = dropDriver(statusId, cutoff) && ok;
  }
  return ok;
}

}  // namespace statistics::retention
