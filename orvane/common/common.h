// Process-wide settings of the service (written once during start-up, before
// the listener starts; read-only afterwards unless a reload may replace them,
// as said at each) and the token check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/auth_settings.h"
#include "orvane/common/records.h"
#include "utils/db/db_mysql.h"

namespace orvane::common {

inline std::string LogFile;
// [orvane] overview_stdout: the overview daily's diagnostic lines
// ("req.companyid = ..." per row read, "ov.companyid = ..." per date) on
// standard output. Off by default: one long range writes one line per row
// and per date, which under systemd floods the journal.
inline bool OverviewStdout = false;
inline std::string URL_GET_PROJECT_LIST;
inline std::string URL_GET_UNFINISHED_TASK_TRAFFIC;
// CIDR ranges whose callers may use the private real-time route and
// /metrics: loopback unless the profile says otherwise. Written at start-up;
// afterwards only through SetPrivateAllow, which readers (IsPrivateCaller)
// tolerate while they serve requests.
inline std::vector<std::string> PrivateAllow = {"127.0.0.0/8", "::1/128"};

inline db::PoolPtr DBmysqlLog;
inline db::PoolPtr DBmysqlReport;
inline db::PoolPtr DBmysqlUser;

// True when remote_ip (bare address text, IPv4 or IPv6, no port) lies in one
// of the PrivateAllow ranges; an IPv4-mapped IPv6 address counts as its IPv4
// address. Unreadable text is no private caller. The private real-time
// handler calls it first thing and answers 403 {"errno":101} when false.
bool IsPrivateCaller(const std::string& remote_ip);
// Parses a comma-separated list of CIDR ranges ("10.0.0.0/8, ::1/128"; a bare
// address is a single host) into *out; an error names the first bad item.
utils::Error ParseAllowList(const std::string& text, std::vector<std::string>* out);
// Replaces PrivateAllow while requests may be checking it (reload).
void SetPrivateAllow(std::vector<std::string> ranges);

// Asks the authentication service at URL_AUTH_MORLA, waiting at most
// AuthTimeout; true only for an answer whose "ret" is 1. Every failure is a
// refusal, and so is a redirect: it is not followed, so the token never
// reaches another host.
bool DoAuth(int64_t auth_type, const std::string& token);

// The header list of the call (for http::CallAPI): "x-us-authtype",
// "x-us-token", "accept-language" (empty), "time-zone" (empty).
std::vector<std::string> AuthHeaders(int64_t auth_type, const std::string& token);
// The decision on what http::CallAPI2 or http::DecodeAnswer gave: accepted
// only without error and with an answer whose "ret" is 1. Counted
// (auth_counts.h): an error is an error, any other refusal refused.
bool AuthAccepted(const std::optional<utils::Json>& answer, const utils::Error& err);

}  // namespace orvane::common
