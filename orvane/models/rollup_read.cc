#include "orvane/models/rollup_read.h"

#include <algorithm>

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

ReadPlan PlanRead(Instants window, Instants span, bool wholeMonths) {
  ReadPlan plan;
  const auto [from, to] = window;
  const int64_t x = dayCeil(std::max(from, span.first));
  const int64_t y = utils::DayStart(std::min(to, span.second));
  if (x >= y) {
    plan.hours.push_back(window);
    return plan;
  }
  if (from < x) plan.hours.push_back({from, x});
  if (y < to) plan.hours.push_back({y, to});
  const int64_t mx = monthCeil(x), my = utils::MonthStart(y);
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

}  // namespace orvane::models
