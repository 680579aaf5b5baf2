/*
 * Reruns past hours through both drivers in two passes. The first checks each driver's progress
 * row and retention record, so a refusal for the second driver comes before the first has
 * recomputed anything. The second pass recomputes, per-user driver first, and fills the caller's
 * figures. A refusal goes both to the log and to standard error.
 */
#include "statistics/jobops/recompute.h"

#include <cstdio>
#include <string>
#include <utility>

#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/settings.h"
#include "statistics/jobops/hour_range.h"
#include "statistics/retention/detail.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::jobops {

namespace {

void refuse(const std::string& line) {
  utils::LogError(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The refusal line for the driver's progress row, or empty text.
std::string checkDriver(const hourloop::HourRange& range, const char* driver,
                        const char* statusId) {
  common::CrReportStatus row;
  if (!hourloop::ReadStatus(statusId, &row))
    return std::string("-recompute refused: progress row ") + statusId + " of the " + driver +
           " driver cannot be read";
  if (auto why = CheckBeforeMark(range, driver, row); !why.empty()) return why;
  retention::Detail detail;
  if (auto err = retention::ReadDetail(statusId, &detail); !err.ok())
    return std::string("-recompute refused: where the hourly rows of the ") + driver +
           " driver begin cannot be read (" + err.Text() + ")";
  const int64_t kept = retention::FirstKeptHour(statusId, detail);
  // Only the start of the range needs this test, since later hours are kept if the first one is. A
  // start that cannot be parsed counts as 0 and is refused once anything was dropped.
  if (kept != 0 && utils::ParseDateTime(range.from).value_or(0) < kept)
    return std::string("-recompute refused: the hourly rows of the ") + driver + " driver before " +
           utils::FormatDateTime(kept) +
           " are no longer kept (keep_hourly_days); recompute hours from " +
           utils::FormatDateTime(kept) + " on";
  return "";
}

}  // namespace

int RunRecompute(const hourloop::HourRange& range, JobFigures* figures) {
  for (auto [driver, id] : {std::pair{"hour", utils::kHourProgressId},
                            std::pair{"overview", utils::kOverviewProgressId}}) {
    if (auto why = checkDriver(range, driver, id); !why.empty()) {
      refuse(why);
      // The entry point takes 2 as a refusal and then leaves the metrics file alone, so a failure
      // during recomputation must return 1.
      return 2;
    }
  }
  utils::LogInfo("[recompute] hours from " + range.from + " to " + range.to +
                 " (progress rows stay)");
  bool hourOk = biz_hour::Recompute(range, &figures->hour);
  if (common::RunLease && common::RunLease->Lost()) return 1;  // touches nothing more
  // Runs even when the per-user driver failed; only a lost lease skips it. Either failure makes
  // the status 1.
  bool overviewOk = biz_hour_root::Recompute(range, &figures->overview);
  return hourOk && overviewOk ? 0 : 1;
}

}  // namespace statistics::jobops
