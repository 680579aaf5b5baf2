/*
 * Composes the SQL text of the rollups; nothing is run here. A Subject names the rollup table, its
 * source and its key, and a list of figures says how each column is merged; insertSelect joins the
 * two for both the hourly and the daily source. Day and month rows share one table and are told
 * apart by grain. Ranges are left as two placeholders, from inclusive and to exclusive.
 */
#include "statistics/rollup/rollup_sql.h"

#include "utils/stored_codes.h"

namespace statistics::rollup {

namespace {

// How a figure merges. aggregate() and combine() must agree for each kind, or adding hour by hour
// would give other totals than a rebuild from the same hours.
enum class Kind { kSum, kMax, kMin, kFirst, kLast };

// column is the name in the rollup table, and in the hourly table too except for kFirst and kLast,
// which are taken from dt there.
struct Figure {
  const char* column;
  Kind kind;
};

// The flag picks the list, so each listed column has to exist in every rollup table of the
// subjects that carry that flag.
const std::vector<Figure>& figuresOf(bool perUser) {
  static const std::vector<Figure> perUserFigures = {
      {"traffic_up", Kind::kSum},       {"traffic_down", Kind::kSum},
      {"period_up", Kind::kSum},        {"period_down", Kind::kSum},
      {"max_bitrate_up", Kind::kMax},   {"max_bitrate_down", Kind::kMax},
      {"min_bitrate_up", Kind::kMin},   {"min_bitrate_down", Kind::kMin},
      {"file_cnt_up_s1", Kind::kSum},   {"file_cnt_up_s2", Kind::kSum},
      {"file_cnt_up_s3", Kind::kSum},   {"file_cnt_up_s4", Kind::kSum},
      {"file_cnt_up_s5", Kind::kSum},   {"file_cnt_up_s6", Kind::kSum},
      {"file_cnt_up_s7", Kind::kSum},   {"file_cnt_up_s8", Kind::kSum},
      {"file_cnt_up_s9", Kind::kSum},   {"file_cnt_up", Kind::kSum},
      {"file_cnt_down", Kind::kSum},    {"package_cnt_up", Kind::kSum},
      {"package_cnt_down", Kind::kSum}, {"task_cnt_up", Kind::kSum},
      {"task_cnt_down", Kind::kSum},    {"size", Kind::kSum},
      {"first_dt", Kind::kFirst},       {"last_dt", Kind::kLast}};
  static const std::vector<Figure> overviewFigures = {{"cnt_n", Kind::kSum},
                                                      {"cnt_a", Kind::kSum},
                                                      {"size", Kind::kSum},
                                                      {"traffic_up", Kind::kSum},
                                                      {"traffic_down", Kind::kSum}};
  return perUser ? perUserFigures : overviewFigures;
}

// The aggregate of figure f over rows that hold it in column `from`.
std::string aggregate(const Figure& f, const std::string& from) {
  switch (f.kind) {
    case Kind::kSum:
      return "sum(" + from + ")";
    case Kind::kMax:
      return "max(" + from + ")";
    case Kind::kMin:
      // 0 stands for no value and must not win as the minimum: 0, 300 and 120 give 120. When every
      // row is 0, min() yields NULL and coalesce turns it back into 0.
      return "coalesce(min(nullif(" + from + ",0)),0)";
    case Kind::kFirst:
      return "min(" + from + ")";
    case Kind::kLast:
      return "max(" + from + ")";
  }
  return from;
}

// The hourly column that figure f sums up.
std::string hourColumn(const Figure& f) {
  return f.kind == Kind::kFirst || f.kind == Kind::kLast ? "dt" : f.column;
}

// f's stored value combined with the one an insert brings (values(...)).
std::string combine(const Figure& f) {
  const std::string c = f.column, v = std::string("values(") + f.column + ")";
  switch (f.kind) {
    // Adding the same hour twice would count it twice. KeepHour avoids this by rebuilding the
    // periods of an hour already inside the span instead of adding to them.
    case Kind::kSum:
      return c + " = " + c + " + " + v;
    case Kind::kMax:
    case Kind::kLast:
      return c + " = greatest(" + c + ", " + v + ")";
    case Kind::kFirst:
      return c + " = least(" + c + ", " + v + ")";
    // The same rule for 0 as in aggregate(): stored 0 and new 90 give 90, stored 120 and new 0
    // keep 120, and 120 with 90 gives 90.
    case Kind::kMin:
      return c + " = case when " + c + " = 0 then " + v + " when " + v + " = 0 then " + c +
             " else least(" + c + ", " + v + ") end";
  }
  return c;
}

// A dt of 2026-11-20 05:00 falls in 2026-11-20 for 'D' and in 2026-11-01 for any other grain.
std::string periodOf(char grain) {
  return grain == 'D' ? "date(dt)" : "date_format(dt,'%Y-%m-01')";
}

// "insert into R(key,grain,dt,figures) select key, 'G', period, " and the
// aggregates, each over the column column(f).
template <class Column>
std::string insertSelect(const Subject& s, char grain, Column column) {
  std::string cols, aggs;
  // Names and aggregates are gathered in one pass, so each selected value lines up with its
  // column.
  for (const Figure& f : figuresOf(s.perUser)) {
    cols += std::string(",") + f.column;
    aggs += ", " + aggregate(f, column(f));
  }
  // A subject without a key has one row per period; the key and its comma are then left out of
  // both lists.
  const std::string key = s.key.empty() ? "" : s.key + ",";
  const std::string keySel = s.key.empty() ? "" : s.key + ", ";
  return "insert into " + s.rollup + "(" + key + "grain,dt" + cols + ") select " + keySel + "'" +
         grain + "', " + periodOf(grain) + aggs;
}

// Repeats the period expression, because grouping by dt itself would give a row per hour.
std::string groupBy(const Subject& s, char grain) {
  return " group by " + (s.key.empty() ? "" : s.key + ", ") + periodOf(grain);
}

}  // namespace

// Any id other than the overview's gets the per-user subjects. The lists are static, so the
// returned reference stays valid.
const std::vector<Subject>& SubjectsOf(const std::string& statusId) {
  static const std::vector<Subject> hourly = {
      {"cr_rollup_root_user", "cr_data_by_root_user_hour", "user_id", true},
      {"cr_rollup_project", "cr_data_by_project_user_hour", "project_id", true},
      {"cr_rollup_user", "cr_data_by_project_user_hour", "user_id", true}};
  static const std::vector<Subject> overview = {
      {"cr_rollup_company", "cr_overview", "company_id", false},
      {"cr_rollup_overview", "cr_overview", "", false}};
  return statusId == utils::kOverviewProgressId ? overview : hourly;
}

// Without add the periods must have been cleared beforehand; with add, an existing row is merged
// column by column through combine().
std::string FromHours(const Subject& s, char grain, bool add) {
  std::string sql = insertSelect(s, grain, hourColumn) + " from " + s.source +
                    " where dt >= ? and dt < ?" + groupBy(s, grain);
  if (!add) return sql;
  sql += " on duplicate key update ";
  bool first = true;
  for (const Figure& f : figuresOf(s.perUser)) {
    sql += (first ? "" : ", ") + combine(f);
    first = false;
  }
  return sql;
}

// Reads figures under their own names, since day rows already hold first_dt and last_dt. The grain
// filter keeps month rows out of the sum: the month row and the day row of 2026-11-01 carry the
// same dt. The day rows must be up to date before this runs.
std::string MonthsFromDays(const Subject& s) {
  return insertSelect(s, 'M', [](const Figure& f) { return std::string(f.column); }) + " from " +
         s.rollup + " where grain = 'D' and dt >= ? and dt < ?" + groupBy(s, 'M');
}

// The grain is needed here as well, or clearing the first of a month would take the month's row
// with it.
std::string DeleteRows(const Subject& s, char grain) {
  return "delete from " + s.rollup + " where grain = '" + grain + "' and dt >= ? and dt < ?";
}

// ReadSpan takes the two columns by position, start and then end.
const char* const kReadSpan = "select span_start, span_end from cr_rollup_span where status_id = ?";
const char* const kWriteSpan =
    "insert into cr_rollup_span(status_id, span_start, span_end) values(?,?,?) "
    "on duplicate key update span_start = values(span_start), span_end = values(span_end)";

}  // namespace statistics::rollup
