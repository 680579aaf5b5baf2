/*
 * Wires the company overview into the generic hour loop: it supplies the callbacks that load the
 * companies, start the workers, save the hour and reset for the next one. The callbacks share one
 * RootState, in which the workers gather company totals and new users until OverViewSave turns
 * them into statements of the hour's batch. The Redis helpers let several workers agree on who
 * counts an operator, through one hash per hour whose key must be set before the phases start.
 * Start and Recompute run the same loop, so a recomputed hour takes the same path as a first
 * computation.
 */
#include "statistics/biz_hour_root/report_biz_hour_root.h"

#include <algorithm>
#include <initializer_list>

#include "statistics/common/fence.h"
#include "statistics/common/row_sink.h"
#include "statistics/common/settings.h"
#include "statistics/rollup/keep.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::biz_hour_root {

namespace {

constexpr const char* kStatusId = utils::kOverviewProgressId;

// Reads the company list into *m; false (logged) on failure.
bool loadCompanies(OverViewMap* m) {
  db::Rows rows;
  // The map is touched only after the query succeeds, so a failure leaves it as it came in. An
  // empty company table is a success with no entries.
  if (auto err = db::DoQuery(*common::DBmysqlLog, "select id from company", {}, &rows); !err.ok()) {
    utils::LogError("get company err = " + err.Text() + "\n");
    return false;
  }
  m->reserve(rows.size());
  for (const auto& r : rows) {
    std::string id = r.empty() ? std::string() : r[0];
    common::BeanOverView rec;
    rec.CompanyId = id;
    (*m)[id] = std::move(rec);
  }
  return true;
}

}  // namespace

bool InitGlobalA(RootState* st) {
  std::lock_guard lock(st->mtx);
  st->hmOverView = OverViewMap();
  return loadCompanies(&st->hmOverView);
}

// The query fills a local map before the lock is taken, so the mutex is held just for the
// replacement. A failed load still discards the old map, which keeps the finished hour's totals
// out of the next one.
bool OverViewClear(RootState* st) {
  OverViewMap fresh;
  bool loaded = loadCompanies(&fresh);
  std::lock_guard lock(st->mtx);
  st->hmOverView = loaded ? std::move(fresh) : OverViewMap();
  return loaded;
}

bool ClearMarks(RootState* st) {
  bool fenced = false;
  utils::Error err =
      common::DropMarks(&common::RedisConn, st->marksKey, st->window.workDt, &fenced);
  // Tested before err, so a refused lease ends in false and not in a FatalError, whatever err
  // holds.
  if (fenced) return false;
  if (!err.ok()) throw utils::FatalError(err);  // reported by DropMarks
  return true;
}

bool UpdateStatus(const std::string& dt, const std::string& code) {
  return hourloop::UpdateStatus(kStatusId, dt, code);
}

std::optional<cache::Conn> GetCacheConn(RootState* st, int64_t index) {
  return hourloop::SelectCacheConn(&st->phase, index);
}

