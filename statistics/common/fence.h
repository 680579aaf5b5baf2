// The run's writes under its lease. Every write of a run to the report
// database is one fenced transaction (JobLease::Fence): it commits only while
// the run still holds the lease by the database's own check. The Redis flush
// of the job's index cannot join that transaction, so it is bounded in time
// instead: the lease is confirmed in the database, and Redis flushes only
// while its own clock says that less than the lease's expiry has passed since
// before that confirmation, within which no other run can have taken the
// lease and set marks of its own.
//
// Without a run lease (RunLease null) the writes and the flush are plain.
#pragma once

#include <source_location>
#include <string>

#include "utils/cache/redis.h"
#include "utils/db/batch.h"

namespace statistics::common {

// Fences batch by the run's lease, when there is one.
void FenceBatch(db::Batch* batch);

// Commits batch; when its fence refused it, marks the lease lost and logs
// that once (for dt). The batch's error otherwise, not logged: the caller
// reports it (db::ReportFailure).
utils::Error FinishFenced(db::Batch* batch, const std::string& dt, bool* fenced);

// One statement as a fenced transaction; see FinishFenced. A failure of the
// batch is reported here, with where.
utils::Error ExecFenced(const std::string& sql, db::Args args, const std::string& dt, bool* fenced,
                        std::source_location where = std::source_location::current());

// Flushes conn's selected database within the lease as described above.
// *fenced is set when the lease was not confirmed in time (nothing flushed;
// logged). A Redis or database failure is reported here, with where
// (utils::LogFailure, db::ReportFailure), and returned.
utils::Error FlushMarks(cache::Conn* conn, const std::string& dt, bool* fenced,
                        std::source_location where = std::source_location::current());

// The run's operator marks of the hour starting at hourStart: one hash in
// the job's index, "op_marks:" + the lease's run id + ":" + hourStart, one
// field per operator. Runs never share a key, so a run that lost its lease
// cannot change what another run counts, and no run removes another's
// marks except the flush at start (what a crashed run left). Without a run
// lease the run id is "pid" + this process's id.
std::string MarksKey(const std::string& hourStart);

// Deletes key from conn's selected database within the lease, as FlushMarks
// flushes; the same *fenced and reporting.
utils::Error DropMarks(cache::Conn* conn, const std::string& key, const std::string& dt,
                       bool* fenced, std::source_location where = std::source_location::current());

}  // namespace statistics::common
