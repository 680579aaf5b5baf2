#include "statistics/hourloop/hour_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "statistics/common/db_clock.h"
#include "statistics/common/fence.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/hour_status.h"
#include "statistics/retention/detail.h"
#include "utils/dt.h"
#include "utils/log.h"

namespace statistics::hourloop {

HourWindow ComputeWindow(const common::CrReportStatus& st) {
  HourWindow w;
  w.workDtStart = st.StatusDt;
  if (st.StatusCode == "START") {
    w.workDtEnd = st.StatusDtTmp;
    w.workDt = st.StatusDtTmp;
  } else {
    w.workDtEnd = utils::AddOneHour(st.StatusDt);
    w.workDt = w.workDtEnd;
  }
  return w;
}

bool ReadStatus(const std::string& statusId, common::CrReportStatus* out) {
  db::Rows rows;
  auto err = db::DoQuery(*common::DBmysqlReport,
                         "select status_code,status_dt,status_dt_tmp,status_name,status_info  "
                         "from cr_report_status where status_id = ?",
                         {statusId}, &rows);
  if (!err.ok() || rows.empty() || rows[0].size() < 5) return false;
  const auto& r = rows[0];
  *out = common::CrReportStatus{statusId, r[0], r[1], r[2], r[3], r[4]};
  return true;
}

namespace {

// The progress row's update for code ("OK" or another code).
const char* statusSql(const std::string& code) {
  if (code == "OK")
    return "update cr_report_status set  status_code = ?, status_dt = ?, status_dt_tmp = null "
           "where status_id = ?";
  return "update cr_report_status set  status_code = ?, status_dt_tmp = ? where status_id = ?";
}

}  // namespace

bool UpdateStatus(const std::string& statusId, const std::string& dt, const std::string& code) {
  return db::DoExec(*common::DBmysqlReport, statusSql(code), {code, dt, statusId}).ok();
}

namespace {

// False, logged, once the run's lease is no longer valid: the loop asks
// before each of its writes, so a run that lost its lease writes nothing more.
bool mayWrite(const std::string& workDt) {
  if (common::LeaseValid()) return true;
  utils::LogError("租约已失效，停止写入。dt:" + workDt);
  return false;
}

// The tables of the loop with 0 rows, so that a run without a finished hour
// still names them.
void initFigures(const HourLoop& loop) {
  if (!loop.figures || !loop.figures->rowsRead.empty()) return;
  for (const auto& p : loop.phases) loop.figures->rowsRead.push_back({p.table, 0});
  for (const auto& s : loop.saves) loop.figures->rowsWritten.push_back({s.table, 0});
}

// The hour's replacing transaction: every table's deletion and rows, and the
// "OK" mark when okStatusId is set, fenced by the lease. False (logged) when
// it did not commit; the old rows then stay.
bool replaceHour(const HourLoop& loop, const HourWindow& w, const std::string* okStatusId,
                 const HourFingerprint* fp, bool refreshed, DriverFigures* hour) {
  if (!mayWrite(w.workDt)) return false;
  db::Batch batch(*common::DBmysqlReport);
  common::FenceBatch(&batch);
  for (const auto& s : loop.saves) {
    utils::LogInfo("[" + s.table + "] 保存数据到数据库。dt:" + w.workDt);
    int64_t rows = 0;
    if (!s.save(&batch, &rows)) {
      db::ReportFailure(batch);
      utils::LogError("[" + s.table + "] 保存数据到数据库时发生错误。dt:" + w.workDt);
      return false;
    }
    hour->rowsWritten.push_back({s.table, rows});
  }
  if (loop.keepRollups) {
    if (utils::Error err = loop.keepRollups(&batch, w); !err.ok()) {
      if (!batch.error().ok()) {
        db::ReportFailure(batch);
      } else {
        utils::LogFailure(err);
      }
      utils::LogError("[cr_rollup] 保存数据到数据库时发生错误。dt:" + w.workDt);
      return false;
    }
  }
  if (fp && !AddFingerprint(&batch, loop.statusId, w.workDtStart, *fp, refreshed)) {
    db::ReportFailure(batch);
    utils::LogError("[cr_source_fingerprint] 保存数据到数据库时发生错误。dt:" + w.workDt);
    return false;
  }
  if (okStatusId) batch.Add(statusSql("OK"), {std::string("OK"), w.workDt, *okStatusId});
  bool fenced = false;
  if (common::FinishFenced(&batch, w.workDt, &fenced).ok()) return true;
  db::ReportFailure(batch);
  if (!fenced && !loop.saves.empty()) {
    utils::LogError("[" + loop.saves.back().table + "] 保存数据到数据库时发生错误。dt:" + w.workDt);
  }
  return false;
}

// The work of one hour whose window is already set: clear the marks, run the
// phases, replace the hour, drop the marks, reset. On success *hour holds its duration and
// rows.
bool computeHour(const HourLoop& loop, const HourWindow& w, PhaseState* phase,
                 const std::string* okStatusId, bool refreshed, DriverFigures* hour) {
  auto started = std::chrono::steady_clock::now();
  if (!mayWrite(w.workDt)) return false;
  if (loop.clearMarks && !loop.clearMarks()) return false;
  // Taken before the phases read: a row that comes in later shows as a
  // change, and the hour is computed again by a later run.
  Fingerprints fp;
  if (!loop.sources.empty()) {
    if (auto err = ReadSourceFingerprints(loop.sources, w.workDtStart,
                                          utils::AddOneHour(w.workDtStart), &fp);
        !err.ok()) {
      utils::LogFailure(err);
      utils::LogError("[cr_source_fingerprint] 读取源数据指纹失败。dt:" + w.workDt);
      return false;
    }
  }
  for (const auto& p : loop.phases) {
    if (!phase->Run(p.title, w.workDt, w.workDtStart, p.worker)) {
      utils::LogError(p.title + "报表运行过程中发生错误，程序退出。dt:" + w.workDt);
      return false;
    }
    hour->rowsRead.push_back({p.table, phase->rowCnt().load()});
  }
  const HourFingerprint* hourFp = fp.empty() ? nullptr : &fp.begin()->second;
  if (!replaceHour(loop, w, okStatusId, hourFp, refreshed, hour)) return false;
  if (loop.dropMarks && !loop.dropMarks()) return false;
  if (!loop.reset()) {
    utils::LogError("初始化失败。dt:" + w.workDt);
    return false;
  }
  hour->lastHourSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return true;
}

void countHour(const HourLoop& loop, DriverFigures hour) {
  if (!loop.figures) return;
  hour.hoursComputed = loop.figures->hoursComputed + 1;
  hour.hoursRefreshed = loop.figures->hoursRefreshed;
  hour.oldestChanged = loop.figures->oldestChanged;
  hour.refreshFullTables = loop.figures->refreshFullTables;
  *loop.figures = std::move(hour);
}

// What the re-check at the start of a run found: the hours of the refresh
// window to recompute once caught up, and the watch to store after them.
struct Refresh {
  bool on = false;
  std::string mark;  // the progress mark when checked: the window's end
  std::vector<std::string> changed;
  std::vector<TableWatch> watch;
  int64_t ms = 0;
};

// Leaves out of changed (oldest first) the hours whose hourly rows retention
// dropped: they cannot be computed again; logged once per run.
void skipGoneHours(const std::string& statusId, std::vector<std::string>* changed) {
  retention::Detail detail;
  if (auto err = retention::ReadDetail(statusId, &detail); !err.ok()) {
    utils::LogFailure(err);  // the hours are kept as they are found
    return;
  }
  const int64_t kept = retention::FirstKeptHour(statusId, detail);
  if (kept == 0) return;
  const std::string first = utils::FormatDateTime(kept);
  auto keep = std::find_if(changed->begin(), changed->end(),
                           [&](const std::string& h) { return h >= first; });
  const auto skipped = keep - changed->begin();
  if (skipped == 0) return;
  utils::LogWarn("[refresh] " + std::to_string(skipped) + " changed hours before " + first +
                 " skipped: their hourly rows are no longer kept (keep_hourly_days)");
  changed->erase(changed->begin(), keep);
}

// The refresh window's hours whose source changed since they were computed,
// oldest first (source_watch.h: only the hours that rows new since the last
// check belong to are fingerprinted again, or a table's whole window when a
// full pass is due); false (logged) when a read failed.
bool checkWindow(const HourLoop& loop, Refresh* out) {
  if (loop.refreshHours <= 0 || loop.sources.empty()) return true;
  auto started = std::chrono::steady_clock::now();
  common::CrReportStatus st;
  if (!ReadStatus(loop.statusId, &st)) {
    utils::LogError("没有取得报表状态信息。dt:");
    return false;
  }
  std::string now;
  if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &now); !err.ok()) {
    utils::LogFailure(err);
    utils::LogError("没有取得数据库时间。dt:" + st.StatusDt);
    return false;
  }
  const std::string& mark = st.StatusDt;
  auto markAt = utils::ParseDateTime(mark);
  if (!markAt) return true;  // no hour before an unreadable mark
  std::string from = utils::FormatDateTime(*markAt - loop.refreshHours * 3600);
  WatchCheck check;
  Fingerprints stored, source;
  std::vector<std::string> named;
  utils::Error err = CheckSources(loop.statusId, loop.sources,
                                  {mark, now, loop.refreshHours, loop.refreshFullHours}, &check);
  if (err.ok()) err = ReadStoredFingerprints(loop.statusId, from, mark, &stored);
  for (const std::string& h : check.hours)
    if (h >= from && h < mark && stored.count(h)) named.push_back(h);
  if (err.ok() && !stored.empty() && !check.fullTables.empty())
    err = ReadSourceFingerprints(check.fullTables, from, mark, &source);
  if (err.ok() && !named.empty() && !check.newTables.empty()) {
    Fingerprints part;
    err = ReadHourFingerprints(check.newTables, named, &part);
    for (auto& [hour, tables] : part) source[hour].merge(tables);
  }
  if (!err.ok()) {
    utils::LogFailure(err);
    utils::LogError("[refresh] 读取源数据指纹失败。dt:" + mark);
    return false;
  }
  for (const std::string& t : check.unwatched)
    utils::LogWarn("[refresh] " + t + " 没有按写入顺序编号的列，每次检查读取整个窗口。dt:" + mark);
  utils::LogInfo("[refresh] 上次检查后新增 " + std::to_string(check.newRows) + " 行，找到缺号 " +
                 std::to_string(check.foundMissing) + " 个，仍缺 " +
                 std::to_string(check.keptMissing) + " 个；读取整个窗口的表 " +
                 std::to_string(check.fullTables.size()) + " 个，只重读新行所在的 " +
                 std::to_string(named.size()) + " 小时。dt:" + mark);
  if (loop.figures) loop.figures->refreshFullTables = static_cast<int64_t>(check.fullTables.size());
  out->on = true;
  out->mark = mark;
  out->changed = ChangedHours(stored, source);
  if (!out->changed.empty()) skipGoneHours(loop.statusId, &out->changed);
  out->watch = std::move(check.next);
  out->ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  return true;
}

