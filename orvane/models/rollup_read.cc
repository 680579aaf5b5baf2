/*
 * Splits a time window into hourly rows and day and month rollups that together answer it, and
 * builds the SQL reading those pieces as one derived table. ReadSpan gives the stretch the rollups
 * cover, PlanRead cuts the window by it, and PiecesSql turns the plan into a union plus its
 * arguments. CheckHoursKept, run before the query, refuses ranges whose hourly rows were dropped.
 * Ranges are half-open, so neighbouring pieces share no row.
 */
#include "orvane/models/rollup_read.h"

#include <algorithm>
#include <string_view>

#include "orvane/common/common.h"
#include "utils/calendar.h"
#include "utils/dt.h"

namespace orvane::models {

namespace {

int64_t dayCeil(int64_t t) {
  int64_t d = utils::DayStart(t);
  return d == t ? t : d + utils::kSecondsPerDay;
}

int64_t monthCeil(int64_t t) {
  int64_t m = utils::MonthStart(t);
  return m == t ? t : utils::NextMonthStart(t);
}

}  // namespace

// The pieces make up exactly the window without overlap, so a sum counts no hour twice. With
// wholeMonths and a span covering it all, 10 January to 20 March becomes days up to 1 February,
// the month of February, and days from 1 March.
ReadPlan PlanRead(Instants window, Instants span, bool wholeMonths) {
  ReadPlan plan;
  const auto [from, to] = window;
  const int64_t x = dayCeil(std::max(from, span.first));
  const int64_t y = utils::DayStart(std::min(to, span.second));
  // No whole day lies in both window and span, so the hourly table answers everything.
  if (x >= y) {
    plan.hours.push_back(window);
    return plan;
  }
  if (from < x) plan.hours.push_back({from, x});
  if (y < to) plan.hours.push_back({y, to});
  const int64_t mx = monthCeil(x), my = utils::MonthStart(y);
  // From 10 January to 20 February both month bounds are 1 February: no whole month fits, and days
  // serve alone.
  if (!wholeMonths || mx >= my) {
    plan.days.push_back({x, y});
    return plan;
  }
  plan.months = Instants{mx, my};
  if (x < mx) plan.days.push_back({x, mx});
  if (my < y) plan.days.push_back({my, y});
  return plan;
}

std::optional<Instants> ReadSpan(const char* statusId) {
  db::Rows rows;
  // Silent: a database without the rollup tables answers from the hours.
  if (!db::Query(*common::DBmysqlReport,
                 "select span_start, span_end from cr_rollup_span where status_id = ?",
                 {std::string(statusId)}, &rows)
           .ok() ||
      rows.empty() || rows[0].size() != 2) {
    return std::nullopt;
  }
  auto s = utils::ParseDateTime(rows[0][0]), e = utils::ParseDateTime(rows[0][1]);
  if (!s || !e || *s >= *e) return std::nullopt;
  return Instants{*s, *e};
}

namespace {
// CheckHoursKept puts this prefix on its refusal; IsDetailGone knows the error by it and
// DetailGoneMessage cuts it off.
constexpr std::string_view kGoneMark = "hourly rows gone: ";
}  // namespace

std::optional<Instants> ReadGone(const char* statusId) {
  db::Rows rows;
  // Silent: a database without the table has dropped nothing.
  if (!db::Query(*common::DBmysqlReport,
                 "select gone_from, detail_start from cr_hourly_detail where status_id = ?",
                 {std::string(statusId)}, &rows)
           .ok() ||
      rows.empty() || rows[0].size() != 2) {
    return std::nullopt;
  }
  auto g = utils::ParseDateTime(rows[0][0]), s = utils::ParseDateTime(rows[0][1]);
  if (!g || !s || *g >= *s) return std::nullopt;
  return Instants{*g, *s};
}

utils::Error CheckHoursKept(const char* statusId, const std::vector<Instants>& ranges,
                            const char* advice) {
  if (ranges.empty()) return {};
  const auto gone = ReadGone(statusId);
  if (!gone) return {};
  for (const auto& [a, b] : ranges) {
    // Half-open overlap: a range starting exactly at detail_start passes.
    if (a < gone->second && gone->first < b) {
      // The overview's rows carry the hour's end: its first whole date kept
      // is the one of detail_start all the same (month starts).
      const std::string from = utils::FormatDate(dayCeil(gone->second));
      return utils::Error(std::string(kGoneMark) + "hourly figures before " +
                          utils::FormatDateTime(gone->second) + " UTC are no longer kept; " +
                          advice + ", or for dates from " + from + " on");
    }
  }
  return {};
}

bool IsDetailGone(const utils::Error& err) {
  return !err.ok() && err.Text().compare(0, kGoneMark.size(), kGoneMark) == 0;
}

std::string DetailGoneMessage(const utils::Error& err) {
  return IsDetailGone(err) ? err.Text().substr(kGoneMark.size()) : std::string();
}

// Needs at least one range, as none would give "()", which is not valid SQL. Two ranges append
// four arguments, in placeholder order.
std::string RangesCondition(const std::string& column, const std::vector<Instants>& ranges,
                            bool asDates, db::Args* args) {
  std::string sql = "(";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) sql += " or ";
    sql += "(" + column + " >= ? and " + column + " < ?)";
    for (int64_t t : {ranges[i].first, ranges[i].second})
      args->push_back(asDates ? utils::FormatDate(t) : utils::FormatDateTime(t));
  }
  return sql + ")";
}

// The plan must hold days or months, because the rollup select is written regardless; rollupPlan
// checks UsesRollups first.
std::string PiecesSql(const PieceTables& tables, const ReadPlan& plan,
                      const std::string& hourColumns, const std::string& rollupColumns,
                      db::Args* args) {
  const std::string only = tables.subject.empty() ? "" : tables.subject + " and ";
  auto subjectArgs = [&] {
    for (const db::Arg& a : tables.subjectArgs) args->push_back(a);
  };
  std::string sql = "(";
  if (!plan.hours.empty()) {
    // Subject arguments go in before RangesCondition appends its own, matching the order of the
    // placeholders in each select.
    subjectArgs();
    sql += "select " + hourColumns + " from " + tables.hourly + " where " + only +
           RangesCondition("dt", plan.hours, false, args) + " union all ";
  }
  subjectArgs();
  sql += "select " + rollupColumns + " from " + tables.rollup + " where " + only + "(";
  if (!plan.days.empty()) {
    sql += "(grain = 'D' and " + RangesCondition("dt", plan.days, true, args) + ")";
  }
  if (plan.months) {
    if (!plan.days.empty()) sql += " or ";
    sql += "(grain = 'M' and " + RangesCondition("dt", {*plan.months}, true, args) + ")";
  }
  return sql + ")) t";
}

}  // namespace orvane::models
