#include "orvane/common/tenant_scope.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace orvane::common {
namespace {

// The one process-wide snapshot; replaced whole, never changed in place.
std::atomic<std::shared_ptr<const TenantScope>>& current() {
  static std::atomic<std::shared_ptr<const TenantScope>> scope{
      std::make_shared<const TenantScope>()};
  return scope;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool TenantScope::IsOperator(std::string_view root_user_id) const {
  return std::binary_search(operators.begin(), operators.end(), root_user_id);
}

std::shared_ptr<const TenantScope> Scope() { return current().load(std::memory_order_acquire); }

void SetScope(TenantScope scope) {
  std::sort(scope.operators.begin(), scope.operators.end());
  current().store(std::make_shared<const TenantScope>(std::move(scope)), std::memory_order_release);
}

utils::Error ReadTenantScope(const utils::IniSection& sec, TenantScope* out) {
  TenantScope scope;
  const std::string mode = sec.String("tenant_scope");
  if (mode == "open") {
    scope.mode = ScopeMode::kOpen;
  } else if (!mode.empty() && mode != "company") {
    return utils::Error("tenant_scope must be company or open, not '" + mode + "'");
  }
  const std::string text = sec.String("operators");
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    if (!item.empty()) scope.operators.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::sort(scope.operators.begin(), scope.operators.end());
  const int64_t seconds = sec.Int("scope_cache_seconds", 60);
  scope.cache_for = std::chrono::seconds(seconds >= 0 ? seconds : 60);
  const int64_t entries = sec.Int("scope_cache_entries", 100000);
  scope.cache_entries = entries > 0 ? static_cast<size_t>(entries) : 100000;
  *out = std::move(scope);
  return utils::Error();
}

}  // namespace orvane::common
