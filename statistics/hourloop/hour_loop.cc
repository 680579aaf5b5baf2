#include "statistics/hourloop/hour_loop.h"

#include <chrono>
#include <thread>
#include <utility>

#include "statistics/common/db_clock.h"
#include "statistics/common/fence.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/hour_status.h"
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
  if (err || rows.empty() || rows[0].size() < 5) return false;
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
    if (utils::Error err = loop.keepRollups(&batch, w)) {
      if (batch.error()) {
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
  if (!common::FinishFenced(&batch, w.workDt, &fenced)) return true;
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
                                          utils::AddOneHour(w.workDtStart), &fp)) {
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
  *loop.figures = std::move(hour);
}

// The refresh window's hours whose source changed since they were computed,
// oldest first; false (logged) when a read failed.
bool changedHours(const HourLoop& loop, const std::string& mark, std::vector<std::string>* out) {
  auto markAt = utils::ParseDateTime(mark);
  if (!markAt) return true;  // no hour before an unreadable mark
  std::string from = utils::FormatDateTime(*markAt - loop.refreshHours * 3600);
  Fingerprints stored, source;
  utils::Error err = ReadStoredFingerprints(loop.statusId, from, mark, &stored);
  if (!err && !stored.empty()) err = ReadSourceFingerprints(loop.sources, from, mark, &source);
  if (err) {
    utils::LogFailure(err);
    utils::LogError("[refresh] 读取源数据指纹失败。dt:" + mark);
    return false;
  }
  *out = ChangedHours(stored, source);
  return true;
}

// Recomputes the hours of the refresh window whose source changed (see
// RunHours); the progress row stays.
bool refreshWindow(const HourLoop& loop, const common::CrReportStatus& st, HourWindow* window,
                   PhaseState* phase) {
  if (loop.refreshHours <= 0 || loop.sources.empty()) return true;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> changed;
  if (!changedHours(loop, st.StatusDt, &changed)) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  utils::LogInfo("[refresh] 检查 " + std::to_string(loop.refreshHours) + " 小时，有变化 " +
                 std::to_string(changed.size()) + " 小时，用时 " + std::to_string(ms) +
                 " ms。dt:" + st.StatusDt);
  if (changed.empty()) return true;
  if (loop.figures && loop.figures->oldestChanged.empty())
    loop.figures->oldestChanged = changed.front();
  for (const std::string& h : changed) {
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
  return true;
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
  for (;;) {
    common::CrReportStatus st;
    if (!ReadStatus(loop.statusId, &st)) {
      utils::LogError("没有取得报表状态信息。dt:" + w.workDt);
      return false;
    }
    w = ComputeWindow(st);

    std::string now;
    if (auto err = common::DatabaseNowUTC(*common::DBmysqlReport, &now)) {
      utils::LogFailure(err);
      utils::LogError("没有取得数据库时间。dt:" + w.workDt);
      return false;
    }
    if (w.workDtEnd > now) {
      utils::LogWarn("统计结束时间大于当前时间，程序退出。统计结束时间：" + w.workDtEnd +
                     " 当前时间：" + now);
      return refreshWindow(loop, st, window, phase);
    }
    utils::LogInfo("统计开始时间：" + w.workDtStart + " 统计结束时间：" + w.workDtEnd);
    NotifyHour(w.workDtStart, loop.figures->hoursComputed, now);

    if (!mayWrite(w.workDt)) return false;
    bool fenced = false;
    if (common::ExecFenced(statusSql("START"), {std::string("START"), w.workDt, loop.statusId},
                           w.workDt, &fenced)) {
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
