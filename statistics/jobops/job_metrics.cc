/*
 * Turns the figures of one job run into Prometheus text and puts them in place as one file.
 * WriteJobMetrics fills in the two progress marks from the report database, FormatJobMetrics
 * builds the whole text in memory, and WriteFileAtomic swaps it in by rename. A metric's HELP and
 * TYPE lines come first and its samples for both drivers follow directly, because the text format
 * wants the lines of one metric kept together. A mark that cannot be read costs its own sample,
 * not the file.
 */
#include "statistics/jobops/job_metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "statistics/common/settings.h"
#include "statistics/hourloop/hour_loop.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::jobops {

namespace {

// Fixed notation with six decimals: 1.5 becomes 1.500000 and 0 becomes 0.000000.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

void head(std::string* out, const char* name, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

// Borrows pointers into the JobFigures being formatted, so a Driver must not outlive it.
struct Driver {
  const char* name;
  const hourloop::DriverFigures* figures;
  const std::optional<int64_t>* progress;
};

void perTable(std::string* out, const char* name, const char* help,
              const std::vector<Driver>& drivers, bool written) {
  head(out, name, help);
  for (const auto& d : drivers)
    for (const auto& t : written ? d.figures->rowsWritten : d.figures->rowsRead)
      *out += std::string(name) + "{driver=\"" + d.name + "\",table=\"" + t.table + "\"} " +
              std::to_string(t.rows) + "\n";
}

// None stands for an unreadable row or date. FormatJobMetrics then leaves the sample out instead
// of printing 0, which would read as a mark in 1970.
std::optional<int64_t> progressUnix(const char* statusId) {
  common::CrReportStatus row;
  if (!hourloop::ReadStatus(statusId, &row)) return std::nullopt;
  auto at = utils::ParseDateTime(row.StatusDt);
  if (!at) return std::nullopt;
  // Subtracting the parsed epoch gives Unix seconds whatever zero point ParseDateTime counts from:
  // 1970-01-01 01:00:00 gives 3600.
  return *at - *utils::ParseDateTime("1970-01-01 00:00:00");
}

// Reads errno, so it must run before any other call that could overwrite it.
utils::Error sysError(const std::string& what, const std::string& path) {
  return utils::Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string FormatJobMetrics(const JobFigures& f) {
  std::string out;
  head(&out, "statistics_last_run_timestamp_seconds", "Unix time at which the last run ended.");
  out += "statistics_last_run_timestamp_seconds " + std::to_string(f.endedAtUnix) + "\n";
  head(&out, "statistics_last_run_exit_status",
       "Exit status of the last run: 0 success, 1 failure.");
  out += "statistics_last_run_exit_status " + std::to_string(f.exitStatus) + "\n";
  head(&out, "statistics_last_run_duration_seconds", "Wall time of the last run in seconds.");
  out += "statistics_last_run_duration_seconds " + num(f.durationSeconds) + "\n";

  const std::vector<Driver> drivers = {{"hour", &f.hour, &f.hourProgressUnix},
                                       {"overview", &f.overview, &f.overviewProgressUnix}};
  head(&out, "statistics_progress_timestamp_seconds",
       "Start of the next hour the driver computes (status_dt of its progress row), Unix time.");
  for (const auto& d : drivers)
    if (*d.progress)
      out += std::string("statistics_progress_timestamp_seconds{driver=\"") + d.name + "\"} " +
             std::to_string(**d.progress) + "\n";
  head(&out, "statistics_hours_computed", "Hours the driver finished in the last run.");
  for (const auto& d : drivers)
    out += std::string("statistics_hours_computed{driver=\"") + d.name + "\"} " +
           std::to_string(d.figures->hoursComputed) + "\n";
  head(&out, "statistics_hour_duration_seconds",
       "Seconds the last hour finished in the last run took; 0 when none was.");
  for (const auto& d : drivers)
    out += std::string("statistics_hour_duration_seconds{driver=\"") + d.name + "\"} " +
           num(d.figures->lastHourSeconds) + "\n";
  head(&out, "statistics_refresh_recomputed",
       "Hours of the refresh window the driver recomputed in the last run because their log "
       "rows changed after they were computed.");
  for (const auto& d : drivers)
    out += std::string("statistics_refresh_recomputed{driver=\"") + d.name + "\"} " +
           std::to_string(d.figures->hoursRefreshed) + "\n";
  head(&out, "statistics_refresh_full_tables",
       "Log tables whose whole refresh window the driver's last re-check read; 0 when it read "
       "only the rows new since the check before.");
  for (const auto& d : drivers)
    out += std::string("statistics_refresh_full_tables{driver=\"") + d.name + "\"} " +
           std::to_string(d.figures->refreshFullTables) + "\n";
  head(&out, "statistics_oldest_changed_hour_timestamp_seconds",
       "Start of the oldest hour whose log rows changed after it was computed, found in the "
       "last run, Unix time; absent when none.");
  // A text that does not parse as a time yields no sample; the header above is written all the
  // same.
  for (const auto& d : drivers)
    if (auto at = utils::ParseDateTime(d.figures->oldestChanged))
      out += std::string("statistics_oldest_changed_hour_timestamp_seconds{driver=\"") + d.name +
             "\"} " + std::to_string(*at - *utils::ParseDateTime("1970-01-01 00:00:00")) + "\n";
  perTable(&out, "statistics_rows_read",
           "Log rows read for the last hour finished in the last run.", drivers, false);
  perTable(&out, "statistics_rows_written",
           "Report rows written for the last hour finished in the last run.", drivers, true);
  return out;
}

utils::Error WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp.XXXXXX";  // not *.prom: the collector skips it
  // mkstemp replaces the XXXXXX in tmp itself, so the rename and unlink below use the real name.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create", tmp);
  // mkstemp creates the file readable by its owner only; a collector running as another user needs
  // the wider mode.
  bool ok = ::fchmod(fd, 0644) == 0;
  // write may take only part of the text: of 1000 bytes it may take 600, and the next pass sends
  // the remaining 400 from offset 600.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, else a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // The message is built before close, which may change errno.
  utils::Error err = ok ? utils::Error() : sysError("write", tmp);
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && err.ok()) err = sysError("close", tmp);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("rename to", path);
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  // A bare file name has an empty parent path, which means the current directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {  // the rename itself survives a crash only once the directory is synced
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Takes the figures by value, so the marks are filled into a copy and the caller's stay as they
// were.
bool WriteJobMetrics(const std::string& path, JobFigures f) {
  if (common::DBmysqlReport) {
    f.hourProgressUnix = progressUnix(utils::kHourProgressId);
    f.overviewProgressUnix = progressUnix(utils::kOverviewProgressId);
  }
  if (auto err = WriteFileAtomic(path, FormatJobMetrics(f)); !err.ok()) {
    utils::LogWarn("[metrics file] " + err.Text());
    return false;
  }
  return true;
}

}  // namespace statistics::jobops
