// The job's metrics file (key metrics_file of [morla_statistics]): one run's
// figures in the text format that a node exporter's textfile collector reads,
// written at the end of the run. The file is replaced atomically: a temporary
// file in the same directory, fsync, rename, so a reader sees the old or the
// new figures, never a part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "statistics/hourloop/hour_figures.h"
#include "utils/error.h"

namespace statistics::jobops {

struct JobFigures {
  int64_t endedAtUnix = 0;
  int exitStatus = 0;
  double durationSeconds = 0;
  hourloop::DriverFigures hour;      // driver="hour", row kHourProgressId
  hourloop::DriverFigures overview;  // driver="overview", row kOverviewProgressId
  // status_dt of the progress rows as Unix time; none when unreadable.
  std::optional<int64_t> hourProgressUnix;
  std::optional<int64_t> overviewProgressUnix;
};

std::string FormatJobMetrics(const JobFigures& f);

// Writes text to path through a temporary file next to it.
utils::Error WriteFileAtomic(const std::string& path, const std::string& text);

// Reads both progress rows (when the report pool is open), then writes the
// file; false (and a warning logged) when the file could not be written.
bool WriteJobMetrics(const std::string& path, JobFigures f);

}  // namespace statistics::jobops
