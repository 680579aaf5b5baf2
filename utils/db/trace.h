// Private to package db: the statement line logged before a statement runs,
// "[sql]: <text> args:<Args2Str>", at trace level on the "sql" logger.
#pragma once

#include <string>

#include "utils/db/db_mysql.h"

namespace db::internal {

void TraceSql(const std::string& sql, const Args& args);

}  // namespace db::internal
