// The hour loop shared by the hourly drivers. Per hour: read the progress
// row, compute the window, stop when it ends after the report database's
// present time (common/db_clock.h), mark it "START",
// clear the run's Redis marks of the hour, run the phases, then replace the
// hour in one transaction (delete its old rows and insert the new ones of
// every table, and mark the row "OK"), drop the marks, reset, pause one
// second, go on. A reader sees the
// old hour or the new one; a run that fails or dies leaves the old rows (and
// the row at "START", resumed whole by the next run). Stops at the first
// failure (logged). Every write is fenced by the run's lease (common/fence.h);
// before each it also asks whether the lease is still valid, and stops when
// not. RecomputeHours does the same work for chosen past hours without
// reading or moving the progress row.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "statistics/common/records.h"
#include "statistics/hourloop/fingerprint.h"
#include "statistics/hourloop/hour_figures.h"
#include "statistics/hourloop/phase.h"
#include "statistics/hourloop/source_watch.h"
#include "utils/db/batch.h"

namespace statistics::hourloop {

// The window of the hour under way (all date-time texts).
struct HourWindow {
  std::string workDtStart;
  std::string workDtEnd;
  std::string workDt;  // written to status_dt at the end; shown after "dt:"
};

// The window for a progress row: resumed ("START", exact case) or next hour.
HourWindow ComputeWindow(const common::CrReportStatus& st);

struct PhaseDef {
  std::string title;
  std::string table;  // the log table it reads, for the metrics
  Worker worker;
};

struct SaveStep {
  std::string table;  // logged as "[" + table + "] ..."
  // Adds the deletion of the hour's old rows of table and its new rows to
  // the hour's batch; *rows gets how many rows it adds. False when the batch
  // failed.
  std::function<bool(db::Batch* batch, int64_t* rows)> save;
};

struct HourLoop {
  std::string statusId;        // kHourProgressId or kOverviewProgressId
  std::function<bool()> init;  // false: "初始化失败。dt:"
  // The run's Redis marks of the hour: cleared before the phases and dropped
  // once the hour committed; false (logged by them) fails the hour. Either
  // may be empty: nothing to do.
  std::function<bool()> clearMarks;
  std::function<bool()> dropMarks;
  std::vector<PhaseDef> phases;
  std::vector<SaveStep> saves;
  // After the saves, readies the accumulator for the next hour; false
  // (logged by it) fails the hour: "初始化失败。dt:".
  std::function<bool()> reset;
  // After the saves, adds what keeps the driver's rollups exact for the hour
  // (statistics/rollup/keep.h) to the hour's batch; an error fails the hour.
  // Empty: none.
  std::function<utils::Error(db::Batch* batch, const HourWindow& w)> keepRollups;
  // The log tables an hour reads: their fingerprint is stored with the hour
  // (hourloop/fingerprint.h). Empty: none.
  std::vector<SourceTable> sources;
  // After the catch-up, the trailing hours whose fingerprint changed are
  // recomputed (the hours before the progress mark; 0: none).
  int64_t refreshHours = 0;
  // Hours between full passes of the refresh window (source_watch.h); 0:
  // every run reads the whole window.
  int64_t refreshFullHours = 0;
  DriverFigures* figures = nullptr;  // filled when set
};

// Hour starts from inclusive to exclusive, both on the hour.
struct HourRange {
  std::string from;
  std::string to;
};

// Reads the progress row statusId into *out; false when the query fails or
// finds no row.
bool ReadStatus(const std::string& statusId, common::CrReportStatus* out);

// "OK": status_code, status_dt and status_dt_tmp = null; other codes:
// status_code and status_dt_tmp. True when the statement ran.
bool UpdateStatus(const std::string& statusId, const std::string& dt, const std::string& code);

// Runs the loop; window and phase are the driver's (workers read them).
// True when it stopped because the next window ends in the future and the
// refresh window (refreshHours) was re-checked: every hour there whose
// stored fingerprint differs from its log rows now is recomputed as
// RecomputeHours does, oldest first. The check itself runs before the
// catch-up, on the rows new since the last run's (source_watch.h); its
// watch is stored after the recomputed hours. False at the first failure
// (logged).
bool RunHours(const HourLoop& loop, HourWindow* window, PhaseState* phase);

// Computes every hour of range as RunHours computes an hour (same steps and
// log lines) but leaves the progress row alone; no pause between hours.
// False at the first failure (logged); the hours before it stay recomputed.
bool RecomputeHours(const HourLoop& loop, const HourRange& range, HourWindow* window,
                    PhaseState* phase);

}  // namespace statistics::hourloop
