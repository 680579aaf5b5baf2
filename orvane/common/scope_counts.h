// Counts of this process's refusals by the tenant scope (errno 103), by
// reason: wrong_company (the subject belongs to another company, or all
// companies were asked for by a caller who is no operator) and unknown_owner
// (no company for the caller, or no row for the project). Counting is one
// relaxed atomic addition; the counts only grow.
#pragma once

#include <cstdint>

namespace orvane::common {

enum class ScopeRefusal { kWrongCompany, kUnknownOwner };

struct ScopeRefusalCounts {
  uint64_t wrong_company = 0;
  uint64_t unknown_owner = 0;
};

void CountScopeRefusal(ScopeRefusal reason);
ScopeRefusalCounts CountsOfScopeRefusals();

}  // namespace orvane::common
