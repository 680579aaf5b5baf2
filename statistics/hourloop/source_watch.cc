#include "statistics/hourloop/source_watch.h"

#include <charconv>
#include <map>
#include <optional>
#include <thread>

#include "statistics/common/settings.h"
#include "utils/db/row_stream.h"
#include "utils/dt.h"

namespace statistics::hourloop {

namespace {

// Missing ids per lookup statement.
constexpr size_t kIdsPerLookup = 1000;

int64_t seconds(const std::string& dt) { return utils::ParseDateTime(dt).value_or(0); }

bool parseInt(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The start of the hour a row belongs to, as the hour's range is taken.
std::string hourExpr(const SourceTable& t) {
  std::string at = t.endInclusive ? "(" + t.timeColumn + " - interval 1 second)" : t.timeColumn;
  return "date_format(" + at + ", '%Y-%m-%d %H:00:00')";
}

// One table's part of the check.
struct TableCheck {
  std::set<std::string> hours;
  TableWatch next;
  bool full = false;
  bool unwatched = false;
  int64_t newRows = 0;
  int64_t found = 0;
  utils::Error err;
};

// Whether t has its id column (asked of the server, once per check).
utils::Error hasIdColumn(const SourceTable& t, bool* has) {
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlLog,
                           "select count(*) from information_schema.columns where table_schema = "
                           "database() and table_name = ? and column_name = ?",
                           {t.table, t.idColumn}, &rows);
      !err.ok())
    return err;
  *has = !rows.empty() && !rows[0].empty() && rows[0][0] != "0";
  return {};
}

// Starts t's watch at its present highest id.
utils::Error restart(const SourceTable& t, const WatchPolicy& p, TableCheck* c) {
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlLog,
                           "select coalesce(max(" + t.idColumn + "), 0) from `" + t.table + "`", {},
                           &rows);
      !err.ok())
    return err;
  int64_t high = 0;
  if (rows.empty() || rows[0].empty() || !parseInt(rows[0][0], &high))
    return utils::Error("highest id of " + t.table + ": not a number");
  c->next = TableWatch{t.table, high, {}, p.windowHours, p.now, p.now};
  c->full = true;
  return {};
}

// Looks the kept missing ids of prev up; those found name their hours, those
// still missing and not yet old go to c->next.
utils::Error lookUpMissing(const SourceTable& t, const TableWatch& prev, const WatchPolicy& p,
                           TableCheck* c) {
  int64_t windowStart = seconds(p.mark) - p.windowHours * 3600;
  std::vector<int64_t> ids;
  for (const auto& m : prev.missing) {
    if (seconds(m.seenAt) + kMarginHours * 3600 < windowStart) continue;  // too old to matter
    ids.insert(ids.end(), m.ids.begin(), m.ids.end());
  }
  std::set<int64_t> found;
  for (size_t first = 0; first < ids.size(); first += kIdsPerLookup) {
    size_t n = std::min(kIdsPerLookup, ids.size() - first);
    std::string sql = "select " + t.idColumn + ", " + hourExpr(t) + " from `" + t.table +
                      "` where " + t.idColumn + " in (?";
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    db::Args args(ids.begin() + first, ids.begin() + first + n);
    db::Rows rows;
    if (auto err = db::Query(*common::DBmysqlLog, sql, args, &rows); !err.ok()) return err;
    for (const auto& r : rows) {
      int64_t id = 0;
      if (r.size() < 2 || !parseInt(r[0], &id)) continue;
      found.insert(id);
      c->hours.insert(r[1]);
    }
  }
  c->found = static_cast<int64_t>(found.size());
  for (const auto& m : prev.missing) {
    if (seconds(m.seenAt) + kMarginHours * 3600 < windowStart) continue;
    MissingIds kept{m.seenAt, {}};
    for (int64_t id : m.ids)
      if (!found.count(id)) kept.ids.push_back(id);
    if (!kept.ids.empty()) c->next.missing.push_back(std::move(kept));
  }
  return {};
}

// The rows of t that belong to an hour before the window's end.
std::string beforeEnd(const SourceTable& t) {
  return t.timeColumn + (t.endInclusive ? " <= ?" : " < ?");
}

