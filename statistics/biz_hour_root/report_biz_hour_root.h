// The company overview driver (progress row kOverviewProgressId): computes every whole hour
// since the last finished one into cr_overview (one row per company) and
// user_info_dt (one row per new user), both with dt = END of the hour.
//
// Start has no failure guard of its own: a fatal failure (the Redis flush)
// unwinds to the caller, with the row left at "START".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "statistics/biz_hour_root/new_users.h"
#include "statistics/common/records.h"
#include "statistics/hourloop/hour_loop.h"
#include "statistics/hourloop/phase.h"
#include "utils/cache/redis.h"
#include "utils/db/batch.h"

namespace statistics::biz_hour_root {

using OverViewMap = std::unordered_map<std::string, common::BeanOverView>;

struct RootState {
  RootState() : phase(&mtx) {}
  RootState(const RootState&) = delete;
  RootState& operator=(const RootState&) = delete;

  hourloop::HourWindow window;
  std::mutex mtx;  // hmOverView and the finished flags
  hourloop::PhaseState phase;
  OverViewMap hmOverView;
  // The hour's new users, stored with hmOverView in the hour's transaction.
  NewUsers newUsers;  // under mtx
  // The run's operator marks of the hour (common::MarksKey); set before the
  // phases, read by the workers.
  std::string marksKey;
};

// True when it stopped because the next hour ends in the future; false on a
// logged failure. Fatal failures propagate. *figures (when given) gets what
// the run computed.
bool Start(hourloop::DriverFigures* figures = nullptr);
// Computes the hours of range again as Start would, without touching the
// progress row; true when all were stored. Fatal failures propagate.
bool Recompute(const hourloop::HourRange& range, hourloop::DriverFigures* figures);

// Fills hmOverView with one zero record per company; false (logged) when the
// company list cannot be read.
bool InitGlobalA(RootState* st);
// A fresh hmOverView filled the same way; false (logged) when the company
// list cannot be read: the map is then empty, and an hour computed on it
// would lack the zero rows of the companies without log rows.
bool OverViewClear(RootState* st);
// Clears (before the phases) or drops (after the commit) the run's operator
// marks of the hour, st->marksKey, within the run's lease (common/fence.h):
// false when the lease refused it (logged); a Redis failure is logged once
// and raises utils::FatalError.
bool ClearMarks(RootState* st);
// Progress row kOverviewProgressId; see hourloop::UpdateStatus.
bool UpdateStatus(const std::string& dt, const std::string& code);
// A pooled Redis connection selected to index; on failure logs, sets the
// phase's error flag and gives none.
std::optional<cache::Conn> GetCacheConn(RootState* st, int64_t index);
// True when the hash key already holds field (HGET), or when HSETNX did not
// set it here; exactly one of several racing callers gets false. An error
// reply or a transport failure of either command is given in *err (not
// logged): the answer then means nothing, and the caller must fail.
bool ChkRepeat(const std::string& key, const std::string& field, cache::Conn* conn,
               utils::Error* err);
// ChkRepeat for many fields of one hash in two round trips: every HGET in
// one pipeline, then the HSETNX of the fields that had no value in another.
// (*repeat)[i] is ChkRepeat's answer for fields[i]; marks are only ever set,
// so the answers are those of the fields checked one by one. The first
// failed command (error reply, transport failure or a reply of another type)
// is returned, not logged; *repeat is then not to be used, since an operator
// whose command failed may or may not be marked.
utils::Error ChkRepeatEach(const std::string& key, const std::vector<std::string>& fields,
                           cache::Conn* conn, std::vector<bool>* repeat);

// Workers, one per phase, called on their own thread with their slice.
void DoUsUser(RootState* st, const std::string& start, const std::string& end, int index);
void DoLogOp(RootState* st, const std::string& start, const std::string& end, int index);
void DoLogTask(RootState* st, const std::string& start, const std::string& end, int index);
void DoLogFile(RootState* st, const std::string& start, const std::string& end, int index);

// Adds the hour's replacement to batch: the deletion of its user_info_dt
// rows (dt = workDt) and one row per new user, then the deletion of its
// cr_overview rows and one row per hmOverView entry. False once the batch
// failed.
bool OverViewSave(RootState* st, db::Batch* batch);

}  // namespace statistics::biz_hour_root
