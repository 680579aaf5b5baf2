// Where the figures of a range come from once the job keeps rollups
// (statistics/rollup/keep.h): the hours of the range that lie in whole UTC
// days (and, for sums, whole UTC months) inside the driver's covered span
// from the day and month rollups, every other hour from the hourly rows.
// Sums, maxima and smallest non-zero minima combine exactly, so an answer
// made from the pieces equals the one made from the hourly rows alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/db/db_mysql.h"
#include "utils/error.h"

namespace orvane::models {

using Instants = std::pair<int64_t, int64_t>;  // [first, second), dt.h seconds

struct ReadPlan {
  std::vector<Instants> hours;     // from the hourly rows
  std::vector<Instants> days;      // from the day rollups (midnights)
  std::optional<Instants> months;  // from the month rollups (month starts)
  bool UsesRollups() const { return !days.empty() || months.has_value(); }
};

// The plan for the window [from, to) and the span [spanStart, spanEnd); with
// wholeMonths false no month rows are used (daily series).
ReadPlan PlanRead(Instants window, Instants span, bool wholeMonths);

// The driver's covered span (kHourProgressId per-user hours, kOverviewProgressId overview), read
// afresh; nullopt when there is none or it cannot be read (the hourly rows
// then answer, as before rollups existed).
std::optional<Instants> ReadSpan(const char* statusId);

// The driver's hours whose hourly rows retention dropped: [gone_from,
// detail_start) of cr_hourly_detail, in the rows' own dt (before gone_from
// there were none, so reading those hours is still exact); nullopt when
// none, or when it cannot be read (a database made before the table).
std::optional<Instants> ReadGone(const char* statusId);

// No error when none of the ranges of hourly rows meets the driver's gone
// hours; otherwise the refusal, whose text (DetailGoneMessage) tells the
// caller what to ask instead: advice (what the rollups answer), or dates
// from where the hourly rows begin.
inline constexpr const char* kAskWholeUtcDays = "ask for whole UTC days (time zone 0)";
utils::Error CheckHoursKept(const char* statusId, const std::vector<Instants>& ranges,
                            const char* advice = kAskWholeUtcDays);
bool IsDetailGone(const utils::Error& err);
std::string DetailGoneMessage(const utils::Error& err);

// A condition on column for the ranges, "(col >= ? and col < ?) or ...", in
// parentheses, with its arguments appended to *args as date-time texts (or
// dates with asDates).
std::string RangesCondition(const std::string& column, const std::vector<Instants>& ranges,
                            bool asDates, db::Args* args);

// The tables a plan reads and the rows of one subject in both: subject is a
// condition on their common columns with its arguments in subjectArgs
// ("user_id = ?", "project_id in (?,?)"), or empty for all rows.
struct PieceTables {
  std::string hourly;
  std::string rollup;
  std::string subject;
  db::Args subjectArgs;
};

// "(select <hourColumns> from hourly where ... union all select
// <rollupColumns> from rollup where ...) t": the plan's hours from the hourly
// table and its days and months from the rollup table, as one derived table
// whose rows an outer statement aggregates. The two column lists name the
// same values in the same order (the figures, dt, the subject's columns, as
// each table holds them); arguments are appended to *args.
std::string PiecesSql(const PieceTables& tables, const ReadPlan& plan,
                      const std::string& hourColumns, const std::string& rollupColumns,
                      db::Args* args);

}  // namespace orvane::models
