// Overview and company queries on cr_overview. Its dt is the end of the hour,
// so a date's rows are those with dt from its midnight (the hour ending then
// counts for it) up to, not including, the next midnight. Once the job keeps
// rollups, the all-companies series and every sum read the whole days and
// months inside its covered span from them (rollup_read.h), so the overview
// of all companies no longer reads a row per company and hour.
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/models/cache_io.h"
#include "orvane/models/orvane_md.h"
#include "orvane/models/rollup_read.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/stored_codes.h"
#include "utils/util.h"

namespace orvane::models {
namespace {

constexpr const char* kDailyOneSql =
    "select  cnt_n, cnt_a, size, traffic_up, traffic_down, date_format(dt,'%Y-%m-%d'), company_id "
    "from cr_overview where dt >= ? and dt < ? and company_id = ?";
constexpr const char* kDailyAllSql =
    "select  sum(cnt_n) as n, sum(cnt_a) as a, sum(size) as s, sum(traffic_up) as up, "
    "sum(traffic_down) as down, date_format(dt,'%Y-%m-%d') as dt_date from cr_overview "
    "where dt >= ? and dt < ? group by dt_date";
constexpr const char* kSumOneSql =
    "select  sum(cnt_n), sum(size), sum(traffic_up), sum(traffic_down) from cr_overview "
    "where dt >= ? and dt < ? and company_id = ?";
constexpr const char* kSumAllSql =
    "select  sum(cnt_n), sum(size), sum(traffic_up), sum(traffic_down) from cr_overview "
    "where dt >= ? and dt < ?";
constexpr const char* kCompanyDailySql =
    "select  sum(cnt_n), sum(cnt_a), sum(size), sum(traffic_up), sum(traffic_down), "
    "date_format(dt,'%Y-%m-%d') as dt_date from cr_overview "
    "where dt >= ? and dt < ? and company_id = ? group by dt_date";

// The figures of the sums, as cr_overview and its rollups name them.
constexpr const char* kSumColumns = "cnt_n, size, traffic_up, traffic_down";
constexpr const char* kDailyColumns =
    "cnt_n, cnt_a, size, traffic_up, traffic_down, date_format(dt,'%Y-%m-%d') as dt_date";

// The stored dt of the dates [start, end); empty for a range with no dates.
std::vector<Instants> dateWindow(const std::string& start, const std::string& end) {
  auto a = utils::ParseDate(start), b = utils::ParseDate(end);
  if (!a || !b || *a >= *b) return {};
  return {{*a, *b}};
}

// The refusal when the hours that plan (or, without one, the whole range)
// reads from cr_overview were dropped.
utils::Error hoursKept(const std::optional<ReadPlan>& plan, const std::string& start,
                       const std::string& end) {
  return CheckHoursKept(utils::kOverviewProgressId, plan ? plan->hours : dateWindow(start, end));
}

// The plan for the dates [start, end) when the overview's span lets rollups
// answer part of them.
std::optional<ReadPlan> rollupPlan(const std::string& start, const std::string& end,
                                   bool wholeMonths) {
  auto a = utils::ParseDate(start), b = utils::ParseDate(end);
  if (!a || !b || *a >= *b) return std::nullopt;
  auto span = ReadSpan(utils::kOverviewProgressId);
  if (!span) return std::nullopt;
  ReadPlan plan = PlanRead({*a, *b}, *span, wholeMonths);
  if (!plan.UsesRollups()) return std::nullopt;
  return plan;
}

// "(select columns from cr_overview ... union all select columns from the
// rollups ...) t" for one company (company non-empty) or all of them.
std::string pieces(const std::string& company, bool all, const ReadPlan& plan,
                   const std::string& columns, db::Args* args) {
  PieceTables tables{"cr_overview", all ? "cr_rollup_overview" : "cr_rollup_company", "", {}};
  if (!all) {
    tables.subject = "company_id = ?";
    tables.subjectArgs.emplace_back(company);
  }
  return PiecesSql(tables, plan, columns, columns, args);
}

// The per-date sums of one company or all of them, from the plan's pieces.
std::string dailySumsSql(const std::string& company, bool all, const ReadPlan& plan,
                         db::Args* args) {
  return "select  sum(cnt_n) as n, sum(cnt_a) as a, sum(size) as s, sum(traffic_up) as up, "
         "sum(traffic_down) as down, dt_date from " +
         pieces(company, all, plan, kDailyColumns, args) + " group by dt_date";
}

// The diagnostic lines of one request, written together (overview_stdout).
class Diagnostics {
 public:
  void Line(const char* prefix, const std::string& company_id) {
    if (!common::OverviewStdout) return;
    text_ += prefix;
    text_ += company_id;
    text_ += '\n';
  }
  ~Diagnostics() {
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string text_;
};

// Cells 0..4 (cnt_n, cnt_a, size, traffic_up, traffic_down) added to *o.
void addDaily(const db::Row& row, common::OverView* o) {
  o->CntN += utils::Atoi(row[0]);
  o->CntA += utils::Atoi(row[1]);
  o->Size += utils::Atoi64(row[2]);
  o->TrafficUp += utils::Atoi64(row[3]);
  o->TrafficDown += utils::Atoi64(row[4]);
}

// Cells 0..3 of a sum row (cnt_n, size, traffic_up, traffic_down).
common::OverView sumRecord(const db::Row& row, const std::string& company_id) {
  common::OverView o;
  o.CntN = utils::Atoi(row[0]);
  o.Size = utils::Atoi64(row[1]);
  o.TrafficUp = utils::Atoi64(row[2]);
  o.TrafficDown = utils::Atoi64(row[3]);
  o.CompanyId = company_id;
  return o;
}

// *got tells whether MySQL returned a row (an aggregate always does).
utils::Error querySum(const CompanyRange& r, bool one, common::OverView* out, bool* got) {
  *out = {};
  *got = false;
  const std::string end = utils::AddOneDay(r.DtEnd);
  db::Rows rows;
  utils::Error err;
  auto plan = rollupPlan(r.DtStart, end, true);
  if (auto gone = hoursKept(plan, r.DtStart, end); !gone.ok()) return gone;
  if (plan) {
    db::Args args;
    std::string sql = "select  sum(cnt_n), sum(size), sum(traffic_up), sum(traffic_down) from " +
                      pieces(r.CompanyId, !one, *plan, kSumColumns, &args);
    err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows);
  } else {
    err =
        one ? db::DoQuery(*common::DBmysqlReport, kSumOneSql, {r.DtStart, end, r.CompanyId}, &rows)
            : db::DoQuery(*common::DBmysqlReport, kSumAllSql, {r.DtStart, end}, &rows);
  }
  if (!err.ok() || rows.empty() || rows[0].size() < 4) return err;
  *out = sumRecord(rows[0], r.CompanyId);
  *got = true;
  return {};
}

}  // namespace

utils::Error GetOverViewDaily(const CompanyRange& r, OverViewList* out) {
  out->clear();
  const std::string end = utils::AddOneDay(r.DtEnd);
  db::Rows rows;
  utils::Error err;
  // One company's rows are read as they are, unless some of them are gone:
  // then its whole days come from its rollups too.
  const bool all = r.CompanyId.empty();
  auto plan = all || !hoursKept(std::nullopt, r.DtStart, end).ok()
                  ? rollupPlan(r.DtStart, end, false)
                  : std::nullopt;
  if (auto gone = hoursKept(plan, r.DtStart, end); !gone.ok()) return gone;
  if (plan) {
    db::Args args;
    err = db::DoQuery(*common::DBmysqlReport, dailySumsSql(r.CompanyId, all, *plan, &args), args,
                      &rows);
  } else {
    err = r.CompanyId.empty()
              ? db::DoQuery(*common::DBmysqlReport, kDailyAllSql, {r.DtStart, end}, &rows)
              : db::DoQuery(*common::DBmysqlReport, kDailyOneSql, {r.DtStart, end, r.CompanyId},
                            &rows);
  }
  if (!err.ok() || rows.empty()) return err;

  Diagnostics diagnostics;
  std::map<std::string, common::OverView> by_date;
  for (const auto& row : rows) {
    if (row.size() < 6) continue;
    auto [it, fresh] = by_date.try_emplace(row[5]);
    if (fresh) it->second.Dt = row[5];
    addDaily(row, &it->second);
    it->second.CompanyId = r.CompanyId;
    diagnostics.Line("req.companyid = ", r.CompanyId);
  }
  out->reserve(by_date.size());
  for (auto& [date, ov] : by_date) {
    diagnostics.Line("ov.companyid = ", ov.CompanyId);
    out->push_back(std::move(ov));
  }
  return {};
}

utils::Error GetOverViewSum(const CompanyRange& r, common::OverView* sum) {
  bool got = false;
  return querySum(r, !r.CompanyId.empty(), sum, &got);
}

std::string CompanyDailyKey(const CompanyRange& r) {
  return "qx_od__" + r.DtStart + "_" + r.DtEnd + "_" + r.CompanyId;
}

std::string CompanySumKey(const CompanyRange& r) {
  return "qx_os__" + r.DtStart + "_" + r.DtEnd + "_" + r.CompanyId;
}

utils::Error GetCompanyDaily(const CompanyRange& r, OverViewList* out) {
  out->clear();
  const std::string key = CompanyDailyKey(r);
  common::LogCacheKey(key);
  common::OverViewS cached;
  if (ReadCached(key, &cached)) {
    *out = std::move(cached.OverViewList);
    return {};
  }

  db::Rows rows;
  const std::string end = utils::AddOneDay(r.DtEnd);
  utils::Error err;
  auto plan = rollupPlan(r.DtStart, end, false);
  if (auto gone = hoursKept(plan, r.DtStart, end); !gone.ok()) return gone;
  if (plan) {
    db::Args args;
    err = db::DoQuery(*common::DBmysqlReport, dailySumsSql(r.CompanyId, false, *plan, &args), args,
                      &rows);
  } else {
    err =
        db::DoQuery(*common::DBmysqlReport, kCompanyDailySql, {r.DtStart, end, r.CompanyId}, &rows);
  }
  if (!err.ok() || rows.empty()) return err;
  common::OverViewS value;
  value.OverViewList.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < 6) continue;
    common::OverView o;
    addDaily(row, &o);
    o.Dt = row[5];
    o.CompanyId = r.CompanyId;
    value.OverViewList.push_back(std::move(o));
  }
  WriteCached(key, value, common::kCacheLifetime);
  *out = std::move(value.OverViewList);
  return {};
}

utils::Error GetCompanySum(const CompanyRange& r, common::OverView* sum) {
  *sum = {};
  const std::string key = CompanySumKey(r);
  common::LogCacheKey(key);
  if (ReadCached(key, sum)) return {};
  bool got = false;
  auto err = querySum(r, true, sum, &got);
  if (!err.ok() || !got) return err;
  WriteCached(key, *sum, common::kCacheLifetime);
  return {};
}

}  // namespace orvane::models
