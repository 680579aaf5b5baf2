// Daily, sum and total queries of root users, projects and users. The three
// subjects differ only in table, subject column, rollup table, cache keys and
// the id field that daily rows carry. Once the job keeps rollups, sums and
// totals read whole UTC months and days from them and only the hours at the
// edges from the hourly rows, and a daily series in time zone 0 reads whole
// days from them (rollup_read.h); every other daily series reads hours. An
// answer that needs hours whose rows retention dropped is refused instead.
#include <algorithm>
#include <optional>
#include <string>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "orvane/models/cache_io.h"
#include "orvane/models/morla_row.h"
#include "orvane/models/orvane_md.h"
#include "orvane/models/rollup_read.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/stored_codes.h"

namespace orvane::models {
namespace {

using KeyBuilder = std::string (*)(const std::string&, const std::string&, const std::string&,
                                   int64_t);

struct Subject {
  const char* table;
  const char* column;
  const char* rollup;
  KeyBuilder daily_key;
  KeyBuilder sum_key;
  const char* daily_prefix;  // of the same keys, for reading ahead
  const char* sum_prefix;
  const char* total_prefix;
  bool id_is_project;  // daily rows carry ProjectId instead of UserId
};

const Subject kRoot = {"cr_data_by_root_user_hour",
                       "user_id",
                       "cr_rollup_root_user",
                       common::GetKeyRootDaily,
                       common::GetKeyRootSum,
                       common::kPrefixRootDaily,
                       common::kPrefixRootSum,
                       "qx_rt__",
                       false};
const Subject kProject = {"cr_data_by_project_user_hour",
                          "project_id",
                          "cr_rollup_project",
                          common::GetKeyProjectDaily,
                          common::GetKeyProjectSum,
                          common::kPrefixProjectDaily,
                          common::kPrefixProjectSum,
                          "qx_pt__",
                          true};
const Subject kUser = {"cr_data_by_project_user_hour",
                       "user_id",
                       "cr_rollup_user",
                       common::GetKeyUserDaily,
                       common::GetKeyUserSum,
                       common::kPrefixUserDaily,
                       common::kPrefixUserSum,
                       "qx_ut__",
                       false};

// Minimum bitrates skip hours without a transfer in that direction (stored 0).
constexpr const char* kFigures =
    "sum(traffic_up), sum(traffic_down), sum(period_up), sum(period_down), max(max_bitrate_up), "
    "max(max_bitrate_down), min(nullif(min_bitrate_up,0)), min(nullif(min_bitrate_down,0)), "
    "sum(file_cnt_up_s1), sum(file_cnt_up_s2), sum(file_cnt_up_s3), sum(file_cnt_up_s4), "
    "sum(file_cnt_up_s5), sum(file_cnt_up_s6), sum(file_cnt_up_s7), sum(file_cnt_up_s8), "
    "sum(file_cnt_up_s9), sum(file_cnt_up), sum(file_cnt_down), sum(package_cnt_up), "
    "sum(package_cnt_down), sum(task_cnt_up), sum(task_cnt_down), sum(size)";

// The columns kFigures reads, as both the hourly and the rollup tables name
// them.
constexpr const char* kColumns =
    "traffic_up, traffic_down, period_up, period_down, max_bitrate_up, max_bitrate_down, "
    "min_bitrate_up, min_bitrate_down, file_cnt_up_s1, file_cnt_up_s2, file_cnt_up_s3, "
    "file_cnt_up_s4, file_cnt_up_s5, file_cnt_up_s6, file_cnt_up_s7, file_cnt_up_s8, "
    "file_cnt_up_s9, file_cnt_up, file_cnt_down, package_cnt_up, package_cnt_down, task_cnt_up, "
    "task_cnt_down, size";

// Local dates whose UTC bounds MySQL's convert_tz computes by the offset (it
// leaves instants outside its timestamp range unconverted); other ranges are
// read from the hours as before.
constexpr const char* kFirstShiftedDate = "1970-01-02";
constexpr const char* kLastShiftedDate = "2038-01-18";

// The UTC window of the local dates [start, end), as MySQL bounds it.
std::optional<Instants> localWindow(const std::string& start, const std::string& end,
                                    int64_t zone) {
  auto a = utils::ParseDate(start), b = utils::ParseDate(end);
  if (!a || !b || *a >= *b) return std::nullopt;
  if (zone != 0 && (start < kFirstShiftedDate || end > kLastShiftedDate)) return std::nullopt;
  return Instants{*a + zone * 3600, *b + zone * 3600};
}

// The UTC hours the hourly statements read for the local dates [start, end):
// those of localWindow, or, where MySQL leaves instants unconverted, a window
// that holds both readings. Empty for a range with no dates.
std::vector<Instants> hourWindow(const std::string& start, const std::string& end, int64_t zone) {
  if (auto w = localWindow(start, end, zone)) return {*w};
  auto a = utils::ParseDate(start), b = utils::ParseDate(end);
  if (!a || !b || *a >= *b) return {};
  return {{std::min(*a, *a + zone * 3600), std::max(*b, *b + zone * 3600)}};
}

// The plan for window when the driver's span lets rollups answer part of it.
std::optional<ReadPlan> rollupPlan(std::optional<Instants> window, bool wholeMonths) {
  if (!window) return std::nullopt;
  auto span = ReadSpan(utils::kHourProgressId);
  if (!span) return std::nullopt;
  ReadPlan plan = PlanRead(*window, *span, wholeMonths);
  if (!plan.UsesRollups()) return std::nullopt;
  return plan;
}

// "(select <lead>kColumns<tail> from the hourly table ... union all select
// ... from the rollups ...) t": the plan's pieces of the subject id.
std::string pieces(const Subject& s, const std::string& id, const ReadPlan& plan,
                   const std::string& hourLead, const std::string& hourTail,
                   const std::string& rollupLead, const std::string& rollupTail, db::Args* args) {
  const PieceTables tables{s.table, s.rollup, std::string(s.column) + " = ?", {id}};
  return PiecesSql(tables, plan, hourLead + kColumns + hourTail, rollupLead + kColumns + rollupTail,
                   args);
}

constexpr int64_t kFirstInstant = 0;  // 0001-01-01 00:00:00
const int64_t kLastInstant = utils::ParseDateTime("9999-12-31 23:59:59").value_or(0);

constexpr const char* kLocalWindow =
    " = ? and dt >= convert_tz(?,?,'+00:00') and dt < convert_tz(?,?,'+00:00')";

std::string dailySql(const Subject& s) {
  return std::string("select date_format(convert_tz(dt, '+00:00', ?),'%Y-%m-%d') localt_dt, ") +
         kFigures + " from " + s.table + " where " + s.column + kLocalWindow +
         " group by localt_dt";
}

std::string sumSql(const Subject& s) {
  return std::string("select 0, ") + kFigures + " from " + s.table + " where " + s.column +
         kLocalWindow;
}

std::string totalSql(const Subject& s) {
  return std::string("select 0, ") + kFigures + ", min(dt), max(dt) from " + s.table + " where " +
         s.column + " = ?";
}

void setId(const Subject& s, const std::string& id, common::MorlaData* d) {
  if (s.id_is_project) {
    d->ProjectId = id;
  } else {
    d->UserId = id;
  }
}

utils::Error daily(const Subject& s, const ReportRange& r, MorlaDataList* out,
                   std::string* encoded) {
  out->clear();
  if (encoded) encoded->clear();
  const std::string zone = common::GetZoneStr(r.TimeZone);
  const std::string end = utils::AddOneDay(r.DtEnd);
  const std::string key = s.daily_key(r.DtStart, end, r.Id, r.TimeZone);
  if (ReadCached(key, out)) return {};
  out->clear();

  db::Rows rows;
  utils::Error err;
  // In time zone 0 local dates are UTC days: whole ones come from the rollups.
  auto plan = r.TimeZone == 0 ? rollupPlan(localWindow(r.DtStart, end, 0), false) : std::nullopt;
  if (auto gone = CheckHoursKept(utils::kHourProgressId,
                                 plan ? plan->hours : hourWindow(r.DtStart, end, r.TimeZone));
      !gone.ok())
    return gone;
  if (plan) {
    db::Args args;
    const std::string date = "date_format(dt,'%Y-%m-%d') localt_dt, ";
    std::string sql = "select localt_dt, " + std::string(kFigures) + " from " +
                      pieces(s, r.Id, *plan, date, "", date, "", &args) + " group by localt_dt";
    err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows);
  } else {
    err = db::DoQuery(*common::DBmysqlReport, dailySql(s), {zone, r.Id, r.DtStart, zone, end, zone},
                      &rows);
  }
  if (!err.ok() || rows.empty()) return err;
  out->reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < kMorlaCells) continue;
    common::MorlaData d;
    d.Dt = row[0];
    setId(s, r.Id, &d);
    FillMorlaData(row, &d);
    out->push_back(std::move(d));
  }
  std::string text = cache::EncodeForCache(*out);
  WriteCachedText(key, text, common::kCacheLifetime);
  if (encoded) *encoded = std::move(text);
  return {};
}

