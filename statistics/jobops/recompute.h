// statistics -recompute -from A -to B: late log rows arrived for hours that
// are done. Recomputes the hours from A (inclusive) to B (exclusive) for both
// drivers exactly as the hourly run computes an hour (the phases, then one
// transaction replacing the hour, the same log lines), first the per-user
// driver over all hours, then the company overview, and leaves both progress
// rows where they are.
//
// Runs under the job's single-instance lock with the pools and Redis set up.
// Refuses (exit status 2, a line on standard error and in the log) when any
// hour is at or after a driver's progress mark, or before the first hour
// whose hourly rows the driver still keeps (keep_hourly_days); 1 when a driver stopped on a
// failure (hours recomputed before it stay); 0 when every hour was stored.
#pragma once

#include "statistics/hourloop/hour_loop.h"
#include "statistics/jobops/job_metrics.h"

namespace statistics::jobops {

int RunRecompute(const hourloop::HourRange& range, JobFigures* figures);

}  // namespace statistics::jobops
