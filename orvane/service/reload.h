// Reload of the profile on SIGHUP (systemctl reload): what can change while
// connections stay open is applied, the rest keeps its running value.
//
// Applied: the logging configuration (the properties file named by
// [orvane] log_file is read again), the server's log level
// ([http] nerva_loglevel), [orvane] private_allow, for HTTPS the certificate
// and key (new connections use them), the tenant scope ([orvane]
// tenant_scope, operators, scope_cache_seconds, scope_cache_entries; a
// changed scope forgets the owners kept) and the authentication settings
// ([orvane] auth_mode, auth_timeout, [url] url_auth_morla). When the URL or
// limit no longer match those the server's checks ahead were built with,
// those checks stop (common::AuthAheadAllowed) and handlers check every
// token. Every other key of the profile (listen addresses, pools, Redis, the
// other URLs, thread and connection limits) needs a restart: a change is
// logged by key name, never by value, and the running value stays.
//
// A profile that cannot be read or parsed, or whose reloadable settings are
// invalid, is refused as a whole with an error line; nothing changes.
#pragma once

#include <map>
#include <string>

#include "orvane/web/server.h"
#include "utils/config.h"
#include "utils/error.h"

namespace orvane::service {

// The profile's sections as last applied (start or reload).
using ProfileText = std::map<std::string, std::map<std::string, std::string>>;

// The "section.key" names whose values differ between before and after and
// that a reload cannot apply.
std::vector<std::string> RestartOnlyChanges(const ProfileText& before, const ProfileText& after);

// Reads the profile again and applies it to server; *running is the profile
// last applied, replaced on success. The error of a refused profile.
utils::Error Reload(const std::string& profile, web::Server* server, ProfileText* running);

}  // namespace orvane::service
