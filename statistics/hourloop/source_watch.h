// The refresh window's watch of the log tables (cr_source_watch): which
// computed hours may have changed, found from the rows that came in since the
// last check instead of by reading the whole window again.
//
// Per driver and log table the watch keeps the highest id the last check saw
// and the ids below it that were missing then. A check reads the rows above
// that id (a range of the primary key, or of the id's own index) and the
// missing ids (key lookups), and names the hours those rows belong to; only
// those hours are fingerprinted again.
//
// Ids are taken in order but not committed in order: a transaction that took
// a smaller id can commit after a check saw a larger one. Its id was missing
// at that check, so it is remembered and looked up by every later check until
// found. A missing id is forgotten once the window's start has passed the
// time it was first seen missing by kMarginHours: a log row is written after
// the time that places it in its hour (the margin covers the writers' clocks),
// so a row that commits later belongs to an hour that has left the window.
//
// A table's whole window is read (a full pass, as without a watch):
// - while its watch is younger than the window and the margin: the rows in
//   flight when it started (first check, another window setting, too many
//   missing ids) are not known by id;
// - when the last full pass is fullEveryHours old (0: every run); this also
//   sees rows deleted from the window, which no new id shows;
// - on every run for a table without its id column (SourceTable::idColumn).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "statistics/hourloop/fingerprint.h"
#include "utils/db/batch.h"
#include "utils/error.h"

namespace statistics::hourloop {

// Hours between the window's start passing the time an id was seen missing
// and that id being forgotten (also the watch's age beyond the window after
// which it needs no full pass).
constexpr int64_t kMarginHours = 1;
// Missing ids one table keeps at most; past that its watch starts again.
constexpr size_t kMaxMissingIds = 100000;

// Ids seen missing by one check.
struct MissingIds {
  std::string seenAt;  // database time of the check
  std::vector<int64_t> ids;
};

// One table's watch as stored.
struct TableWatch {
  std::string table;
  int64_t highId = 0;
  std::vector<MissingIds> missing;  // oldest first
  int64_t windowHours = 0;
  std::string since;   // when the watch (re)started
  std::string fullAt;  // when its whole window was last read
};

struct WatchPolicy {
  std::string mark;  // the progress mark: the window is [mark - windowHours, mark)
  std::string now;   // the report database's time
  int64_t windowHours = 0;
  int64_t fullEveryHours = 0;
};

struct WatchCheck {
  // Hour starts named by rows new since the last check (any hour).
  std::set<std::string> hours;
  std::vector<SourceTable> fullTables;  // to read over the whole window
  std::vector<SourceTable> newTables;   // to read for the named hours only
  std::vector<std::string> unwatched;   // tables without their id column
  std::vector<TableWatch> next;         // to store once the changed hours are replaced
  int64_t newRows = 0;                  // rows above the last high ids
  int64_t foundMissing = 0;             // missing ids found now
  int64_t keptMissing = 0;              // missing ids still looked for
};

// Reads statusId's watch and what came into tables since (DBmysqlLog,
// DBmysqlReport). Writes nothing.
utils::Error CheckSources(const std::string& statusId, const std::vector<SourceTable>& tables,
                          const WatchPolicy& policy, WatchCheck* out);

// Adds the storing of watches to batch. False once the batch failed.
bool AddWatch(db::Batch* batch, const std::string& statusId,
              const std::vector<TableWatch>& watches);

// The text form of missing_ids and back; false for a text that does not parse.
std::string EncodeMissing(const std::vector<MissingIds>& missing);
bool DecodeMissing(const std::string& text, std::vector<MissingIds>* out);

}  // namespace statistics::hourloop
