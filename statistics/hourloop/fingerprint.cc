#include "statistics/hourloop/fingerprint.h"

#include "statistics/common/settings.h"
#include "utils/dt.h"

namespace statistics::hourloop {

namespace {

// The grouped aggregate of one table over a range; the hour of a row is that
// of its time, one second earlier for a range closed at its end.
std::string sourceSql(const SourceTable& t) {
  std::string at = t.endInclusive ? t.timeColumn + " - interval 1 second" : t.timeColumn;
  std::string range = t.endInclusive ? t.timeColumn + " > ? and " + t.timeColumn + " <= ?"
                                     : t.timeColumn + " >= ? and " + t.timeColumn + " < ?";
  return "select date_format(" + at + ", '%Y-%m-%d %H:00:00') as h, count(*), coalesce(sum(" +
         t.value + "), 0) from `" + t.table + "` where " + range + " group by h";
}

}  // namespace

utils::Error ReadSourceFingerprints(const std::vector<SourceTable>& tables, const std::string& from,
                                    const std::string& to, Fingerprints* out) {
  out->clear();
  for (std::string h = from; h < to; h = utils::AddOneHour(h))
    for (const auto& t : tables) (*out)[h][t.table] = TableFingerprint{};
  for (const auto& t : tables) {
    db::Rows rows;
    if (auto err = db::Query(*common::DBmysqlLog, sourceSql(t), {from, to}, &rows)) return err;
    for (const auto& r : rows) {
      if (r.size() < 3 || !out->count(r[0])) continue;
      (*out)[r[0]][t.table] = TableFingerprint{std::stoll(r[1]), r[2]};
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
                           {statusId, from, to}, &rows))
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
