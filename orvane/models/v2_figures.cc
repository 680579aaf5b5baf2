#include "orvane/models/v2_figures.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orvane/common/common.h"
#include "orvane/models/rollup_read.h"
#include "utils/calendar.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/stored_codes.h"
#include "utils/util.h"

namespace orvane::models {
namespace {

using R = FigureRule;

constexpr const char* kTransferNames[] = {
    "traffic_up",       "traffic_down",     "period_up",      "period_down",
    "max_bitrate_up",   "max_bitrate_down", "min_bitrate_up", "min_bitrate_down",
    "file_cnt_up_s1",   "file_cnt_up_s2",   "file_cnt_up_s3", "file_cnt_up_s4",
    "file_cnt_up_s5",   "file_cnt_up_s6",   "file_cnt_up_s7", "file_cnt_up_s8",
    "file_cnt_up_s9",   "file_cnt_up",      "file_cnt_down",  "package_cnt_up",
    "package_cnt_down", "task_cnt_up",      "task_cnt_down",  "size"};
constexpr FigureRule kTransferRules[] = {
    R::kSum, R::kSum, R::kSum, R::kSum, R::kMax, R::kMax, R::kMinNonZero, R::kMinNonZero,
    R::kSum, R::kSum, R::kSum, R::kSum, R::kSum, R::kSum, R::kSum,        R::kSum,
    R::kSum, R::kSum, R::kSum, R::kSum, R::kSum, R::kSum, R::kSum,        R::kSum};
static_assert(std::size(kTransferNames) == std::size(kTransferRules));

constexpr const char* kOverviewNames[] = {"cnt_n", "cnt_a", "size", "traffic_up", "traffic_down"};
constexpr FigureRule kOverviewRules[] = {R::kSum, R::kSum, R::kSum, R::kSum, R::kSum};

const FigureSet kTransfer{kTransferNames, kTransferRules};
const FigureSet kOverview{kOverviewNames, kOverviewRules};

// The aggregate select list of a set, in its order; minima skip the hours
// without a transfer in that direction (stored 0).
constexpr const char* kTransferSql =
    "sum(traffic_up), sum(traffic_down), sum(period_up), sum(period_down), max(max_bitrate_up), "
    "max(max_bitrate_down), min(nullif(min_bitrate_up,0)), min(nullif(min_bitrate_down,0)), "
    "sum(file_cnt_up_s1), sum(file_cnt_up_s2), sum(file_cnt_up_s3), sum(file_cnt_up_s4), "
    "sum(file_cnt_up_s5), sum(file_cnt_up_s6), sum(file_cnt_up_s7), sum(file_cnt_up_s8), "
    "sum(file_cnt_up_s9), sum(file_cnt_up), sum(file_cnt_down), sum(package_cnt_up), "
    "sum(package_cnt_down), sum(task_cnt_up), sum(task_cnt_down), sum(size)";
constexpr const char* kOverviewSql =
    "sum(cnt_n), sum(cnt_a), sum(size), sum(traffic_up), sum(traffic_down)";

// Where a subject's rows are and how the range selects them. The transfer
// tables store the hour's start; cr_overview the hour's end, so the hour
// [h, h+1) is its row with dt = h+1.
struct Source {
  const char* table;
  const char* column;  // the subject column; null: all rows (overview of all companies)
  const char* figures;
  const char* window;  // the range condition, bound to begin and end texts
  bool dt_is_end;
  const char* rollup = nullptr;     // the subject's day and month rows
  const char* status_id = nullptr;  // the driver whose span covers them
};

constexpr const char* kStartWindow = "dt >= ? and dt < ?";
constexpr const char* kEndWindow = "dt > ? and dt <= ?";

Source sourceOf(const V2Target& t) {
  Source s{};
  switch (t.subject) {
    case V2Subject::kRoot:
      s = {"cr_data_by_root_user_hour", "user_id", kTransferSql, kStartWindow, false};
      s.rollup = "cr_rollup_root_user";
      break;
    case V2Subject::kUser:
      s = {"cr_data_by_project_user_hour", "user_id", kTransferSql, kStartWindow, false};
      s.rollup = "cr_rollup_user";
      break;
    case V2Subject::kProject:
      s = {"cr_data_by_project_user_hour", "project_id", kTransferSql, kStartWindow, false};
      s.rollup = "cr_rollup_project";
      break;
    case V2Subject::kCompany:
    case V2Subject::kOverview: {
      // The overview without a company is all companies together.
      const bool all = t.subject == V2Subject::kOverview && t.id.empty();
      s = {"cr_overview", all ? nullptr : "company_id", kOverviewSql, kEndWindow, true};
      s.rollup = all ? "cr_rollup_overview" : "cr_rollup_company";
      break;
    }
  }
  s.status_id = s.dt_is_end ? utils::kOverviewProgressId : utils::kHourProgressId;
  return s;
}

std::string utcText(int64_t unix_seconds) { return utils::TimeStamp2StrL(unix_seconds); }

db::Args windowArgs(const V2Target& t, const Source& s, int64_t begin, int64_t end) {
  db::Args args;
  if (s.column) args.emplace_back(t.id);
  args.emplace_back(utcText(begin));
  args.emplace_back(utcText(end));
  return args;
}

std::string where(const Source& s) {
  std::string w = " where ";
  if (s.column) w.append(s.column).append(" = ? and ");
  return w + s.window;
}

// Cells [from, from + n) of a row as figures (NULL, i.e. empty text, is 0).
Figures cells(const db::Row& row, size_t from, size_t n) {
  Figures f(n, 0);
  for (size_t i = 0; i < n && from + i < row.size(); ++i) f[i] = utils::Atoi64(row[from + i]);
  return f;
}

constexpr int64_t kUnixOfYearOne = 62135596800;  // seconds from 0001-01-01 to 1970-01-01

// The plan for the hours [begin, end) (Unix seconds) when the driver's span
// lets rollups answer part of them; nullopt: the hourly rows answer alone.
// The overview's rollups take the day of the stored dt (the hour's end), so
// its window is planned on the stored dt: (begin, end] as [begin+1h, end+1h).
std::optional<ReadPlan> rollupPlan(const Source& s, int64_t begin, int64_t end, bool wholeMonths) {
  const int64_t shift = kUnixOfYearOne + (s.dt_is_end ? 3600 : 0);
  auto span = ReadSpan(s.status_id);
  if (!span) return std::nullopt;
  ReadPlan plan = PlanRead({begin + shift, end + shift}, *span, wholeMonths);
  if (!plan.UsesRollups()) return std::nullopt;
  return plan;
}

// The set's figure columns as the hourly and rollup tables both name them.
std::string columnsOf(const FigureSet& set) {
  std::string c;
  for (const char* name : set.names) c.append(c.empty() ? "" : ", ").append(name);
  return c;
}

PieceTables piecesOf(const V2Target& t, const Source& s) {
  PieceTables p{s.table, s.rollup, "", {}};
  if (s.column) {
    p.subject = std::string(s.column) + " = ?";
    p.subjectArgs.emplace_back(t.id);
  }
  return p;
}

// The statement (and its arguments) of UTC days or months (format) from the
// plan's pieces, each piece labelled with the unit of its hours. The
// overview's rollup periods are those of the stored dt, the hour's end: a
// period [P, Q) holds the hours that start in [P-1h, Q-1h), so the hour
// stored at each period start P is moved from P's unit to the one before
// (its figures are all sums: added there, subtracted here). Those hours are
// read by their dt, one per period and subject.
std::pair<std::string, db::Args> utcUnitsSql(const V2Target& t, const Source& s,
                                             const ReadPlan& plan, const char* format) {
  const std::string figures = columnsOf(FiguresOf(t.subject));
  const std::string label = std::string("date_format(dt, '") + format + "') as local_unit, ";
  db::Args args;
  if (!s.dt_is_end) {
    const std::string columns = label + figures;
    return {std::string("select local_unit, ") + s.figures + " from " +
                PiecesSql(piecesOf(t, s), plan, columns, columns, &args) + " group by local_unit",
            std::move(args)};
  }
  const std::string hourLabel =
      std::string("date_format(dt - interval 1 hour, '") + format + "') as local_unit, ";
  std::string sql = "select local_unit, " + std::string(s.figures) + " from (select * from " +
                    PiecesSql(piecesOf(t, s), plan, hourLabel + figures, label + figures, &args);
  std::vector<int64_t> starts;
  for (const Instants& d : plan.days) {
    for (int64_t p = d.first; p < d.second; p += utils::kSecondsPerDay) starts.push_back(p);
  }
  if (plan.months) {
    for (int64_t p = plan.months->first; p < plan.months->second; p = utils::NextMonthStart(p)) {
      starts.push_back(p);
    }
  }
  std::string negated, in;
  for (const char* name : FiguresOf(t.subject).names) {
    negated.append(negated.empty() ? "-" : ", -").append(name);
  }
  for (size_t i = 0; i < starts.size(); ++i) in += i ? ",?" : "?";
  const std::string only = s.column ? std::string(s.column) + " = ? and " : "";
  for (const std::string& lead : {hourLabel + figures, label + negated}) {
    sql +=
        " union all select " + lead + " from " + s.table + " where " + only + "dt in (" + in + ")";
    if (s.column) args.emplace_back(t.id);
    for (int64_t p : starts) args.emplace_back(utils::FormatDateTime(p));
  }
  return {sql + ") u group by local_unit", std::move(args)};
}

// The window [begin, end) in the instants of the driver's span and plans (the
// overview's on its stored dt, the hour's end).
Instants spanWindow(const Source& s, int64_t begin, int64_t end) {
  const int64_t shift = kUnixOfYearOne + (s.dt_is_end ? 3600 : 0);
  return {begin + shift, end + shift};
}

// The refusal when hourly rows of ranges (spanWindow's instants) were dropped
// by retention; what the rollups answer (whole UTC days) is still answered.
utils::Error hoursKept(const Source& s, const std::vector<Instants>& ranges) {
  return CheckHoursKept(s.dt_is_end ? utils::kOverviewProgressId : utils::kHourProgressId, ranges,
                        "ask for whole UTC days (tz=UTC)");
}

}  // namespace

const FigureSet& TransferFigures() { return kTransfer; }
const FigureSet& OverviewFigures() { return kOverview; }

const FigureSet& FiguresOf(V2Subject s) {
  return s == V2Subject::kCompany || s == V2Subject::kOverview ? kOverview : kTransfer;
}

int FigureIndex(const FigureSet& set, std::string_view name) {
  for (size_t i = 0; i < set.names.size(); ++i) {
    if (name == set.names[i]) return static_cast<int>(i);
  }
  return -1;
}

void CombineFigures(const FigureSet& set, const Figures& part, Figures* into) {
  if (into->empty()) into->assign(set.names.size(), 0);
  for (size_t i = 0; i < set.rules.size() && i < part.size(); ++i) {
    int64_t& v = (*into)[i];
    const int64_t p = part[i];
    switch (set.rules[i]) {
      case FigureRule::kSum:
        v += p;
        break;
      case FigureRule::kMax:
        v = std::max(v, p);
        break;
      case FigureRule::kMinNonZero:
        if (p != 0 && (v == 0 || p < v)) v = p;
        break;
    }
  }
}

utils::Error ReadHours(const V2Target& t, int64_t begin, int64_t end,
                       std::vector<HourFigures>* out) {
  out->clear();
  const Source s = sourceOf(t);
  if (utils::Error gone = hoursKept(s, {spanWindow(s, begin, end)}); !gone.ok()) return gone;
  const size_t n = FiguresOf(t.subject).names.size();
  const std::string sql = std::string("select dt, ") + s.figures + " from " + s.table + where(s) +
                          " group by dt order by dt";
  db::Rows rows;
  if (utils::Error err =
          db::DoQuery(*common::DBmysqlReport, sql, windowArgs(t, s, begin, end), &rows);
      !err.ok()) {
    return err;
  }
  out->reserve(rows.size());
  for (const db::Row& row : rows) {
    const auto at = utils::ParseDateTime(row[0]);
    if (!at) continue;
    const int64_t hour = *at - kUnixOfYearOne - (s.dt_is_end ? 3600 : 0);
    out->push_back(HourFigures{hour, cells(row, 1, n)});
  }
  return {};
}

utils::Error ReadLocalUnits(const V2Target& t, int64_t begin, int64_t end,
                            const std::vector<ZoneOffset>& offsets, LocalUnit unit,
                            std::vector<KeyedFigures>* out) {
  out->clear();
  const Source s = sourceOf(t);
  const size_t n = FiguresOf(t.subject).names.size();
  const char* format = unit == LocalUnit::kDay ? "%Y-%m-%d" : "%Y-%m";
  // In UTC a local day or month is made of whole UTC days: those inside the
  // span come from the rollups.
  const bool utc = std::all_of(offsets.begin(), offsets.end(),
                               [](const ZoneOffset& o) { return o.seconds == 0; });
  if (utc) {
    if (auto plan = rollupPlan(s, begin, end, unit == LocalUnit::kMonth)) {
      // The overview's series also read the hour stored at each period's
      // start (utcUnitsSql): any gone hour of the window refuses it.
      if (utils::Error gone = hoursKept(
              s, s.dt_is_end ? std::vector<Instants>{spanWindow(s, begin, end)} : plan->hours);
          !gone.ok()) {
        return gone;
      }
      const auto sql = utcUnitsSql(t, s, *plan, format);
      db::Rows rows;
      if (utils::Error err = db::DoQuery(*common::DBmysqlReport, sql.first, sql.second, &rows);
          !err.ok()) {
        return err;
      }
      out->reserve(rows.size());
      for (const db::Row& row : rows) out->push_back(KeyedFigures{row[0], cells(row, 1, n)});
      return {};
    }
  }
  if (utils::Error gone = hoursKept(s, {spanWindow(s, begin, end)}); !gone.ok()) return gone;
  // The hour's start, and its local time under the offset in force then.
  const std::string start = s.dt_is_end ? "(dt - interval 1 hour)" : "dt";
  db::Args args;
  std::string offset = "?";
  if (offsets.size() > 1) {
    offset = "case";
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      offset += " when " + start + " < ? then ?";
      args.emplace_back(utcText(offsets[i].until));
      args.emplace_back(offsets[i].seconds);
    }
    offset += " else ? end";
  }
  args.emplace_back(offsets.empty() ? int64_t{0} : offsets.back().seconds);
  const std::string sql = std::string("select date_format(") + start + " + interval " + offset +
                          " second, '" + format + "') as local_unit, " + s.figures + " from " +
                          s.table + where(s) + " group by local_unit";
  for (db::Arg& a : windowArgs(t, s, begin, end)) args.push_back(std::move(a));
  db::Rows rows;
  if (utils::Error err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows); !err.ok())
    return err;
  out->reserve(rows.size());
  for (const db::Row& row : rows) out->push_back(KeyedFigures{row[0], cells(row, 1, n)});
  return {};
}