// The ids in (from, to] that no row has, added to *gaps unless that makes
// more than kMaxMissingIds with kept (then *overflow).
utils::Error readGaps(const SourceTable& t, int64_t from, int64_t to, size_t kept, MissingIds* gaps,
                      bool* overflow) {
  db::RowStream rows(*common::DBmysqlLog,
                     "select " + t.idColumn + " from `" + t.table + "` where " + t.idColumn +
                         " > ? and " + t.idColumn + " <= ? order by " + t.idColumn,
                     {from, to});
  int64_t expect = from + 1;
  auto skip = [&](int64_t upTo) {  // expect .. upTo - 1 are missing
    if (upTo <= expect || *overflow) return;
    if (kept + gaps->ids.size() + static_cast<size_t>(upTo - expect) > kMaxMissingIds) {
      *overflow = true;
      gaps->ids.clear();
      return;
    }
    for (int64_t g = expect; g < upTo; ++g) gaps->ids.push_back(g);
  };
  for (; rows.Valid(); rows.Next()) {
    int64_t id = 0;
    if (rows.row().empty() || !parseInt(rows.row()[0], &id))
      return utils::Error("new rows of " + t.table + ": not an id");
    skip(id);
    expect = id + 1;
  }
  if (!rows.status().ok()) return rows.status();
  skip(to + 1);
  return {};
}

// Reads what came into t above prev's highest id: the new highest id, the
// ids missing below it, and the hours before the window's end that new rows
// belong to. One aggregate over the id range first; the ids themselves only
// when some are missing, and the rows' hours only for rows before the
// window's end (in steady state the new rows are those of the hours after it).
// *overflow: more missing ids than are kept.
utils::Error readNewRows(const SourceTable& t, const TableWatch& prev, const WatchPolicy& p,
                         size_t kept, TableCheck* c, bool* overflow) {
  const std::string& id = t.idColumn;
  db::Rows agg;
  if (auto err = db::Query(*common::DBmysqlLog,
                           "select count(*), coalesce(max(" + id + "), 0), coalesce(sum(" +
                               beforeEnd(t) + "), 0) from `" + t.table + "` where " + id + " > ?",
                           {p.mark, prev.highId}, &agg);
      !err.ok())
    return err;
  int64_t n = 0, high = 0, early = 0;
  if (agg.empty() || agg[0].size() < 3 || !parseInt(agg[0][0], &n) || !parseInt(agg[0][1], &high) ||
      !parseInt(agg[0][2], &early))
    return utils::Error("new rows of " + t.table + ": not a number");
  if (n == 0) return {};
  c->newRows = n;
  c->next.highId = high;
  // With none missing in (prev, high], no row of that range can still come,
  // and the figures above are whole. Otherwise the missing ids are read
  // before the hours: a row that commits in between is then among the hours
  // or among the missing ids.
  bool gapsSeen = high - prev.highId > n;
  if (gapsSeen) {
    MissingIds gaps{p.now, {}};
    if (auto err = readGaps(t, prev.highId, high, kept, &gaps, overflow); !err.ok()) return err;
    if (!gaps.ids.empty()) c->next.missing.push_back(std::move(gaps));
  }
  if (early == 0 && !gapsSeen) return {};
  db::Rows hours;
  if (auto err = db::Query(*common::DBmysqlLog,
                           "select distinct " + hourExpr(t) + " from `" + t.table + "` where " +
                               id + " > ? and " + id + " <= ? and " + beforeEnd(t),
                           {prev.highId, high, p.mark}, &hours);
      !err.ok())
    return err;
  for (const auto& r : hours)
    if (!r.empty()) c->hours.insert(r[0]);
  return {};
}

utils::Error checkTable(const SourceTable& t, const std::optional<TableWatch>& prev,
                        const WatchPolicy& p, TableCheck* c) {
  if (t.idColumn.empty()) {
    c->full = c->unwatched = true;
    return {};
  }
  bool has = false;
  if (auto err = hasIdColumn(t, &has); !err.ok()) return err;
  if (!has) {
    c->full = c->unwatched = true;
    return {};
  }
  if (!prev || prev->windowHours != p.windowHours) return restart(t, p, c);
  c->next = TableWatch{t.table, prev->highId, {}, p.windowHours, prev->since, prev->fullAt};
  if (auto err = lookUpMissing(t, *prev, p, c); !err.ok()) return err;
  size_t kept = 0;
  for (const auto& m : c->next.missing) kept += m.ids.size();
  bool overflow = false;
  if (auto err = readNewRows(t, *prev, p, kept, c, &overflow); !err.ok()) return err;
  if (c->newRows == 0) {
    // Nothing above the mark: a table emptied or loaded anew (its ids taken
    // from the start again) has a highest id below it.
    TableCheck now;
    if (auto err = restart(t, p, &now); !err.ok()) return err;
    if (now.next.highId < prev->highId) {
      *c = std::move(now);
      return {};
    }
  }
  if (overflow) {
    // Too many ids to remember: the watch starts again from here, and the
    // whole window is read until the ids missing now no longer matter.
    c->next.missing.clear();
    c->next.since = p.now;
  }
  int64_t windowStart = seconds(p.mark) - p.windowHours * 3600;
  bool young = windowStart <= seconds(c->next.since) + kMarginHours * 3600;
  bool due =
      p.fullEveryHours <= 0 || seconds(p.now) >= seconds(c->next.fullAt) + p.fullEveryHours * 3600;
  c->full = young || due;
  if (c->full) c->next.fullAt = p.now;
  return {};
}

