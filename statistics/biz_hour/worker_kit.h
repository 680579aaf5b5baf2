// Pieces shared by the four workers of the hourly driver: the worker-local
// root-user map, the pending rows, the name writes, the merges
// into the shared accumulators, and the worker itself (HourWorker, run by
// hourloop::RunRowWorker). What a row adds is in count_rules.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statistics/biz_hour/hour_state.h"
#include "statistics/common/log_rows.h"

namespace statistics::biz_hour {

// The period span one row marks in one direction, kept until it is applied
// to a record's bitmap.
struct PeriodSpan {
  int from = 0, to = 0;  // from >= to marks nothing
  void SetRange(int f, int t) {
    from = f;
    to = t;
  }
};

// What one row adds to its project-user record. A worker's rule writes it as
// it would write the record; its merge applies it to the shared record.
struct ProjectUserRow : common::HourCounters {
  PeriodSpan PeriodStrUp, PeriodStrDown;
};

// Adds marked seconds to a record's bitmap: another record's, or a row's span.
inline void addPeriod(common::PeriodBitmap* to, const common::PeriodBitmap& from) {
  to->Union(from);
}
inline void addPeriod(common::PeriodBitmap* to, const PeriodSpan& span) {
  to->SetRange(span.from, span.to);
}

// One worker's own state. What a row adds is written once, to a pending row,
// and applied kPendingRows rows at a time to its root user's record in the
// worker's own map (root users are few: merged once at the end) and to its
// project user's record in the shared map (project users are many and seldom
// repeat within a slice: a local map of them would cost a record per row and
// a second lookup at the merge), under one hold of mtx2. Applying a batch
// fetches the records of later rows while it works on the current one
// (utils::FlatMap::EmplaceEach).
struct WorkerLocals {
  static constexpr size_t kPendingRows = 512;

  explicit WorkerLocals(HourData* d)
      : rootNames(&d->hmRootUserName), userNames(&d->hmUserName), projectNames(&d->hmProjectName) {
    pending.resize(kPendingRows);
    names.resize(kPendingRows);
  }

  // Every row writes its three names. They are gathered with the pending
  // rows and written at the same flush, each map under one hold of its lock,
  // in the rows' order: the maps end as if each row had written its names
  // at once (nothing reads them before the phases end), without a lock per
  // row and name.
  void Names(const common::RowOwner& o) {
    RowNames& n = names[nameCount++];
    n.rootId.assign(o.rootUserId);
    n.rootName.assign(o.rootUserName);
    n.projectId.assign(o.projectId);
    n.projectName.assign(o.projectName);
    n.userId.assign(o.userId);
    n.userName.assign(o.userName);
  }
  void FlushNames() {
    const size_t n = nameCount;
    if (n == 0) return;
    using S = const std::string&;
    rootNames->SetEach(
        n, [&](size_t i) -> S { return names[i].rootId; },
        [&](size_t i) -> S { return names[i].rootName; });
    userNames->SetEach(
        n, [&](size_t i) -> S { return names[i].userId; },
        [&](size_t i) -> S { return names[i].userName; });
    projectNames->SetEach(
        n, [&](size_t i) -> S { return names[i].projectId; },
        [&](size_t i) -> S { return names[i].projectName; });
    nameCount = 0;
  }
  // A new pending row of the owner's root user and project user; the
  // caller flushes when Full(). Both records are made when it is applied.
  ProjectUserRow& Records(const common::RowOwner& o) {
    PendingRow& p = pending[pendingCount++];
    p.rootId.assign(o.rootUserId);
    p.key.first.assign(o.projectId);
    p.key.second.assign(o.userId);
    p.row = ProjectUserRow{};
    return p.row;
  }
  // Every row writes its names, and at most one pending row.
  bool Full() const { return nameCount == names.size(); }

  struct RowNames {
    std::string rootId, rootName, projectId, projectName, userId, userName;
  };
  struct PendingRow {
    std::string rootId;
    ProjectUserKey key;
    ProjectUserRow row;
  };

  RootUserMap root;
  std::vector<PendingRow> pending;
  size_t pendingCount = 0;
  std::vector<RowNames> names;
  size_t nameCount = 0;
  utils::BeeMap<>* rootNames;
  utils::BeeMap<>* userNames;
  utils::BeeMap<>* projectNames;
};

// Writes the gathered names, then applies the pending rows, in their order,
// with fn(record, row): to the worker's root-user map, then to the shared
// project-user map under one hold of mtx2.
template <class Fn>
void FlushPending(HourState* st, WorkerLocals& locals, Fn fn) {
  locals.FlushNames();
  const size_t n = locals.pendingCount;
  if (n == 0) return;
  const auto& pending = locals.pending;
  locals.root.EmplaceEach(
      n, [&](size_t i) -> const std::string& { return pending[i].rootId; },
      [&](size_t i, common::BeanDataByRootUserHour& rec, bool) { fn(rec, pending[i].row); });
  {
    std::lock_guard lock(st->mtx2);
    st->data->hmDataByProjectUserHour.EmplaceEach(
        n, [&](size_t i) -> const ProjectUserKey& { return pending[i].key; },
        [&](size_t i, common::BeanDataByProjectUserHour& rec, bool) { fn(rec, pending[i].row); });
  }
  locals.pendingCount = 0;
}

// Merges the locals into the shared accumulators with fn(shared, own): the
// pending rows, then the root-user map under mtx, one key per hold.
template <class Fn>
void MergeLocals(HourState* st, WorkerLocals& locals, Fn fn) {
  FlushPending(st, locals, fn);
  for (auto& [key, own] : locals.root) {
    std::lock_guard lock(st->mtx);
    fn(st->data->hmDataByRootUserHour[key], own);
  }
}

// The worker of the rows of type RowT: each row writes its names, then
// count adds it to the locals; Merge{}(shared, own) folds a worker's record
// into the shared one, for both record kinds.
template <class RowT, void (*count)(const RowT&, WorkerLocals*), class Merge>
struct HourWorker {
  using Row = RowT;
  explicit HourWorker(HourState* state) : st(state), locals(state->data.get()) {}

  bool Start() { return true; }
  bool Count(const Row& row) {
    locals.Names(row.owner);
    count(row, &locals);
    if (locals.Full()) FlushPending(st, locals, Merge{});
    return true;
  }
  bool Finish() {
    MergeLocals(st, locals, Merge{});
    return true;
  }

  HourState* st;
  WorkerLocals locals;
};

}  // namespace statistics::biz_hour
