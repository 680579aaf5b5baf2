// The company that owns a root user (`user`.company_id) or a project
// (`project`.company_id), read from the log database (DBmysqlLog) and kept
// in the process: each answer for the scope's cache_for, at most its
// cache_entries of them (common/tenant_scope.h). A missing row and an empty
// company_id are both kept as "no company" (empty text); a failed read is
// kept not at all. Ids are compared byte for byte: a row whose id differs
// from the one asked for (trailing blanks, which the column's collation
// ignores) is no row. Safe for concurrent use; a lookup in the process is a
// hash look-up under one of several locks.
#pragma once

#include <string>

#include "orvane/common/tenant_scope.h"
#include "utils/error.h"

namespace orvane::models {

enum class OwnerKind { kRootUser, kProject };

// True, with *company set ("" for no company), when the owner is known in the
// process and not older than scope.cache_for. Never waits on MariaDB.
bool CachedOwner(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
                 std::string* company);
// The owner as CachedOwner gives it, else read from MariaDB and kept. A
// failed read is returned (and reported by the query) and leaves *company
// empty.
utils::Error FindOwner(const common::TenantScope& scope, OwnerKind kind, const std::string& id,
                       std::string* company);
// Drops every owner kept (tests; a reload). A lookup under way meanwhile
// still answers its caller but keeps nothing.
void ForgetOwners();

}  // namespace orvane::models