// Stores the watch of the re-check in a fenced transaction of its own, after
// the changed hours were replaced: a run that fails before checks the same
// rows again. False (logged) when it did not commit.
bool storeWatch(const HourLoop& loop, const Refresh& r) {
  if (r.watch.empty()) return true;
  if (!mayWrite(r.mark)) return false;
  db::Batch batch(*common::DBmysqlReport);
  common::FenceBatch(&batch);
  bool fenced = false;
  if (AddWatch(&batch, loop.statusId, r.watch) &&
      common::FinishFenced(&batch, r.mark, &fenced).ok())
    return true;
  db::ReportFailure(batch);
  if (!fenced) utils::LogError("[cr_source_watch] 保存数据到数据库时发生错误。dt:" + r.mark);
  return false;
}

// Recomputes the hours of the refresh window whose source changed (see
// RunHours), then stores the watch; the progress row stays.
bool refreshWindow(const HourLoop& loop, const Refresh& r, HourWindow* window, PhaseState* phase) {
  if (!r.on) return true;
  utils::LogInfo("[refresh] 检查 " + std::to_string(loop.refreshHours) + " 小时，有变化 " +
                 std::to_string(r.changed.size()) + " 小时，用时 " + std::to_string(r.ms) +
                 " ms。dt:" + r.mark);
  if (!r.changed.empty() && loop.figures && loop.figures->oldestChanged.empty())
    loop.figures->oldestChanged = r.changed.front();
  for (const std::string& h : r.changed) {
    std::string end = utils::AddOneHour(h);
    *window = HourWindow{h, end, end};
    const HourWindow& w = *window;
    utils::LogInfo("[refresh] 源数据在统计后有变化，重新统计。统计开始时间：" + w.workDtStart +
                   " 统计结束时间：" + w.workDtEnd);
    DriverFigures hour;
    if (!computeHour(loop, w, phase, nullptr, true, &hour)) return false;
    if (loop.figures) ++loop.figures->hoursRefreshed;
    utils::LogInfo("quend service morla数据统计成功。dt:" + w.workDt);
  }
  return storeWatch(loop, r);
}

