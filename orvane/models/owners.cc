#include "orvane/models/owners.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "orvane/common/common.h"
#include "utils/db/db_mysql.h"

namespace orvane::models {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kShards = 16;

struct Entry {
  std::string company;
  Clock::time_point until;
};

// Ids are looked up as they come (string_view), without building a key.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

using Owners = std::unordered_map<std::string, Entry, IdHash, std::equal_to<>>;

// The owners whose ids fall in this shard, one map per kind; the shard's
// bound counts both.
struct Shard {
  std::mutex mu;
  Owners users, projects;

  Owners& of(OwnerKind kind) { return kind == OwnerKind::kRootUser ? users : projects; }
};

// The owners kept, process-wide like the pools they are read from.
std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> all;
  return all;
}

// Moved by every ForgetOwners before it empties the shards: a lookup that
// began under another generation keeps nothing, so an owner read before a
// flush cannot return after it.
std::atomic<uint64_t>& generation() {
  static std::atomic<uint64_t> g{0};
  return g;
}

Shard& shardOf(std::string_view id) { return shards()[IdHash{}(id) % kShards]; }

void keep(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
          const std::string& company, uint64_t begun) {
  if (scope.cache_for.count() <= 0) return;
  const Clock::time_point now = Clock::now();
  const size_t limit = std::max<size_t>(1, scope.cache_entries / kShards);
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mu);
  if (generation().load() != begun) return;
  Owners& owners = shard.of(kind);
  if (shard.users.size() + shard.projects.size() >= limit && !owners.contains(id)) {
    const auto expired = [&](const auto& kv) { return kv.second.until <= now; };
    std::erase_if(shard.users, expired);
    std::erase_if(shard.projects, expired);
    if (shard.users.size() + shard.projects.size() >= limit) {
      Owners& from = owners.empty() ? shard.of(kind == OwnerKind::kRootUser ? OwnerKind::kProject
                                                                            : OwnerKind::kRootUser)
                                    : owners;
      from.erase(from.begin());
    }
  }
  owners.insert_or_assign(id, Entry{company, now + scope.cache_for});
}

// The statement for each kind; the id comes back to be compared exactly.
const char* sqlOf(OwnerKind kind) {
  return kind == OwnerKind::kRootUser ? "select user_id, company_id from `user` where user_id = ?"
                                      : "select id, company_id from project where id = ?";
}

}  // namespace

bool CachedOwner(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
                 std::string* company) {
  if (scope.cache_for.count() <= 0) return false;
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mu);
  const Owners& owners = shard.of(kind);
  const auto it = owners.find(std::string_view(id));
  if (it == owners.end() || it->second.until <= Clock::now()) return false;
  *company = it->second.company;
  return true;
}

utils::Error FindOwner(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
                       std::string* company) {
  company->clear();
  if (CachedOwner(scope, kind, id, company)) return {};
  if (!common::DBmysqlLog) return utils::Error("no connection pool for the log database");
  const uint64_t begun = generation().load();
  db::Rows rows;
  if (auto err = db::DoQuery(*common::DBmysqlLog, sqlOf(kind), {id}, &rows); !err.ok()) return err;
  for (const auto& row : rows) {
    if (row.size() >= 2 && row[0] == id) *company = row[1];
  }
  keep(scope, kind, id, *company, begun);
  return {};
}

void ForgetOwners() {
  ++generation();
  for (Shard& shard : shards()) {
    std::lock_guard lock(shard.mu);
    shard.users.clear();
    shard.projects.clear();
  }
}

}  // namespace orvane::models
