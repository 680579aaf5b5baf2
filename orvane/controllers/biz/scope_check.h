// The tenant scope of one request, decided after its token is accepted and
// before any answer, cached or not. With the scope "company" a caller reads
// its own figures (root and user routes), a project only when the project's
// company is the caller's, a company only when it is the caller's own; the
// overview of all companies only an operator, who reads everything. A caller
// without a company, or a project without a row, is refused. With the scope
// "open" every caller reads everything. Owners come from models/owners.h.
#pragma once

#include <string>

#include "orvane/common/tenant_scope.h"
#include "orvane/controllers/biz/route_args.h"

namespace orvane::biz {

enum class ScopeVerdict {
  kAllowed,
  kWrongCompany,  // errno 103
  kUnknownOwner,  // errno 103
  kFailed,        // an owner could not be read: errno 199, never the data
  kNotKept,       // may_wait false and an owner needed is not kept in the process
};

// may_wait: an owner not kept in the process is read from MariaDB; without
// it the answer is kNotKept instead, so the call never blocks.
ScopeVerdict CheckScope(const common::TenantScope& scope, const std::string& root_user_id,
                        const RouteArgs& args, bool may_wait);

}  // namespace orvane::biz