bool runInit(const HourLoop& loop, const HourWindow& w) {
  initFigures(loop);
  if (loop.init && !loop.init()) {
    utils::LogError("初始化失败。dt:" + w.workDt);
    return false;
  }
  return true;
}

}  // namespace

bool RunHours(const HourLoop& loop, HourWindow* window, PhaseState* phase) {
  HourWindow& w = *window;
  if (!runInit(loop, w)) return false;
  // The re-check reads what came in before the catch-up computes more hours:
  // the rows of those hours are then above the watch's marks and outside the
  // window, and a row that comes in later is seen by the next run's check.
  Refresh refresh;
  if (!checkWindow(loop, &refresh)) return false;
  for (;;) {
    common::CrReportStatus st;
    if (!ReadStatus(loop.statusId, &st)) {
      utils::LogError("没有取得报表状态信息。dt:" + w.workDt);
      return false;
    }
    w = ComputeWindow(st);

    std::string now;
    if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &now); !err.ok()) {
      utils::LogFailure(err);
      utils::LogError("没有取得数据库时间。dt:" + w.workDt);
      return false;
    }
    if (w.workDtEnd > now) {
      utils::LogWarn("统计结束时间大于当前时间，程序退出。统计结束时间：" + w.workDtEnd +
                     " 当前时间：" + now);
      return refreshWindow(loop, refresh, window, phase);
    }
    utils::LogInfo("统计开始时间：" + w.workDtStart + " 统计结束时间：" + w.workDtEnd);
    NotifyHour(w.workDtStart, loop.figures->hoursComputed, now);

    if (!mayWrite(w.workDt)) return false;
    bool fenced = false;
    if (!common::ExecFenced(statusSql("START"), {std::string("START"), w.workDt, loop.statusId},
                            w.workDt, &fenced)
             .ok()) {
      if (!fenced) utils::LogError("更新状态表失败。dt:" + w.workDt);
      return false;
    }
    DriverFigures hour;
    if (!computeHour(loop, w, phase, &loop.statusId, false, &hour)) return false;
    countHour(loop, std::move(hour));
    utils::LogInfo("quend service morla数据统计成功。dt:" + w.workDt);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool RecomputeHours(const HourLoop& loop, const HourRange& range, HourWindow* window,
                    PhaseState* phase) {
  HourWindow& w = *window;
  if (!runInit(loop, w)) return false;
  for (std::string h = range.from; h < range.to; h = utils::AddOneHour(h)) {
    std::string end = utils::AddOneHour(h);
    w = HourWindow{h, end, end};
    utils::LogInfo("统计开始时间：" + w.workDtStart + " 统计结束时间：" + w.workDtEnd);
    DriverFigures hour;
    if (!computeHour(loop, w, phase, nullptr, false, &hour)) return false;
    countHour(loop, std::move(hour));
    utils::LogInfo("quend service morla数据统计成功。dt:" + w.workDt);
  }
  return true;
}

}  // namespace statistics::hourloop