namespace {

// The first failed command of a pipeline: an error reply, a transport
// failure, or a reply of a type other than those allowed.
utils::Error firstFailure(const std::vector<cache::Reply>& replies,
                          const std::vector<utils::Error>& errs, const char* command,
                          std::initializer_list<int> allowed) {
  for (size_t i = 0; i < replies.size(); ++i) {
    utils::Error err = errs[i];
    // The reply is dereferenced only when its error is ok. errs must therefore hold an entry for
    // every reply, in the same order.
    if (err.ok() && std::find(allowed.begin(), allowed.end(), replies[i]->type) == allowed.end())
      err = utils::Error(std::string("redis: unexpected reply type ") +
                         std::to_string(replies[i]->type) + " to " + command);
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace

utils::Error ChkRepeatEach(const std::string& key, const std::vector<std::string>& fields,
                           cache::Conn* conn, std::vector<bool>* repeat) {
  repeat->assign(fields.size(), false);
  std::vector<std::vector<std::string>> commands;
  commands.reserve(fields.size());
  for (const std::string& field : fields) commands.push_back({"HGET", key, field});
  std::vector<utils::Error> errs;
  std::vector<cache::Reply> got = conn->DoEach(commands, &errs);
  if (utils::Error err = firstFailure(got, errs, "HGET", {REDIS_REPLY_STRING, REDIS_REPLY_NIL});
      !err.ok())
    return err;
  // The fields without a value are marked here, unless another caller wins.
  std::vector<size_t> unmarked;
  // From here commands[j] belongs to fields[unmarked[j]]; both lists grow together so that the
  // second pipeline's replies can be mapped back.
  commands.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (got[i]->type != REDIS_REPLY_NIL) {
      (*repeat)[i] = true;
    } else {
      unmarked.push_back(i);
      commands.push_back({"HSETNX", key, fields[i], "1"});
    }
  }
  if (commands.empty()) return {};
  std::vector<cache::Reply> set = conn->DoEach(commands, &errs);
  if (utils::Error err = firstFailure(set, errs, "HSETNX", {REDIS_REPLY_INTEGER}); !err.ok())
    return err;
  // HSETNX answers 1 only to the caller that created the field. With o1 and o2 already marked and
  // o3 new, unmarked is {2}, the reply is 1 and repeat becomes {true, true, false}. A field given
  // twice in one call gets false for its first place and true for its second.
  for (size_t j = 0; j < unmarked.size(); ++j) (*repeat)[unmarked[j]] = set[j]->integer != 1;
  return {};
}

bool ChkRepeat(const std::string& key, const std::string& field, cache::Conn* conn,
               utils::Error* err) {
  std::vector<bool> repeat;
  *err = ChkRepeatEach(key, {field}, conn, &repeat);
  // On failure repeat[0] may still be its initial false, which would read as "count this
  // operator", so true is returned instead.
  return !(*err).ok() ? true : repeat[0];
}

bool OverViewSave(RootState* st, db::Batch* batch) {
  static const std::string kInsertUser =
      "insert into user_info_dt(user_id,user_name,product_code,dt) values(?,?,?,?)";
  static const std::string kInsert =
      "insert into cr_overview(cnt_n,cnt_a,size,traffic_up,traffic_down,dt,company_id) "
      "values(?,?,?,?,?,?,?)";
  static const std::string kLoadUser =
      common::LoadStatement("user_info_dt", "user_id,user_name,product_code,dt");
  const std::string& dt = st->window.workDt;
  // Deleting the hour's rows ahead of the inserts lets the same hour be saved again without
  // duplicates.
  if (!batch->Add("delete from user_info_dt where dt = ?", {dt})) return false;
  common::RowSink users(batch, kInsertUser, kLoadUser);
  const bool sent =
      st->newUsers.ForEach([&](std::string_view id, std::string_view name, std::string_view code) {
        // The order of these four texts must match the column lists of both kInsertUser and
        // kLoadUser.
        for (std::string_view text : {id, name, code, std::string_view(dt)}) users.Text(text);
        return users.EndRow();
      });
  // A refused row ends ForEach early and skips the flush; the overview statements are added only
  // after the user rows have been flushed.
  if (!sent || !users.Flush()) return false;
  if (!batch->Add("delete from cr_overview where dt = ?", {dt})) return false;
  for (const auto& [key, rec] : st->hmOverView) {
    utils::LogError("save key = " + key + ",companyid=" + rec.CompanyId + "\n");
    // The values follow kInsert's column order, where dt comes before company_id.
    if (!batch->Add(kInsert, {rec.CntN, rec.CntA, rec.Size, rec.TrafficUp, rec.TrafficDown, dt,
                              rec.CompanyId}))
      return false;
  }
  return true;
}

namespace {

// The loop over st: the company list, the four phases, the writer, the reset.
hourloop::HourLoop makeLoop(RootState* st) {
  // The callbacks keep the bare st pointer, so the RootState must outlive the returned loop.
  hourloop::HourLoop loop;
  loop.statusId = kStatusId;
  loop.init = [st] { return InitGlobalA(st); };
  loop.clearMarks = [st] {
    // The key comes from the hour's start, whereas the stored rows carry its end. dropMarks reuses
    // the key set here, so it has to run before the next hour's clearMarks replaces it.
    st->marksKey = common::MarksKey(st->window.workDtStart);
    return ClearMarks(st);
  };
  loop.dropMarks = [st] { return ClearMarks(st); };
  // Adapts a worker function to the phase signature by binding st as its first argument.
  auto worker = [st](auto fn) {
    return [st, fn](const std::string& s, const std::string& e, int i) { fn(st, s, e, i); };
  };
  loop.phases = {{"[us_user] ", "user", worker(DoUsUser)},
                 {"[log_op] ", "log_op", worker(DoLogOp)},
                 {"[log_task] ", "log_task_hour", worker(DoLogTask)},
                 {"[log_file] ", "log_file", worker(DoLogFile)}};
  loop.saves = {{"cr_overview", [st](db::Batch* batch, int64_t* rows) {
                   *rows = static_cast<int64_t>(st->hmOverView.size());
                   return OverViewSave(st, batch);
                 }}};
  loop.reset = [st] {
    {
      // The inner block releases the mutex before OverViewClear, which locks it again; std::mutex
      // is not recursive, so one hold across both would be invalid.
      std::lock_guard lock(st->mtx);
      st->newUsers.Clear();
    }
    return OverViewClear(st);
  };
  // As the phases read them: log_task_hour's hour is closed at its end.
  loop.sources = {{"user", "create_at", "crc32(user_id)", false, "seq"},
                  {"log_op", "operation_at", "id", false, "id"},
                  {"log_task_hour", "finish_at", "id", true, "id"},
                  {"log_file", "operation_at", "id", false, "id"}};
  loop.refreshHours = common::RefreshHours;
  loop.refreshFullHours = common::RefreshFullHours;
  // Overview rows carry the hour's end.
  loop.keepRollups = [](db::Batch* batch, const hourloop::HourWindow& w) {
    return rollup::KeepHourRollups(kStatusId, w.workDt, batch);
  };
  return loop;
}

}  // namespace

bool Start(hourloop::DriverFigures* figures) {
  // Declared before the loop so that it is destroyed after it, since the callbacks point into it.
  RootState st;
  hourloop::HourLoop loop = makeLoop(&st);
  loop.figures = figures;
  // The window and phase passed here are the ones inside st, which is how the callbacks and
  // workers see the current hour and the error flag.
  return hourloop::RunHours(loop, &st.window, &st.phase);
}

bool Recompute(const hourloop::HourRange& range, hourloop::DriverFigures* figures) {
  RootState st;
  hourloop::HourLoop loop = makeLoop(&st);
  loop.figures = figures;
  return hourloop::RecomputeHours(loop, range, &st.window, &st.phase);
}

}  // namespace statistics::biz_hour_root
