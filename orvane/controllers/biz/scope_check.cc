/*
 * Settles a request by comparing company ids. Cases that need no owner come first, then the
 * caller's company is looked up, and the project's only when a project is the subject. Lookups go
 * through owner, where may_wait chooses between a database read and kNotKept; an outcome other
 * than kYes ends the check.
 */
#include "orvane/controllers/biz/scope_check.h"

#include "orvane/models/owners.h"

namespace orvane::biz {
namespace {

using models::OwnerKind;

enum class Found { kYes, kNotKept, kFailed };

// kYes means the lookup completed, not that a company exists: the string can still be empty.
Found owner(const common::TenantScope& scope, OwnerKind kind, const std::string& id, bool may_wait,
            std::string* company) {
  if (models::CachedOwner(scope, kind, id, company)) return Found::kYes;
  if (!may_wait) return Found::kNotKept;
  return !models::FindOwner(scope, kind, id, company).ok() ? Found::kFailed : Found::kYes;
}

ScopeVerdict verdictOf(Found f) {
  return f == Found::kFailed ? ScopeVerdict::kFailed : ScopeVerdict::kNotKept;
}

}  // namespace

ScopeVerdict CheckScope(const common::TenantScope& scope, const std::string& root_user_id,
                        const RouteArgs& args, bool may_wait) {
  if (scope.mode == common::ScopeMode::kOpen || args.subject == Subject::kCaller) {
    return ScopeVerdict::kAllowed;
  }
  if (root_user_id.empty()) return ScopeVerdict::kUnknownOwner;
  if (scope.IsOperator(root_user_id)) return ScopeVerdict::kAllowed;
  std::string mine;
  Found f = owner(scope, OwnerKind::kRootUser, root_user_id, may_wait, &mine);
  if (f != Found::kYes) return verdictOf(f);
  // Must come before the comparison below: an empty CompanyId, meaning all companies, would
  // otherwise equal an empty mine and be allowed.
  if (mine.empty()) return ScopeVerdict::kUnknownOwner;
  if (args.subject == Subject::kCompany) {
    return args.company.CompanyId == mine ? ScopeVerdict::kAllowed : ScopeVerdict::kWrongCompany;
  }
  std::string theirs;
  f = owner(scope, OwnerKind::kProject, args.range.Id, may_wait, &theirs);
  if (f != Found::kYes) return verdictOf(f);
  if (theirs.empty()) return ScopeVerdict::kUnknownOwner;
  return theirs == mine ? ScopeVerdict::kAllowed : ScopeVerdict::kWrongCompany;
}

}  // namespace orvane::biz
