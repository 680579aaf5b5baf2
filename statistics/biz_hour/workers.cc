// The four workers of the hourly driver. Each reads one slice of its log
// table row by row, aggregates root users in its own map and project users in
// batches of rows (worker_kit.h), merges, then reports.
#include <exception>

#include "statistics/biz_hour/period.h"
#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/biz_hour/worker_kit.h"
#include "statistics/common/settings.h"
#include "utils/db/row_stream.h"
#include "utils/log.h"
#include "utils/util.h"

namespace statistics::biz_hour {

namespace {

constexpr const char* kSqlTaskHour =
    "select user_id,user_name,project_id,project_name, "
    "operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate, "
    "peer_ip,traffic,period,size,root_user_id,root_user_name, start_at,finish_at "
    "from log_task_hour where finish_at >= ? and finish_at < ?";
constexpr const char* kSqlFile =
    "select user_id,user_name,project_id,project_name,operation, "
    "state,size,root_user_id,root_user_name,finish_size "
    "from log_file where operation_at >= ? and operation_at < ? and state in (?)";
constexpr const char* kSqlPackage =
    "select root_user_id,root_user_name,project_id,project_name,user_id,user_name, "
    "operation from log_package where operation_at >= ? and operation_at < ? and state in (?)";
constexpr const char* kSqlTask =
    "select user_id,user_name,project_id,project_name, operation,size, "
    "root_user_id,root_user_name from log_task where finish_at >= ? and finish_at < ? "
    "and state in (?,?)";

// Column positions of the ids and names in a worker's select list.
struct Cols {
  size_t n, userId, userName, projectId, projectName, rootId, rootName, operation;
};

// The skeleton: query, per row (progress, names, rule), merge, finished flag.
// rule(row, op, locals) updates the local records; merge(shared, own) folds
// one record. Rows are counted as they arrive, none is kept. Failures are
// left to the caller's guard.
template <class Rule, class Merge>
void runWorker(HourState* st, const char* sql, const db::Args& args, const Cols& c, int index,
               Rule rule, Merge merge) {
  const std::string& title = st->phase.title();
  WorkerLocals locals(st->data.get());
  {
    db::RowStream q(*common::DBmysqlLog, sql, args);
    for (; q.Valid(); q.Next()) {
      const db::Row& r = q.row();
      CheckCells(r, c.n);
      hourloop::LogProgress(title, st->phase.rowCnt().load(), st->window.workDt, index);
      locals.Names(r[c.rootId], r[c.rootName], r[c.projectId], r[c.projectName], r[c.userId],
                   r[c.userName]);
      rule(r, utils::Atoi(r[c.operation]), locals, r[c.rootId], r[c.projectId], r[c.userId]);
      if (locals.Full()) FlushPending(st, locals, merge);
      st->phase.rowCnt().fetch_add(1);
    }
    if (q.status()) {  // the query failed, or the connection was lost while reading
      st->phase.SetError();
      return;
    }
  }
  MergeLocals(st, locals, merge);
  st->phase.SetFinished(index);
}

// Applies fn to the local root-user and project-user records of a row.
template <class Fn>
void both(WorkerLocals& l, const std::string& rootId, const std::string& projectId,
          const std::string& userId, Fn fn) {
  fn(l.Root(rootId));
  fn(l.ProjectUser(projectId, userId));
}

void addCounts(common::HourCounters* to, const common::HourCounters& from,
               int64_t common::HourCounters::*const* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) to->*fields[i] += from.*fields[i];
}

}  // namespace

