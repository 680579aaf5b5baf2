/*
 * Ties the hourly computation to the generic hour loop: makeLoop describes the phases, saves and
 * reset, and Start and Recompute hand that description to hourloop. Both keep their HourState on
 * the stack, and the loop's callbacks hold a pointer to it. The workers fill st->data, the writers
 * read it, and the reset swaps in an empty one.
 */
#include "statistics/biz_hour/report_biz_hour.h"

#include <exception>

#include "statistics/common/settings.h"
#include "statistics/rollup/keep.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::biz_hour {

namespace {
constexpr const char* kStatusId = utils::kHourProgressId;
}

// Destroys the previous HourData, so no worker may still be running: its locals point into the old
// name maps.
void InitGlobalA(HourState* st) { st->data = std::make_unique<HourData>(); }

bool UpdateStatus(const std::string& dt, const std::string& code) {
  return hourloop::UpdateStatus(kStatusId, dt, code);
}

std::optional<cache::Conn> GetCacheConn(HourState* st, int64_t index) {
  return hourloop::SelectCacheConn(&st->phase, index);
}

namespace {

// The loop over st: the four phases, the two writers, the reset.
hourloop::HourLoop makeLoop(HourState* st) {
  hourloop::HourLoop loop;
  loop.statusId = kStatusId;
  // Binds st to a worker function. The inner lambda copies both st and fn, because it is called
  // long after makeLoop has returned.
  auto worker = [st](auto fn) {
    return [st, fn](const std::string& s, const std::string& e, int i) { fn(st, s, e, i); };
  };
  loop.phases = {{"[log_task_hour] ", "log_task_hour", worker(DoLogTaskHour)},
                 {"[log_file] ", "log_file", worker(DoLogFile)},
                 {"[log_package] ", "log_package", worker(DoLogPackage)},
                 {"[log_task] ", "log_task", worker(DoLogTask)}};
  // Each save sets *rows from the size of its map before it writes, so the figure is there even
  // when the writer returns false or throws.
  loop.saves = {{"cr_data_by_root_user_hour",
                 [st](db::Batch* batch, int64_t* rows) {
                   *rows = static_cast<int64_t>(st->data->hmDataByRootUserHour.size());
                   return DataByRootUserHourSave(st, batch);
                 }},
                {"cr_data_by_project_user_hour", [st](db::Batch* batch, int64_t* rows) {
                   *rows = static_cast<int64_t>(st->data->hmDataByProjectUserHour.size());
                   return DataByProjectUserHourSave(st, batch);
                 }}};
  loop.reset = [st] {
    InitGlobalA(st);
    return true;
  };
  loop.sources = {{"log_task_hour", "finish_at", "id", false, "id"},
                  {"log_file", "operation_at", "id", false, "id"},
                  {"log_package", "operation_at", "id", false, "id"},
                  {"log_task", "finish_at", "id", false, "id"}};
  loop.refreshHours = common::RefreshHours;
  loop.refreshFullHours = common::RefreshFullHours;
  // The rollups go into the batch handed in, under the start of the hour, the same value the
  // writers store as dt.
  loop.keepRollups = [](db::Batch* batch, const hourloop::HourWindow& w) {
    return rollup::KeepHourRollups(kStatusId, w.workDtStart, batch);
  };
  return loop;
}

}  // namespace

bool Start(hourloop::DriverFigures* figures) {
  // Must outlive loop, whose callbacks point to it; declared first, it is destroyed last.
  HourState st;
  InitGlobalA(&st);
  hourloop::HourLoop loop = makeLoop(&st);
  loop.figures = figures;
  try {
    return hourloop::RunHours(loop, &st.window, &st.phase);
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    return false;
  }
}

// Differs from Start only in the hours it runs: the caller's range instead of those still open. It
// has its own state, so nothing carries over from an earlier run.
bool Recompute(const hourloop::HourRange& range, hourloop::DriverFigures* figures) {
  HourState st;
  InitGlobalA(&st);
  hourloop::HourLoop loop = makeLoop(&st);
  loop.figures = figures;
  try {
    return hourloop::RecomputeHours(loop, range, &st.window, &st.phase);
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    return false;
  }
}

}  // namespace statistics::biz_hour
