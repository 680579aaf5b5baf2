/*
 * Prints a plain-text report on the job's state and turns part of it into an exit status.
 * RunStatus takes the time from the database clock, cuts it to the whole hour and measures both
 * progress rows against that hour. The refresh, watch, lock and lease lines that follow are for
 * information: a failed query there prints its own line and leaves the result alone. Only the two
 * printRow results decide between 0 and 1.
 */
#include "statistics/jobops/job_status.h"

#include <cstdint>

#include "statistics/common/db_clock.h"
#include "statistics/common/lease.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/hour_loop.h"
#include "statistics/jobops/instance_lock.h"
#include "utils/dt.h"
#include "utils/stored_codes.h"

namespace statistics::jobops {

namespace {

// Inclusive bound: a lag of exactly 7200 seconds still passes.
constexpr int64_t kMaxLagSeconds = 2 * 3600;

// Prints one driver's line; true when its row is "OK" and lags at most 2 h.
bool printRow(std::FILE* out, const char* driver, const char* statusId,
              const std::string& lastWholeHour) {
  common::CrReportStatus row;
  if (!hourloop::ReadStatus(statusId, &row)) {
    std::fprintf(out, "%-9s %s  unreadable (query failed or no row)\n", driver, statusId);
    return false;
  }
  auto mark = utils::ParseDateTime(row.StatusDt);
  auto now = utils::ParseDateTime(lastWholeHour);
  // Either time failing to parse leaves no lag to compute, so the row counts as not OK.
  if (!mark || !now) {
    std::fprintf(out, "%-9s %s  %-5s status_dt \"%s\" unreadable\n", driver, statusId,
                 row.StatusCode.c_str(), row.StatusDt.c_str());
    return false;
  }
  // Counted in seconds: a mark of 07:00:00 against 10:00:00 gives 10800, printed as 3.00 h. A mark
  // later than the last whole hour gives a negative lag, which passes the bound.
  int64_t lag = *now - *mark;
  std::string code = row.StatusCode.empty() ? "-" : row.StatusCode;
  std::fprintf(out, "%-9s %s  %-5s status_dt %s  lag %.2f h", driver, statusId, code.c_str(),
               row.StatusDt.c_str(), static_cast<double>(lag) / 3600.0);
  if (row.StatusCode == "START")
    std::fprintf(out, "  (hour to %s started, not finished)", row.StatusDtTmp.c_str());
  std::fprintf(out, "\n");
  // The code is compared exactly, so START fails even when the lag is small.
  return row.StatusCode == "OK" && lag <= kMaxLagSeconds;
}

// The lease line: who holds the run's lease across hosts, if anyone.
void printLease(std::FILE* out) {
  std::string name = common::LeaseName(common::RUN_TYPE);
  // Only a live lease names its holder; otherwise the line says free.
  common::LeaseHolder h;
  if (auto err = common::ReadLeaseHolder(*common::DBmysqlReport, name, &h); !err.ok()) {
    std::fprintf(out, "lease     unknown: %s\n", err.Text().c_str());
  } else if (h.live) {
    std::fprintf(out, "lease     %s held by %s until %s (UTC, database clock)\n", name.c_str(),
                 h.lockedBy.c_str(), h.lockUntil.c_str());
  } else {
    std::fprintf(out, "lease     %s free\n", name.c_str());
  }
}

// The refresh window's line for one driver: how many of its hours were
// recomputed because their log rows changed after they were computed, and
// the oldest of them.
void printRefresh(std::FILE* out, const char* driver, const char* statusId,
                  const std::string& lastWholeHour) {
  // With no refresh window configured there is nothing to report, so the line is left out.
  if (common::RefreshHours <= 0) return;
  // The window is counted back from the last whole hour, not from now: with RefreshHours 3 and
  // 10:00:00 it starts at 07:00:00, that hour included.
  std::string from =
      utils::FormatDateTime(*utils::ParseDateTime(lastWholeHour) - common::RefreshHours * 3600);
  db::Rows rows;
  // An aggregate without group by answers with one row even when nothing matches, here a count of
  // 0 and "-" for the oldest hour.
  auto err = db::Query(*common::DBmysqlReport,
                       "select count(distinct dt), ifnull(min(dt), '-') from cr_source_fingerprint "
                       "where status_id = ? and dt >= ? and refreshed_at is not null",
                       {std::string(statusId), from}, &rows);
  if (!err.ok() || rows.empty() || rows[0].size() < 2) {
    std::fprintf(out, "refresh   %-9s unreadable: %s\n", driver,
                 !err.ok() ? err.Text().c_str() : "no answer");
    return;
  }
  std::fprintf(
      out, "refresh   %-9s %s hours refreshed in the last %lld h, oldest changed hour %s\n", driver,
      rows[0][0].c_str(), static_cast<long long>(common::RefreshHours), rows[0][1].c_str());
}

// The watch's line for one driver: its last re-check and the oldest pass of
// its tables that read the whole window ("-" before the first).
void printWatch(std::FILE* out, const char* driver, const char* statusId) {
  if (common::RefreshHours <= 0) return;
  db::Rows rows;
  // max takes the newest check, while min takes the table whose whole-window read lies furthest
  // back, so one neglected table shows.
  auto err = db::Query(*common::DBmysqlReport,
                       "select ifnull(max(checked_at), '-'), ifnull(min(full_at), '-') "
                       "from cr_source_watch where status_id = ?",
                       {std::string(statusId)}, &rows);
  if (!err.ok() || rows.empty() || rows[0].size() < 2) {
    std::fprintf(out, "watch     %-9s unreadable: %s\n", driver,
                 !err.ok() ? err.Text().c_str() : "no answer");
    return;
  }
  std::fprintf(out, "watch     %-9s last check %s, whole window read %s (every %lld h)\n", driver,
               rows[0][0].c_str(), rows[0][1].c_str(),
               static_cast<long long>(common::RefreshFullHours));
}

}  // namespace

int RunStatus(const std::string& pidFile, std::FILE* out) {
  std::string now;
  // Without the database clock no lag can be measured, so the report ends here with the failing
  // status.
  if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &now); !err.ok()) {
    std::fprintf(out, "clock     unreadable: %s\n", err.Text().c_str());
    std::fflush(out);
    return 1;
  }
  // The first 13 characters are the date and the hour, so a time of 14:37:21 becomes 14:00:00 of
  // the same day.
  std::string lastWholeHour = now.substr(0, 13) + ":00:00";
  std::fprintf(out, "last whole hour %s (UTC, database clock)\n", lastWholeHour.c_str());
  // Both results are stored before they are combined; calling printRow inside the && would drop
  // the overview line whenever the hour row is not OK.
  bool hourOk = printRow(out, "hour", utils::kHourProgressId, lastWholeHour);
  bool overviewOk = printRow(out, "overview", utils::kOverviewProgressId, lastWholeHour);
  printRefresh(out, "hour", utils::kHourProgressId, lastWholeHour);
  printRefresh(out, "overview", utils::kOverviewProgressId, lastWholeHour);
  printWatch(out, "hour", utils::kHourProgressId);
  printWatch(out, "overview", utils::kOverviewProgressId);
  std::fprintf(out, "lock      %s\n", InstanceLock(pidFile).what.c_str());
  printLease(out);
  bool ok = hourOk && overviewOk;
  std::fprintf(out, "status    %s\n", ok ? "ok" : "attention (a row not \"OK\" or lagging > 2 h)");
  std::fflush(out);
  return ok ? 0 : 1;
}

}  // namespace statistics::jobops
