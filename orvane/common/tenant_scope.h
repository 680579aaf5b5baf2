// Which companies' figures an accepted token may read: the settings of
// [orvane] tenant_scope, operators, scope_cache_seconds and
// scope_cache_entries, held as one immutable snapshot. Scope() gives the
// snapshot in force; a reader keeps it for its whole request. SetScope puts a
// new one in force at once, safely while requests read the old one (start-up,
// or a reload of the profile). The rule itself is in
// controllers/biz/scope_check.h; it applies only while AuthMode is on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/config.h"
#include "utils/error.h"

namespace orvane::common {

enum class ScopeMode {
  kCompany,  // a token reads its own company's figures (operators: every company's)
  kOpen,     // a token reads every project and company
};

struct TenantScope {
  ScopeMode mode = ScopeMode::kCompany;
  std::vector<std::string> operators;  // root user ids that read every company, sorted
  // How long and how many owners of root users and of projects are kept in
  // the process (models/owners.h); 0 seconds keeps none.
  std::chrono::seconds cache_for{60};
  size_t cache_entries = 100000;

  bool IsOperator(std::string_view root_user_id) const;
  bool operator==(const TenantScope&) const = default;
};

// The snapshot in force: the defaults above until SetScope is called.
std::shared_ptr<const TenantScope> Scope();
void SetScope(TenantScope scope);

// Reads the four keys of section [orvane]. tenant_scope is "company" (also
// when empty or missing) or "open"; any other text is an error, so that a
// typing mistake never opens the figures. operators: root user ids separated
// by commas, blanks around them ignored. scope_cache_seconds (default 60; 0
// keeps nothing) and scope_cache_entries (default 100000) fall back to their
// default when negative, or not positive for the entries.
utils::Error ReadTenantScope(const utils::IniSection& sec, TenantScope* out);

}  // namespace orvane::common
