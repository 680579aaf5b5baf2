// Pieces shared by the four workers of the hourly driver: the worker-local
// maps, the name writes, the per-row rules and the merges into the shared
// accumulators (one lock hold per key).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "statistics/biz_hour/hour_state.h"
#include "utils/db/db_mysql.h"

namespace statistics::biz_hour {

// Size class (0 for S1 .. 8 for S9) of an up file of size bytes.
int sizeClass(int64_t size);
// Adds one file of class cls (0..8) to the counters.
void addSizeClass(common::HourCounters* c, int cls);

// m becomes the larger of m and v.
inline void maxRule(int64_t* m, int64_t v) {
  if (*m < v) *m = v;
}
// m is the smallest non-zero value seen, 0 while none was.
inline void minRule(int64_t* m, int64_t v) {
  if (*m == 0 && v != 0) *m = v;
  if (v != 0 && *m > v) *m = v;
}

// Writes names into a shared name map, skipping a write that repeats this
// worker's previous write of the same id (the map's last write is unchanged).
class NameWriter {
 public:
  explicit NameWriter(utils::BeeMap<>* target) : target_(target) {}
  void Set(const std::string& id, const std::string& name) {
    auto [it, added] = last_.try_emplace(id, name);
    if (!added) {
      if (it->second == name) return;
      it->second = name;
    }
    target_->Set(id, name);
  }

 private:
  utils::BeeMap<>* target_;
  std::unordered_map<std::string, std::string> last_;
};

// One worker's own maps and name writers.
struct WorkerLocals {
  explicit WorkerLocals(HourData* d)
      : rootNames(&d->hmRootUserName), userNames(&d->hmUserName), projectNames(&d->hmProjectName) {}

  void Names(const std::string& rootId, const std::string& rootName, const std::string& projectId,
             const std::string& projectName, const std::string& userId,
             const std::string& userName) {
    rootNames.Set(rootId, rootName);
    userNames.Set(userId, userName);
    projectNames.Set(projectId, projectName);
  }
  common::BeanDataByRootUserHour& Root(const std::string& rootId) { return root[rootId]; }
  common::BeanDataByProjectUserHour& ProjectUser(const std::string& projectId,
                                                 const std::string& userId) {
    return projectUser[ProjectUserKey{projectId, userId}];
  }

  RootUserMap root;
  ProjectUserMap projectUser;
  NameWriter rootNames, userNames, projectNames;
};

// Merges the locals into the shared accumulators with fn(shared, own), one
// key per lock hold: the root-user map under mtx, then the project-user map
// under mtx2.
template <class Fn>
void MergeLocals(HourState* st, WorkerLocals& locals, Fn fn) {
  for (auto& [key, own] : locals.root) {
    std::lock_guard lock(st->mtx);
    fn(st->data->hmDataByRootUserHour[key], own);
  }
  for (auto& [key, own] : locals.projectUser) {
    std::lock_guard lock(st->mtx2);
    fn(st->data->hmDataByProjectUserHour[key], own);
  }
}

// Throws when a result row has fewer cells than the select list.
void CheckCells(const db::Row& row, size_t n);

}  // namespace statistics::biz_hour
