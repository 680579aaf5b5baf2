// The four workers of the hourly driver. Each reads one slice of its log
// table row by row (hourloop/row_worker.h), aggregates root users in its own
// map and project users in batches of rows (worker_kit.h) by its table's
// counting rule (count_rules.h), merges, then reports.
#include "statistics/biz_hour/count_rules.h"
#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/biz_hour/worker_kit.h"
#include "statistics/hourloop/row_worker.h"
#include "utils/stored_codes.h"

namespace statistics::biz_hour {

namespace {

using hourloop::GuardLog;
using hourloop::RunRowWorker;

using TaskHourWorker = HourWorker<common::LogTaskHourRow, CountTaskHour, MergeTaskHour>;
using FileWorker = HourWorker<common::LogFileRow, CountFile, MergeFile>;
using PackageWorker = HourWorker<common::LogPackageRow, CountPackage, MergePackage>;
using TaskWorker = HourWorker<common::LogTaskRow, CountTask, MergeTask>;

}  // namespace

void DoLogTaskHour(HourState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<TaskHourWorker>(st, index, common::kSqlTaskHour, {start, end}, GuardLog::kFailure);
}

void DoLogFile(HourState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<FileWorker>(st, index, common::kSqlFile,
                           {start, end, std::string(utils::kLogStateCounted)}, GuardLog::kText);
}

void DoLogPackage(HourState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<PackageWorker>(st, index, common::kSqlPackage,
                              {start, end, std::string(utils::kLogStateCounted)}, GuardLog::kText);
}

void DoLogTask(HourState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<TaskWorker>(
      st, index, common::kSqlTask,
      {start, end, std::string(utils::kLogStateCounted), std::string(utils::kTaskStateCounted)},
      GuardLog::kText);
}

}  // namespace statistics::biz_hour
