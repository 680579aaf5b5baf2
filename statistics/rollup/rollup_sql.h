// The rollup tables of each driver and the statements that fill them (the
// tables: schema/report.sql). A subject's day row ('D') holds what its hourly
// rows of that UTC day hold together, its month row ('M') what its day rows
// of the month hold: sums, the largest maximum, the smallest non-zero minimum
// (0 when there is none) and, for the per-user tables, the first and last
// hour. Rows exist only for subjects and periods that have hourly rows.
#pragma once

#include <string>
#include <vector>

namespace statistics::rollup {

struct Subject {
  std::string rollup;  // its rollup table
  std::string source;  // the hourly table it sums
  std::string key;     // the subject's column in both; empty: all rows together
  bool perUser;        // the 24 figures of the per-user tables, else the overview's 5
};

// The subjects of a driver: kHourProgressId root users, projects and users; kOverviewProgressId
// companies and all companies together.
const std::vector<Subject>& SubjectsOf(const std::string& statusId);

// "insert ... select": the subject's rows of grain ('D' or 'M') from its
// hourly rows with dt in [?, ?) (two date-time arguments), one per subject and
// period. With add, a row that exists takes the hours in (sums added, maxima
// and minima combined): for an hour not yet in it.
std::string FromHours(const Subject& s, char grain, bool add);
// "insert ... select": the subject's month rows from its day rows with dt in
// [?, ?) (two date arguments).
std::string MonthsFromDays(const Subject& s);
// "delete": the subject's rows of grain with dt in [?, ?) (two dates).
std::string DeleteRows(const Subject& s, char grain);

// The covered span of a driver (cr_rollup_span): read, and written by one
// upsert with status_id, span_start, span_end.
extern const char* const kReadSpan;
extern const char* const kWriteSpan;

}  // namespace statistics::rollup