utils::Error readWatches(const std::string& statusId, std::map<std::string, TableWatch>* out) {
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlReport,
                           "select log_table, high_id, missing_ids, window_hours, watch_since, "
                           "full_at from cr_source_watch where status_id = ?",
                           {statusId}, &rows);
      !err.ok())
    return err;
  for (const auto& r : rows) {
    TableWatch w;
    if (r.size() < 6 || !parseInt(r[1], &w.highId) || !parseInt(r[3], &w.windowHours) ||
        !DecodeMissing(r[2], &w.missing))
      continue;  // not understood: the table's watch starts again
    w.table = r[0];
    w.since = r[4];
    w.fullAt = r[5];
    (*out)[w.table] = std::move(w);
  }
  return {};
}

}  // namespace

std::string EncodeMissing(const std::vector<MissingIds>& missing) {
  std::string text;
  for (const auto& m : missing) {
    if (!text.empty()) text += '\n';
    text += m.seenAt;
    char sep = '\t';
    for (int64_t id : m.ids) {
      text += sep;
      text += std::to_string(id);
      sep = ',';
    }
  }
  return text;
}

bool DecodeMissing(const std::string& text, std::vector<MissingIds>* out) {
  out->clear();
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    MissingIds m{std::string(line.substr(0, tab)), {}};
    if (!utils::ParseDateTime(m.seenAt)) return false;
    std::string_view ids = line.substr(tab + 1);
    while (!ids.empty()) {
      size_t comma = ids.find(',');
      int64_t id = 0;
      if (!parseInt(ids.substr(0, comma), &id)) return false;
      m.ids.push_back(id);
      ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    }
    out->push_back(std::move(m));
  }
  return true;
}

utils::Error CheckSources(const std::string& statusId, const std::vector<SourceTable>& tables,
                          const WatchPolicy& policy, WatchCheck* out) {
  *out = WatchCheck{};
  std::map<std::string, TableWatch> stored;
  if (auto err = readWatches(statusId, &stored); !err.ok()) return err;
  // The tables side by side, each on a connection of its own, as the
  // fingerprints are read.
  std::vector<TableCheck> checks(tables.size());
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < tables.size(); ++i) {
      readers.emplace_back([&, i] {
        auto it = stored.find(tables[i].table);
        std::optional<TableWatch> prev;
        if (it != stored.end()) prev = it->second;
        checks[i].err = checkTable(tables[i], prev, policy, &checks[i]);
      });
    }
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    TableCheck& c = checks[i];
    if (!c.err.ok()) return c.err;
    (c.full ? out->fullTables : out->newTables).push_back(tables[i]);
    if (c.unwatched) {
      out->unwatched.push_back(tables[i].table);
      continue;
    }
    out->hours.insert(c.hours.begin(), c.hours.end());
    out->newRows += c.newRows;
    out->foundMissing += c.found;
    for (const auto& m : c.next.missing) out->keptMissing += static_cast<int64_t>(m.ids.size());
    out->next.push_back(std::move(c.next));
  }
  return {};
}

bool AddWatch(db::Batch* batch, const std::string& statusId,
              const std::vector<TableWatch>& watches) {
  static const std::string kUpsert =
      "insert into cr_source_watch(status_id,log_table,high_id,missing_ids,window_hours,"
      "watch_since,full_at,checked_at) values(?,?,?,?,?,?,?,utc_timestamp()) "
      "on duplicate key update high_id = values(high_id), missing_ids = values(missing_ids), "
      "window_hours = values(window_hours), watch_since = values(watch_since), "
      "full_at = values(full_at), checked_at = values(checked_at)";
  for (const auto& w : watches) {
    if (!batch->Add(kUpsert, {statusId, w.table, w.highId, EncodeMissing(w.missing), w.windowHours,
                              w.since, w.fullAt}))
      return false;
  }
  return true;
}

}  // namespace statistics::hourloop
