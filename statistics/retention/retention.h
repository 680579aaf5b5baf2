// [morla_statistics] keep_hourly_days: after a run's hours, drops the monthly
// partitions of the hourly tables all of whose hours are older than that
// many days by the report database's clock; the rollups stay. Per driver:
//   - only months inside the driver's rollup span (cr_rollup_span) are
//     dropped, and none while a row to drop lies before the span (hours that
//     only the hourly rows hold: `statistics -rollup` first; logged);
//   - where the hourly rows now begin is stored first, in a fenced
//     transaction (cr_hourly_detail, see detail.h), then the partitions are
//     dropped; a run that fails between them leaves rows that the record
//     already calls gone, and the next run drops them.
// False (logged) when a statement failed.
#pragma once

#include <cstdint>

namespace statistics::retention {

bool DropOldHours(int64_t keepDays);

}  // namespace statistics::retention
