// What one driver did in one run, for the job's metrics file: how many hours
// it finished, and the duration and row counts of the last one. Filled by the
// hour loop on the main thread; read by the entry after the drivers returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace statistics::hourloop {

struct TableRows {
  std::string table;
  int64_t rows = 0;
};

struct DriverFigures {
  int64_t hoursComputed = 0;
  // Of the last hour finished in this run; 0 when none was.
  double lastHourSeconds = 0;
  std::vector<TableRows> rowsRead;     // per log table (one entry per phase)
  std::vector<TableRows> rowsWritten;  // per report table (one entry per save)
  // The refresh window after the catch-up: hours recomputed because their
  // source changed after they were computed, and the oldest of them (hour
  // start; empty when none).
  int64_t hoursRefreshed = 0;
  std::string oldestChanged;
  // Log tables whose whole window the re-check read (0: only what came in
  // since the last check).
  int64_t refreshFullTables = 0;
};

}  // namespace statistics::hourloop