utils::Error ReadSum(const V2Target& t, int64_t begin, int64_t end, Figures* out) {
  const Source s = sourceOf(t);
  const size_t n = FiguresOf(t.subject).names.size();
  out->assign(n, 0);
  db::Rows rows;
  utils::Error err;
  if (auto plan = rollupPlan(s, begin, end, true)) {
    if (utils::Error gone = hoursKept(s, plan->hours); !gone.ok()) return gone;
    db::Args args;
    const std::string columns = columnsOf(FiguresOf(t.subject));
    const std::string sql = std::string("select ") + s.figures + " from " +
                            PiecesSql(piecesOf(t, s), *plan, columns, columns, &args);
    err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows);
  } else {
    if (utils::Error gone = hoursKept(s, {spanWindow(s, begin, end)}); !gone.ok()) return gone;
    const std::string sql = std::string("select ") + s.figures + " from " + s.table + where(s);
    err = db::DoQuery(*common::DBmysqlReport, sql, windowArgs(t, s, begin, end), &rows);
  }
  if (!err.ok()) return err;
  if (!rows.empty()) *out = cells(rows[0], 0, n);
  return {};
}

utils::Error ReadBreakdown(const std::string& company_id, bool by_user, int64_t begin, int64_t end,
                           std::vector<KeyedFigures>* out) {
  out->clear();
  // Conservative: any gone hour in the range refuses (users are read from
  // the hourly rows).
  if (utils::Error gone =
          CheckHoursKept(utils::kHourProgressId, {{begin + kUnixOfYearOne, end + kUnixOfYearOne}},
                         "ask for a shorter range");
      !gone.ok()) {
    return gone;
  }
  db::Rows projects;
  if (utils::Error err =
          db::DoQuery(*common::DBmysqlLog, "select id from project where company_id = ?",
                      {company_id}, &projects);
      !err.ok()) {
    return err;
  }
  // The projects in chunks, each one statement with its ids bound; a user
  // met in several chunks is combined by the figures' rules. Per project,
  // whole UTC days and months inside the span come from the project
  // rollups; users (of these projects only) always from the hourly rows.
  constexpr size_t kChunk = 500;
  const char* key = by_user ? "user_id" : "project_id";
  std::optional<ReadPlan> plan;
  if (!by_user && !projects.empty()) {
    plan = rollupPlan(sourceOf({V2Subject::kProject, ""}), begin, end, true);
  }
  std::unordered_map<std::string, size_t> at;
  for (size_t first = 0; first < projects.size(); first += kChunk) {
    const size_t last = std::min(projects.size(), first + kChunk);
    std::string ids;
    db::Args idArgs;
    for (size_t i = first; i < last; ++i) {
      ids += i == first ? "?" : ",?";
      idArgs.emplace_back(projects[i][0]);
    }
    std::string sql = std::string("select ") + key + ", " + kTransferSql + " from ";
    db::Args args;
    if (plan) {
      PieceTables tables{"cr_data_by_project_user_hour", "cr_rollup_project",
                         "project_id in (" + ids + ")", std::move(idArgs)};
      const std::string columns = "project_id, " + columnsOf(kTransfer);
      sql += PiecesSql(tables, *plan, columns, columns, &args);
    } else {
      sql += "cr_data_by_project_user_hour where project_id in (" + ids + ") and " + kStartWindow;
      args = std::move(idArgs);
      args.emplace_back(utcText(begin));
      args.emplace_back(utcText(end));
    }
    sql += std::string(" group by ") + key;
    db::Rows rows;
    if (utils::Error err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows); !err.ok()) {
      out->clear();
      return err;
    }
    for (const db::Row& row : rows) {
      Figures f = cells(row, 1, kTransfer.names.size());
      auto [it, fresh] = at.try_emplace(row[0], out->size());
      if (fresh) {
        out->push_back(KeyedFigures{row[0], std::move(f)});
      } else {
        CombineFigures(kTransfer, f, &(*out)[it->second].figures);
      }
    }
  }
  return {};
}

}  // namespace orvane::models
