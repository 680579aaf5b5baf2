// The rollups kept with the hour. A driver's rollups cover the hours of its
// span [span_start, span_end) (cr_rollup_span, in the hourly rows' own dt):
// for every period that meets the span, each rollup row holds exactly the
// hourly rows of that period inside the span. Readers take a period from the
// rollups only when it lies inside the span whole.
//
// KeepHour adds to the hour's transaction, after the hour's new rows, what
// keeps that true for the hour whose rows carry dt:
//   - the hour right after the span (the hourly run): its rows are added to
//     their day and month rows, and the span grows by the hour;
//   - an hour inside the span (-recompute, the refresh window): its day is
//     made again from the day's hours, its month from the month's days;
//   - an hour before the span: nothing (it is read from the hourly rows);
//   - no span yet, or an hour past its end: the span starts again at the
//     hour, its day and month holding only that hour.
// The span is read here (only the lease holder changes it).
#pragma once

#include <string>

#include "utils/db/batch.h"
#include "utils/error.h"

namespace statistics::rollup {

struct Span {
  std::string start;  // empty: no span
  std::string end;
};

// Reads the driver's span; an empty one when it has none.
utils::Error ReadSpan(const std::string& statusId, Span* out);

// The statements for the hour at dt (see above), added to batch; false when
// the batch has failed (its error says why).
bool KeepHour(const std::string& statusId, const std::string& dt, const Span& span,
              db::Batch* batch);

// ReadSpan, then KeepHour: the read's error, or the batch's.
utils::Error KeepHourRollups(const std::string& statusId, const std::string& dt, db::Batch* batch);

}  // namespace statistics::rollup
