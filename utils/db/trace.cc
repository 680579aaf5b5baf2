#include "utils/db/trace.h"

#include "utils/log.h"

namespace db::internal {

void TraceSql(const std::string& sql, const Args& args) {
  if (!utils::LogSqlEnabled()) return;  // the "sql" logger's level, not the root's
  std::string line;
  std::string args_text = utils::Args2Str(args);
  line.reserve(7 + sql.size() + 6 + args_text.size());
  line.append("[sql]: ").append(sql).append(" args:").append(args_text);
  utils::LogSql(line);
}

}  // namespace db::internal
