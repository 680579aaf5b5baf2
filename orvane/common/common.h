// Process-wide settings of the service (written once during start-up, before
// the listener starts; read-only afterwards) and the token check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common/records.h"
#include "utils/db/db_mysql.h"

namespace orvane::common {

inline bool AuthMode = true;  // a profile without auth_mode authenticates
inline std::string LogFile;
inline std::string URL_GET_PROJECT_LIST;
inline std::string URL_GET_UNFINISHED_TASK_TRAFFIC;
inline std::string URL_AUTH_MORLA;
// CIDR ranges whose callers may use the private real-time route.
inline std::vector<std::string> PrivateAllow = {"127.0.0.0/8", "::1/128", "10.0.0.0/8",
                                                "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};

inline db::PoolPtr DBmysqlLog;
inline db::PoolPtr DBmysqlReport;
inline db::PoolPtr DBmysqlUser;

// Asks the authentication service at URL_AUTH_MORLA; true only for an answer
// whose "ret" is 1. Every failure is a refusal.
bool DoAuth(int64_t auth_type, const std::string& token);

}  // namespace orvane::common
