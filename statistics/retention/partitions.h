// The monthly partitions of the hourly report tables (schema/report.sql):
// pYYYYMM holds the rows with dt in that UTC month (the lowest one also every
// earlier row), p_future every row after the last month. Rows never fail to
// find a partition, so keeping months ahead is about pruning and about
// retention dropping whole months, never about the hour's inserts.
//
// The statements are plain functions of a table's layout; the job runs them
// outside any hour's transaction (DDL commits on its own), each under a short
// lock wait, so that a long reader delays a run's upkeep rather than queuing
// every other reader of the table behind the waiting ALTER.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace statistics::retention {

struct MonthPartition {
  std::string name;   // "pYYYYMM"
  int64_t below = 0;  // its upper bound: rows with dt before it (first of next month)
};

struct Layout {
  bool partitioned = false;
  std::vector<MonthPartition> months;  // ascending
  bool future = false;                 // has p_future (MAXVALUE)
};

// The three tables of hourly rows, per driver.
const std::vector<std::string>& HourlyTables(const std::string& statusId);

// The table's partitions as the server lists them.
utils::Error ReadLayout(const std::string& table, Layout* out);

// The statement that splits p_future so that every month up to, not
// including, until has a partition of its own; months start at the month
// after the last one, or at firstMonth when the table has none yet. Empty
// text when nothing is due (or the table has no p_future to split).
std::string SplitAhead(const std::string& table, const Layout& layout, int64_t firstMonth,
                       int64_t until);

// The statement that drops every month partition all of whose rows have dt
// before bound; empty text when there is none.
std::string DropBefore(const std::string& table, const Layout& layout, int64_t bound);

// The highest upper bound, at most limit, of a month partition (0: none).
int64_t LastBoundUpTo(const Layout& layout, int64_t limit);

// Runs a partition statement under a short lock wait.
utils::Error RunDdl(const std::string& ddl);

// Keeps the current month and the next two ahead in every hourly table, by
// the report database's clock. A table not partitioned (made before) is
// named once in the log; a failure is logged and leaves the rows where they
// were (p_future holds them), so the run goes on either way.
void KeepMonthsAhead();

}  // namespace statistics::retention
