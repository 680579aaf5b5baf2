// The source fingerprint of a computed hour: per log table that the hour
// reads, the rows in the hour's range and the sum of one column over them.
// Read with range aggregates on the tables' time indexes (the summed column
// is in the index, so no row is fetched). Stored with the hour, in its
// transaction (cr_source_fingerprint); a later difference means rows came
// in (or went) after the hour was computed. A row changed in place without
// a new id is not seen: such a change still needs -recompute.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/db/batch.h"
#include "utils/error.h"

namespace statistics::hourloop {

// A log table as a driver's hour reads it.
struct SourceTable {
  std::string table;       // the name stored in log_table
  std::string timeColumn;  // the indexed column the hour's range is on
  std::string value;       // the summed expression (a column of the index)
  // The hour's range is (start, end] instead of [start, end).
  bool endInclusive = false;
  // A column that numbers the rows in the order they are written, first
  // column of an index (the refresh window's watch, source_watch.h); empty:
  // none, the window is read whole on every check.
  std::string idColumn;
};

struct TableFingerprint {
  int64_t rows = 0;
  std::string sum = "0";  // decimal text
  bool operator==(const TableFingerprint&) const = default;
};
// Log table -> its figures, for one hour.
using HourFingerprint = std::map<std::string, TableFingerprint>;
// Hour start -> its fingerprint.
using Fingerprints = std::map<std::string, HourFingerprint>;

// The fingerprints of the hours starting in [from, to) as the log tables
// hold them now (DBmysqlLog): every hour of the range, every table, zero
// where no row is. One statement per table and 24 hours.
utils::Error ReadSourceFingerprints(const std::vector<SourceTable>& tables, const std::string& from,
                                    const std::string& to, Fingerprints* out);

// The same for the listed hour starts only.
utils::Error ReadHourFingerprints(const std::vector<SourceTable>& tables,
                                  const std::vector<std::string>& hours, Fingerprints* out);

// The stored fingerprints of statusId's hours starting in [from, to)
// (DBmysqlReport); hours computed without one are absent.
utils::Error ReadStoredFingerprints(const std::string& statusId, const std::string& from,
                                    const std::string& to, Fingerprints* out);

// The stored hours whose source differs now, oldest first.
std::vector<std::string> ChangedHours(const Fingerprints& stored, const Fingerprints& source);

// Adds the storing of hour's fingerprint to batch (replacing the one there);
// refreshed marks the hour as recomputed because its source changed. False
// once the batch failed.
bool AddFingerprint(db::Batch* batch, const std::string& statusId, const std::string& hourStart,
                    const HourFingerprint& fp, bool refreshed);

}  // namespace statistics::hourloop
