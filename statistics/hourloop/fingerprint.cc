/*
 * Counts and sums log rows per hour and keeps those figures in the report database, so that a
 * later comparison shows which computed hours no longer match their source. A range is first
 * expanded into hour starts, so both source reads share one path: a thread per table runs the
 * statements, and the results are merged into one map after the threads end. Stored figures come
 * back in the same map shape, ready for ChangedHours. AddFingerprint puts its upserts into the
 * caller's batch, so they commit or fail with the hour.
 */
#include "statistics/hourloop/fingerprint.h"

#include <algorithm>
#include <thread>

#include "statistics/common/settings.h"
#include "utils/dt.h"

namespace statistics::hourloop {

namespace {

// Hours per statement of the source read.
constexpr size_t kHoursPerQuery = 24;

// One plain range aggregate per hour, joined with union all: each is a range
// scan of the time index alone, where one query grouped by hour would sort
// every row of the window.
std::string sourceSql(const SourceTable& t, size_t hours) {
  // A row stamped exactly 06:00:00 counts for the hour starting 05:00:00 when endInclusive is set,
  // else for the one starting 06:00:00.
  std::string range = t.endInclusive ? t.timeColumn + " > ? and " + t.timeColumn + " <= ?"
                                     : t.timeColumn + " >= ? and " + t.timeColumn + " < ?";
  // An aggregate without group by returns a row even when nothing matches, and coalesce turns its
  // null sum into 0, so an empty hour still gets figures.
  std::string one =
      "select ?, count(*), coalesce(sum(" + t.value + "), 0) from `" + t.table + "` where " + range;
  std::string sql = one;
  for (size_t i = 1; i < hours; ++i) sql += " union all " + one;
  return sql;
}

}  // namespace

utils::Error ReadSourceFingerprints(const std::vector<SourceTable>& tables, const std::string& from,
                                    const std::string& to, Fingerprints* out) {
  std::vector<std::string> hours;
  for (std::string h = from; h < to; h = utils::AddOneHour(h)) hours.push_back(h);
  return ReadHourFingerprints(tables, hours, out);
}

utils::Error ReadHourFingerprints(const std::vector<SourceTable>& tables,
                                  const std::vector<std::string>& hours, Fingerprints* out) {
  out->clear();
  // The tables are read side by side, each on a connection of its own: each
  // read is a scan of one index, and the hour's phases wait for them all.
  std::vector<db::Rows> rows(tables.size());
  std::vector<utils::Error> errors(tables.size());
  {
    // Each thread writes only its own slot of rows and errors, so no lock is needed; the closing
    // brace joins them all before the slots are read.
    std::vector<std::jthread> readers;
    for (size_t t = 0; t < tables.size(); ++t) {
      readers.emplace_back([&, t] {
        // 50 hours go out as statements of 24, 24 and 2.
        for (size_t first = 0; first < hours.size(); first += kHoursPerQuery) {
          size_t n = std::min(kHoursPerQuery, hours.size() - first);
          db::Args args;
          // Three arguments per hour, in sourceSql's placeholder order: the label returned as the
          // map key, then the range's start and end.
          for (size_t i = first; i < first + n; ++i) {
            args.push_back(hours[i]);
            args.push_back(hours[i]);
            args.push_back(utils::AddOneHour(hours[i]));
          }
          db::Rows part;
          if (errors[t] = db::Query(*common::DBmysqlLog, sourceSql(tables[t], n), args, &part);
              !errors[t].ok())
            return;
          for (auto& r : part) rows[t].push_back(std::move(r));
        }
      });
    }
  }
  for (size_t t = 0; t < tables.size(); ++t) {
    // On failure out may already hold the figures of earlier tables, so it is usable only after
    // success.
    if (!errors[t].ok()) return errors[t];
    for (const auto& r : rows[t]) {
      if (r.size() < 3) return utils::Error("fingerprint of " + tables[t].table + ": short row");
      (*out)[r[0]][tables[t].table] = TableFingerprint{std::stoll(r[1]), r[2]};
    }
  }
  return {};
}

utils::Error ReadStoredFingerprints(const std::string& statusId, const std::string& from,
                                    const std::string& to, Fingerprints* out) {
  out->clear();
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlReport,
                           "select dt, log_table, row_count, value_sum from cr_source_fingerprint "
                           "where status_id = ? and dt >= ? and dt < ?",
                           {statusId, from, to}, &rows);
      !err.ok())
    return err;
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    (*out)[r[0]][r[1]] = TableFingerprint{std::stoll(r[2]), r[3]};
  }
  return {};
}

std::vector<std::string> ChangedHours(const Fingerprints& stored, const Fingerprints& source) {
  std::vector<std::string> changed;
  for (const auto& [hour, fp] : stored) {
    auto now = source.find(hour);
    if (now == source.end()) continue;
    // Only tables present in source are compared, so a caller may pass a partial read; a table
    // without stored figures counts as changed.
    for (const auto& [table, figures] : now->second) {
      auto was = fp.find(table);
      if (was == fp.end() || !(was->second == figures)) {
        changed.push_back(hour);
        break;
      }
    }
  }
  return changed;  // map order: oldest first
}

bool AddFingerprint(db::Batch* batch, const std::string& statusId, const std::string& hourStart,
                    const HourFingerprint& fp, bool refreshed) {
  // An ordinary computation passes null for refreshed_at, and coalesce then keeps the time of an
  // earlier refresh.
  static const std::string kUpsert =
      "insert into cr_source_fingerprint(status_id,dt,log_table,row_count,value_sum,computed_at,"
      "refreshed_at) values(?,?,?,?,?,utc_timestamp(),if(?,utc_timestamp(),null)) "
      "on duplicate key update row_count = values(row_count), value_sum = values(value_sum), "
      "computed_at = values(computed_at), "
      "refreshed_at = coalesce(values(refreshed_at), refreshed_at)";
  for (const auto& [table, f] : fp) {
    if (!batch->Add(kUpsert,
                    {statusId, hourStart, table, f.rows, f.sum, int64_t{refreshed ? 1 : 0}}))
      return false;
  }
  return true;
}

}  // namespace statistics::hourloop