utils::Error sum(const Subject& s, const ReportRange& r, common::MorlaData* out) {
  *out = {};
  const std::string zone = common::GetZoneStr(r.TimeZone);
  const std::string end = utils::AddOneDay(r.DtEnd);
  const std::string key = s.sum_key(r.DtStart, end, r.Id, r.TimeZone);
  if (ReadCached(key, out)) return {};
  *out = {};

  db::Rows rows;
  utils::Error err;
  auto plan = rollupPlan(localWindow(r.DtStart, end, r.TimeZone), true);
  if (auto gone = CheckHoursKept(utils::kHourProgressId,
                                 plan ? plan->hours : hourWindow(r.DtStart, end, r.TimeZone));
      !gone.ok())
    return gone;
  if (plan) {
    db::Args args;
    std::string sql = "select 0, " + std::string(kFigures) + " from " +
                      pieces(s, r.Id, *plan, "", "", "", "", &args);
    err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows);
  } else {
    err = db::DoQuery(*common::DBmysqlReport, sumSql(s), {r.Id, r.DtStart, zone, end, zone}, &rows);
  }
  if (!err.ok() || rows.empty() || rows[0].size() < kMorlaCells) return err;
  FillMorlaData(rows[0], out);
  WriteCached(key, *out, common::kCacheLifetime);
  return {};
}

