// The four workers of the company overview. Each reads one slice of its
// table row by row (hourloop/row_worker.h), counts per company in its own
// map by its counting rule (count_rules.h) and merges once per company.
#include <cstdio>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>

#include "statistics/biz_hour_root/count_rules.h"
#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/row_worker.h"
#include "utils/stored_codes.h"

namespace statistics::biz_hour_root {

namespace {

using hourloop::GuardLog;
using hourloop::RunRowWorker;

// Operators whose marks are checked in one exchange with Redis.
constexpr size_t kMarkBatch = 256;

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

// The two Redis connections every worker holds for its life: the job's
// index (the operator marks) and database 1 (no command beyond the
// selection).
struct Conns {
  // False when either selection failed (logged, the phase's error set).
  bool Open(RootState* st) {
    marks = GetCacheConn(st, common::RedisDBIndex);
    if (!marks) return false;
    userInfo = GetCacheConn(st, 1);
    return userInfo.has_value();
  }

  std::optional<cache::Conn> marks, userInfo;
};

// A worker whose rows only count into its own company records.
template <class RowT, void (*count)(const RowT&, CompanyCounts*), class Merge>
struct CompanyWorker {
  using Row = RowT;
  explicit CompanyWorker(RootState* state) : st(state) {}

  bool Start() { return conns.Open(st); }
  bool Count(const Row& row) {
    count(row, &own);
    return true;
  }
  bool Finish() {
    merge(st, own.map, Merge{});
    return true;
  }

  RootState* st;
  Conns conns;
  CompanyCounts own;
};

// New users: counted per company, and kept for user_info_dt, which is stored
// with the hour's other rows in its transaction.
struct UserWorker {
  using Row = common::UserRow;
  explicit UserWorker(RootState* state) : st(state) {}

  bool Start() { return conns.Open(st); }
  bool Count(const Row& row) {
    CountUser(row, &own);
    users.Add(row.userId, row.userName, row.productCode);
    return true;
  }
  bool Finish() {
    {
      std::lock_guard lock(st->mtx);
      st->newUsers.Append(std::move(users));
    }
    merge(st, own.map, MergeUsers{});
    return true;
  }

  RootState* st;
  Conns conns;
  CompanyCounts own;
  NewUsers users;
};

// Active operators: each counted once per hour, by the worker whose check
// marks it first in Redis.
struct OperatorWorker {
  using Row = common::LogOpRow;
  explicit OperatorWorker(RootState* state) : st(state) {}

  bool Start() { return conns.Open(st); }
  bool Count(const Row& row) {
    key.assign(row.operatorId);
    if (!checked.insert(key).second) return true;
    pending.emplace_back(row.operatorId);
    pendingCompany.emplace_back(row.companyId);
    return pending.size() < kMarkBatch || check();
  }
  bool Finish() {
    if (!check()) return false;
    merge(st, own.map, MergeOperators{}, true);
    std::fflush(stdout);
    return true;
  }

  // Counts the pending operators that this check marked. False, logged,
  // with the phase's error set, when Redis failed to answer: an operator
  // whose mark cannot be read or set is neither counted nor skipped, the
  // hour fails.
  bool check() {
    if (utils::Error err = ChkRepeatEach(st->marksKey, pending, &*conns.marks, &repeat);
        !err.ok()) {
      utils::LogFailure(err);
      st->phase.SetError();
      return false;
    }
    CountMarked(pendingCompany, repeat, &own);
    pending.clear();
    pendingCompany.clear();
    return true;
  }

  RootState* st;
  Conns conns;
  CompanyCounts own;
  // Operators this worker already checked: their mark is set for the rest
  // of the hour, so asking Redis again would only answer "already counted".
  std::unordered_set<std::string> checked;
  std::string key;
  // Operators met for the first time here, with the company of that row,
  // checked kMarkBatch at a time.
  std::vector<std::string> pending, pendingCompany;
  std::vector<bool> repeat;
};

using TaskHourWorker = CompanyWorker<common::CompanyTaskHourRow, CountTaskHour, MergeTaskHour>;
using FileWorker = CompanyWorker<common::CompanyFileRow, CountFile, MergeFile>;

}  // namespace

void DoUsUser(RootState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<UserWorker>(st, index, common::kSqlNewUsers, {start, end}, GuardLog::kText);
}

void DoLogOp(RootState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<OperatorWorker>(st, index, common::kSqlOperators, {start, end}, GuardLog::kText);
}

void DoLogTask(RootState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<TaskHourWorker>(st, index, common::kSqlCompanyTaskHour, {start, end},
                               GuardLog::kText);
}

void DoLogFile(RootState* st, const std::string& start, const std::string& end, int index) {
  RunRowWorker<FileWorker>(st, index, common::kSqlCompanyFile,
                           {start, end, std::string(utils::kLogStateCounted)}, GuardLog::kText);
}

}  // namespace statistics::biz_hour_root
