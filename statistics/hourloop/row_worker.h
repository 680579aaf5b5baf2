// The one skeleton of the phase workers of both drivers: read the slice's
// rows from the log database as they arrive, parse each once
// (common/log_rows.h), count it, merge, report to the phase.
//
// A Worker has a type Row and three steps, each false when it failed and
// has already logged and set the phase's error:
//   bool Start();                 before the query
//   bool Count(const Row& row);   one row into the worker's own records
//   bool Finish();                after the last row: the merge
// Per row: ParseCells (a row it refuses is passed over: no progress line, no
// count), the progress line, ParseNumbers, Count, then the phase's row count.
// A failed query or a connection lost while reading sets the phase's error.
// The worker's guard catches what is raised and logs it as guard says.
#pragma once

#include <exception>
#include <source_location>
#include <string>

#include "statistics/common/log_rows.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/phase.h"
#include "utils/db/row_stream.h"
#include "utils/error.h"
#include "utils/log.h"

namespace statistics::hourloop {

// How a worker's guard logs a failure it caught.
enum class GuardLog {
  kText,     // the failure's text at error level
  kFailure,  // utils::LogFailure: critical, with the worker's place and a stack trace
};

// Runs one worker of state st (a driver's state: its phase and window) over
// the rows of sql. The worker is the boundary of its query: a failure is
// logged here once, with where (the worker's place), as are a bad number
// cell and what the kFailure guard catches.
template <class Worker, class State>
void RunRowWorker(State* st, int index, const char* sql, const db::Args& args, GuardLog guard,
                  std::source_location where = std::source_location::current()) {
  PhaseState& phase = st->phase;
  try {
    Worker worker(st);
    if (!worker.Start()) return;
    {
      db::RowStream rows(*common::DBmysqlLog, sql, args);
      for (; rows.Valid(); rows.Next()) {
        typename Worker::Row row;
        if (!common::ParseCells(rows.row(), &row)) continue;
        LogProgress(phase.title(), phase.rowCnt().load(), st->window.workDt, index);
        common::ParseNumbers(rows.row(), &row, where);
        if (!worker.Count(row)) return;
        phase.rowCnt().fetch_add(1);
      }
      if (!rows.status().ok()) {  // the query failed, or the connection was lost while reading
        utils::LogFailure(rows.status(), where);
        phase.SetError();
        return;
      }
    }
    if (!worker.Finish()) return;
    phase.SetFinished(index);
  } catch (const std::exception& e) {
    if (guard == GuardLog::kFailure)
      utils::LogFailure(utils::Error(e.what()), where);
    else
      utils::LogError(e.what());
    phase.SetError();
  }
}

}  // namespace statistics::hourloop