utils::Error total(const Subject& s, const std::string& id, common::TotalRsp* out) {
  *out = {};
  const std::string key = s.total_prefix + id;
  common::LogCacheKey(key);
  if (ReadCached(key, out)) return {};
  *out = {};

  db::Rows rows;
  utils::Error err;
  auto plan = rollupPlan(Instants{kFirstInstant, kLastInstant}, true);
  if (auto gone =
          CheckHoursKept(utils::kHourProgressId,
                         plan ? plan->hours : std::vector<Instants>{{kFirstInstant, kLastInstant}});
      !gone.ok())
    return gone;
  if (plan) {
    db::Args args;
    std::string sql =
        "select 0, " + std::string(kFigures) + ", min(first_dt), max(last_dt) from " +
        pieces(s, id, *plan, "", ", dt first_dt, dt last_dt", "", ", first_dt, last_dt", &args);
    err = db::DoQuery(*common::DBmysqlReport, sql, args, &rows);
  } else {
    err = db::DoQuery(*common::DBmysqlReport, totalSql(s), {id}, &rows);
  }
  if (!err.ok() || rows.empty() || rows[0].size() < kMorlaCells + 2) return err;
  FillMorlaData(rows[0], &out->MorlaData_);
  out->DtStart = rows[0][25];
  out->DtEnd = rows[0][26];
  WriteCached(key, *out, common::kCacheLifetime);
  return {};
}

std::string dailyKey(const Subject& s, const ReportRange& r) {
  return common::ComposeKey(s.daily_prefix, r.DtStart, utils::AddOneDay(r.DtEnd), r.Id, r.TimeZone);
}

std::string sumKey(const Subject& s, const ReportRange& r) {
  return common::ComposeKey(s.sum_prefix, r.DtStart, utils::AddOneDay(r.DtEnd), r.Id, r.TimeZone);
}

}  // namespace

using common::MorlaData;

utils::Error GetRootDaily(const ReportRange& r, MorlaDataList* rows, std::string* encoded) {
  return daily(kRoot, r, rows, encoded);
}
utils::Error GetProjectDaily(const ReportRange& r, MorlaDataList* rows, std::string* encoded) {
  return daily(kProject, r, rows, encoded);
}
utils::Error GetUserDaily(const ReportRange& r, MorlaDataList* rows, std::string* encoded) {
  return daily(kUser, r, rows, encoded);
}

utils::Error GetRootSum(const ReportRange& r, MorlaData* s) { return sum(kRoot, r, s); }
utils::Error GetProjectSum(const ReportRange& r, MorlaData* s) { return sum(kProject, r, s); }
utils::Error GetUserSum(const ReportRange& r, MorlaData* s) { return sum(kUser, r, s); }

utils::Error GetRootTotal(const std::string& id, common::GetRootTotalRsp* t) {
  return total(kRoot, id, t);
}
utils::Error GetProjectTotal(const std::string& id, common::GetProjectTotalRsp* t) {
  return total(kProject, id, t);
}
utils::Error GetUserTotal(const std::string& id, common::GetUserTotalRsp* t) {
  return total(kUser, id, t);
}

std::string RootDailyKey(const ReportRange& r) { return dailyKey(kRoot, r); }
std::string ProjectDailyKey(const ReportRange& r) { return dailyKey(kProject, r); }
std::string UserDailyKey(const ReportRange& r) { return dailyKey(kUser, r); }
std::string RootSumKey(const ReportRange& r) { return sumKey(kRoot, r); }
std::string ProjectSumKey(const ReportRange& r) { return sumKey(kProject, r); }
std::string UserSumKey(const ReportRange& r) { return sumKey(kUser, r); }
std::string RootTotalKey(const std::string& id) { return kRoot.total_prefix + id; }
std::string ProjectTotalKey(const std::string& id) { return kProject.total_prefix + id; }
std::string UserTotalKey(const std::string& id) { return kUser.total_prefix + id; }

}  // namespace orvane::models
