#include "orvane/models/owners.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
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

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Entry> owners;  // kind letter + id
};

// The owners kept, process-wide like the pools they are read from.
std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> all;
  return all;
}

std::string keyOf(OwnerKind kind, const std::string& id) {
  return (kind == OwnerKind::kRootUser ? "u" : "p") + id;
}

Shard& shardOf(const std::string& key) { return shards()[std::hash<std::string>{}(key) % kShards]; }

void keep(const common::TenantScope& scope, const std::string& key, const std::string& company) {
  if (scope.cache_for.count() <= 0) return;
  const Clock::time_point now = Clock::now();
  const size_t limit = std::max<size_t>(1, scope.cache_entries / kShards);
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  if (shard.owners.size() >= limit && !shard.owners.contains(key)) {
    std::erase_if(shard.owners, [&](const auto& kv) { return kv.second.until <= now; });
    if (shard.owners.size() >= limit) shard.owners.erase(shard.owners.begin());
  }
  shard.owners[key] = Entry{company, now + scope.cache_for};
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
  const std::string key = keyOf(kind, id);
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  const auto it = shard.owners.find(key);
  if (it == shard.owners.end() || it->second.until <= Clock::now()) return false;
  *company = it->second.company;
  return true;
}

utils::Error FindOwner(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
                       std::string* company) {
  company->clear();
  if (CachedOwner(scope, kind, id, company)) return {};
  if (!common::DBmysqlLog) return utils::Error("no connection pool for the log database");
  db::Rows rows;
  if (auto err = db::DoQuery(*common::DBmysqlLog, sqlOf(kind), {id}, &rows)) return err;
  for (const auto& row : rows) {
    if (row.size() >= 2 && row[0] == id) *company = row[1];
  }
  keep(scope, keyOf(kind, id), *company);
  return {};
}

void ForgetOwners() {
  for (Shard& shard : shards()) {
    std::lock_guard lock(shard.mu);
    shard.owners.clear();
  }
}

}  // namespace orvane::models