void DoLogTaskHour(HourState* st, const std::string& start, const std::string& end, int index) {
  try {
    runWorker(
        st, kSqlTaskHour, {start, end}, Cols{17, 0, 1, 2, 3, 13, 14, 4}, index,
        [](const db::Row& r, int64_t op, WorkerLocals& l, const std::string& rootId,
           const std::string& projectId, const std::string& userId) {
          if (op != 1 && op != 2) return;
          int64_t maxBr = utils::Atoi64(r[6]), minBr = utils::Atoi64(r[7]);
          int64_t traffic = utils::Atoi64(r[10]);
          int from = 0, to = 0;
          periodRange(r[15], r[16], &from, &to);  // from >= to marks nothing
          if (op == 1) {
            int64_t size = utils::Atoi64(r[12]);
            both(l, rootId, projectId, userId, [&](auto& rec) {
              rec.TrafficUp += traffic;
              rec.Size += size;
              maxRule(&rec.MaxBitrateUp, maxBr);
              minRule(&rec.MinBitrateUp, minBr);
              rec.PeriodStrUp.SetRange(from, to);
            });
          } else {
            both(l, rootId, projectId, userId, [&](auto& rec) {
              rec.TrafficDown += traffic;
              maxRule(&rec.MaxBitrateDown, maxBr);
              minRule(&rec.MinBitrateDown, minBr);
              rec.PeriodStrDown.SetRange(from, to);
            });
          }
        },
        [](auto& sh, const auto& own) {
          sh.TrafficUp += own.TrafficUp;
          sh.TrafficDown += own.TrafficDown;
          sh.Size += own.Size;
          maxRule(&sh.MaxBitrateUp, own.MaxBitrateUp);
          maxRule(&sh.MaxBitrateDown, own.MaxBitrateDown);
          minRule(&sh.MinBitrateUp, own.MinBitrateUp);
          minRule(&sh.MinBitrateDown, own.MinBitrateDown);
          addPeriod(&sh.PeriodStrUp, own.PeriodStrUp);
          addPeriod(&sh.PeriodStrDown, own.PeriodStrDown);
        });
  } catch (const std::exception& e) {
    utils::CheckErr(utils::Error(e.what()), 2);
    st->phase.SetError();
  }
}

void DoLogFile(HourState* st, const std::string& start, const std::string& end, int index) {
  try {
    runWorker(
        st, kSqlFile, {start, end, std::string("2")}, Cols{10, 0, 1, 2, 3, 7, 8, 4}, index,
        [](const db::Row& r, int64_t op, WorkerLocals& l, const std::string& rootId,
           const std::string& projectId, const std::string& userId) {
          int cls = op == 1 ? sizeClass(utils::Atoi64(r[6])) : 0;
          int64_t finishSize = op == 4 ? utils::Atoi64(r[9]) : 0;
          both(l, rootId, projectId, userId, [&](auto& rec) {
            if (op == 1) {
              addSizeClass(&rec, cls);
              ++rec.FileCntUp;
            } else if (op == 2) {
              ++rec.FileCntDown;
            } else if (op == 4) {
              rec.Size -= finishSize;
            }
          });
        },
        [](auto& sh, const auto& own) {
          using C = common::HourCounters;
          static constexpr int64_t C::*kFields[] = {
              &C::FileCntUpS1, &C::FileCntUpS2, &C::FileCntUpS3, &C::FileCntUpS4,
              &C::FileCntUpS5, &C::FileCntUpS6, &C::FileCntUpS7, &C::FileCntUpS8,
              &C::FileCntUpS9, &C::FileCntUp,   &C::FileCntDown, &C::Size};
          addCounts(&sh, own, kFields, std::size(kFields));
        });
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    st->phase.SetError();
  }
}

void DoLogPackage(HourState* st, const std::string& start, const std::string& end, int index) {
  try {
    runWorker(
        st, kSqlPackage, {start, end, std::string("2")}, Cols{7, 4, 5, 2, 3, 0, 1, 6}, index,
        [](const db::Row&, int64_t op, WorkerLocals& l, const std::string& rootId,
           const std::string& projectId, const std::string& userId) {
          both(l, rootId, projectId, userId, [&](auto& rec) {
            if (op == 1) ++rec.PackageCntUp;
            if (op == 2) ++rec.PackageCntDown;
          });
        },
        [](auto& sh, const auto& own) {
          sh.PackageCntUp += own.PackageCntUp;
          sh.PackageCntDown += own.PackageCntDown;
        });
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    st->phase.SetError();
  }
}

void DoLogTask(HourState* st, const std::string& start, const std::string& end, int index) {
  try {
    runWorker(
        st, kSqlTask, {start, end, std::string("2"), std::string("3")},
        Cols{8, 0, 1, 2, 3, 6, 7, 4}, index,
        [](const db::Row&, int64_t op, WorkerLocals& l, const std::string& rootId,
           const std::string& projectId, const std::string& userId) {
          both(l, rootId, projectId, userId, [&](auto& rec) {
            if (op == 1) ++rec.TaskCntUp;
            if (op == 2) ++rec.TaskCntDown;
          });
        },
        [](auto& sh, const auto& own) {
          sh.TaskCntUp += own.TaskCntUp;
          sh.TaskCntDown += own.TaskCntDown;
        });
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    st->phase.SetError();
  }
}

}  // namespace statistics::biz_hour
