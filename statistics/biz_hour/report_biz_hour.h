// The hourly per-user driver (progress row kHourProgressId): computes every whole hour
// since the last finished one into cr_data_by_root_user_hour and
// cr_data_by_project_user_hour (dt = start of the hour).
#pragma once

#include <optional>
#include <string>

#include "statistics/biz_hour/hour_state.h"
#include "utils/cache/redis.h"
#include "utils/db/batch.h"

namespace statistics::biz_hour {

// True when it stopped because the next hour ends in the future; false on a
// failure (logged; the row stays at "START"). Catches every failure inside.
// *figures (when given) gets what the run computed.
bool Start(hourloop::DriverFigures* figures = nullptr);
// Computes the hours of range again as Start would, without touching the
// progress row; true when all were stored. Catches every failure inside.
bool Recompute(const hourloop::HourRange& range, hourloop::DriverFigures* figures);

// Fresh, empty accumulators and name maps.
void InitGlobalA(HourState* st);
// Progress row kHourProgressId; see hourloop::UpdateStatus.
bool UpdateStatus(const std::string& dt, const std::string& code);
// A pooled Redis connection selected to index; on failure logs, sets the
// phase's error flag and gives none.
std::optional<cache::Conn> GetCacheConn(HourState* st, int64_t index);

// Workers, one per phase, called on their own thread with their slice.
void DoLogTaskHour(HourState* st, const std::string& start, const std::string& end, int index);
void DoLogFile(HourState* st, const std::string& start, const std::string& end, int index);
void DoLogPackage(HourState* st, const std::string& start, const std::string& end, int index);
void DoLogTask(HourState* st, const std::string& start, const std::string& end, int index);

// Writers: add the deletion of the hour's old rows of their table and one
// row per record to the hour's batch; false once the batch failed. A missing
// name is logged and raised as a failure before anything is added.
bool DataByRootUserHourSave(HourState* st, db::Batch* batch);
bool DataByProjectUserHourSave(HourState* st, db::Batch* batch);

}  // namespace statistics::biz_hour
