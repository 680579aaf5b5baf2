// The four workers of the company overview. Each reads one slice of its
// table row by row, counts per company in its own map and merges once per
// company.
#include <cstdio>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/settings.h"
#include "utils/db/row_stream.h"
#include "utils/log.h"
#include "utils/util.h"

namespace statistics::biz_hour_root {

namespace {

constexpr const char* kSqlUser =
    "select user_id,user_name,product_code,company_id from user where create_at >= ? and "
    "create_at < ?";
constexpr const char* kSqlOp =
    "select operator_id as user_id,action,company_id from log_op where operation_at >= ? and "
    "operation_at < ?";
constexpr const char* kSqlTask =
    "select log_task_hour.size,log_task_hour.operation,log_task_hour.traffic,project.company_id "
    "from log_task_hour LEFT JOIN project ON project.id=log_task_hour.project_id where "
    "finish_at > ? and finish_at <= ?";
constexpr const char* kSqlFile =
    "select log_file.user_id,log_file.operation,log_file.finish_size,project.company_id from "
    "log_file LEFT JOIN project ON project.id=log_file.project_id where operation_at >= ? and "
    "operation_at < ? and state in (?)";
// Operators whose marks are checked in one exchange with Redis.
constexpr size_t kMarkBatch = 256;

// The company's local record, made on first use.
common::BeanOverView& local(OverViewMap& m, const std::string& companyId) {
  auto [it, added] = m.try_emplace(companyId);
  if (added) it->second.CompanyId = companyId;
  return it->second;
}

// Folds the local map into hmOverView, one company per lock hold.
template <class Fn>
void merge(RootState* st, const OverViewMap& own, Fn add, bool printKeys = false) {
  for (const auto& [id, rec] : own) {
    if (printKeys) std::printf("\nkey = %s\n", id.c_str());
    std::lock_guard lock(st->mtx);
    auto [it, added] = st->hmOverView.try_emplace(id);
    if (added) it->second.CompanyId = rec.CompanyId;
    add(it->second, rec);
  }
}

void progress(RootState* st, int index) {
  hourloop::LogProgress(st->phase.title(), st->phase.rowCnt().load(), st->window.workDt, index);
}

// False, with the phase's error set, when the query failed or its rows ended
// on a lost connection.
bool readAll(RootState* st, const db::RowStream& q) {
  if (!q.status()) return true;
  st->phase.SetError();
  return false;
}

// The skeleton around a worker body: both Redis connections, the query, the
// guard. body(rows, conn) reads the rows, checks readAll before it merges, and
// returns false when it already reported a failure.
template <class Body>
void runWorker(RootState* st, const char* sql, const db::Args& args, int index, Body body) {
  std::optional<cache::Conn> conn, connUserInfo;
  try {
    conn = GetCacheConn(st, common::RedisDBIndex);
    if (!conn) return;
    connUserInfo = GetCacheConn(st, 1);
    if (!connUserInfo) return;
    db::RowStream rows(*common::DBmysqlLog, sql, args);
    if (!readAll(st, rows)) return;
    if (!body(rows, &*conn)) return;
    st->phase.SetFinished(index);
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    st->phase.SetError();
  }
}

}  // namespace

void DoUsUser(RootState* st, const std::string& start, const std::string& end, int index) {
  runWorker(st, kSqlUser, {start, end}, index, [&](db::RowStream& rows, cache::Conn*) {
    OverViewMap own;
    // Stored with the hour's other rows in its transaction, not here.
    std::vector<NewUser> users;
    for (; rows.Valid(); rows.Next()) {
      const db::Row& r = rows.row();
      if (r.size() < 4) throw std::runtime_error("user row has too few cells");
      progress(st, index);
      ++local(own, r[3]).CntN;
      st->phase.rowCnt().fetch_add(1);
      users.push_back({r[0], r[1], r[2]});
    }
    if (!readAll(st, rows)) return false;
    {
      std::lock_guard lock(st->mtx);
      st->newUsers.insert(st->newUsers.end(), std::make_move_iterator(users.begin()),
                          std::make_move_iterator(users.end()));
    }
    merge(st, own, [](auto& sh, const auto& o) { sh.CntN += o.CntN; });
    return true;
  });
}

void DoLogOp(RootState* st, const std::string& start, const std::string& end, int index) {
  runWorker(st, kSqlOp, {start, end}, index, [&](db::RowStream& rows, cache::Conn* conn) {
    OverViewMap own;
    // Operators this worker already checked: their mark is set for the rest
    // of the hour, so asking Redis again would only answer "already counted".
    std::unordered_set<std::string> checked;
    // Operators met for the first time here, with the company of that row,
    // checked kMarkBatch at a time.
    std::vector<std::string> pending, pendingCompany;
    std::vector<bool> repeat;
    // Counts the pending operators that this check marked. False, with the
    // phase's error set, when Redis failed to answer: an operator whose mark
    // cannot be read or set is neither counted nor skipped, the hour fails.
    auto check = [&] {
      if (ChkRepeatEach(pending, "is_c", conn, &repeat)) {
        st->phase.SetError();
        return false;
      }
      for (size_t i = 0; i < pending.size(); ++i)
        if (!repeat[i]) ++local(own, pendingCompany[i]).CntA;
      pending.clear();
      pendingCompany.clear();
      return true;
    };
    for (; rows.Valid(); rows.Next()) {
      const db::Row& r = rows.row();
      if (r.size() < 3) throw std::runtime_error("log_op row has too few cells");
      const std::string& operatorId = r[0];
      const std::string& companyId = r[2];
      if (operatorId.empty() || companyId.empty()) continue;
      progress(st, index);
      if (checked.insert(operatorId).second) {
        pending.push_back(operatorId);
        pendingCompany.push_back(companyId);
        if (pending.size() == kMarkBatch && !check()) return false;
      }
      st->phase.rowCnt().fetch_add(1);
    }
    if (!readAll(st, rows)) return false;
    if (!check()) return false;
    merge(
        st, own, [](auto& sh, const auto& o) { sh.CntA += o.CntA; }, true);
    std::fflush(stdout);
    return true;
  });
}

void DoLogTask(RootState* st, const std::string& start, const std::string& end, int index) {
  runWorker(st, kSqlTask, {start, end}, index, [&](db::RowStream& rows, cache::Conn*) {
    OverViewMap own;
    for (; rows.Valid(); rows.Next()) {
      const db::Row& r = rows.row();
      if (r.size() < 4) throw std::runtime_error("log_task_hour row has too few cells");
      progress(st, index);
      int64_t size = utils::Atoi64(r[0]);
      int64_t op = utils::Atoi(r[1]);
      int64_t traffic = utils::Atoi64(r[2]);
      if (op == 1) {
        auto& rec = local(own, r[3]);
        rec.Size += size;
        rec.TrafficUp += traffic;
      } else if (op == 2) {
        local(own, r[3]).TrafficDown += traffic;
      }
      st->phase.rowCnt().fetch_add(1);
    }
    if (!readAll(st, rows)) return false;
    merge(st, own, [](auto& sh, const auto& o) {
      sh.Size += o.Size;
      sh.TrafficUp += o.TrafficUp;
      sh.TrafficDown += o.TrafficDown;
    });
    return true;
  });
}

void DoLogFile(RootState* st, const std::string& start, const std::string& end, int index) {
  runWorker(st, kSqlFile, {start, end, std::string("2")}, index,
            [&](db::RowStream& rows, cache::Conn*) {
              OverViewMap own;
              for (; rows.Valid(); rows.Next()) {
                const db::Row& r = rows.row();
                if (r.size() < 4) throw std::runtime_error("log_file row has too few cells");
                progress(st, index);
                int64_t op = utils::Atoi(r[1]);
                int64_t finishSize = utils::Atoi64(r[2]);
                if (op == 4) local(own, r[3]).Size -= finishSize;
                st->phase.rowCnt().fetch_add(1);
              }
              if (!readAll(st, rows)) return false;
              merge(st, own, [](auto& sh, const auto& o) { sh.Size += o.Size; });
              return true;
            });
}

}  // namespace statistics::biz_hour_root
