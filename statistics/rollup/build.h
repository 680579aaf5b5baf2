// statistics -rollup [-from D -to D]: builds the rollups of both drivers from
// the stored hourly rows: the upgrade step of an installation whose hourly
// rows came before the rollups, and the repair after hourly rows were changed
// by hand. Only hours before a driver's progress mark are rolled up (those
// after it belong to the hourly run). Works month by month, newest first, one
// fenced transaction per month that replaces the month's day and month rows
// and joins the month to the driver's span; a line on standard error per
// month. Without -from and -to, every month from the first hourly row to the
// mark; with them (UTC dates, inclusive), the months that meet them. Running
// it again gives the same rows. Months whose hourly rows retention dropped
// are never rebuilt: their rollups are all that is left of them.
//
// Runs under the job's single-instance lock with the pools set up. 0 when
// every month was stored, 1 on a failure (months stored before it stay).
#pragma once

#include <string>

namespace statistics::rollup {

// Checks -from and -to ("YYYY-MM-DD", either may be empty); the line that
// refuses them, or empty text.
std::string CheckDates(const std::string& from, const std::string& to);

int RunRollup(const std::string& from, const std::string& to);

}  // namespace statistics::rollup
