/*
 * Turns a profile on disk into changed process-wide settings while the server keeps running.
 * Reload first parses and checks the reloadable values into a Settings, so that a refusal can
 * return before anything is touched, then hands them to the logging, the server, the scope and the
 * authentication in turn. Reloadable() is the one list of keys that decides both which differences
 * are only reported and which values enter the caller's record of the running profile. That record
 * has to be compared with the new text before it is replaced.
 */
#include "orvane/service/reload.h"

#include <set>
#include <utility>

#include "orvane/common/common.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/models/owners.h"
#include "utils/log.h"

namespace orvane::service {
namespace {

// Keys a reload applies; every other key needs a restart.
const std::set<std::pair<std::string, std::string>>& Reloadable() {
  // Used twice: RestartOnlyChanges skips these keys, and Reload takes their values from the new
  // text into *running. A key added here without being read in ReadSettings and applied in Reload
  // would be recorded as running although nothing changed.
  static const std::set<std::pair<std::string, std::string>> keys = {
      {"orvane", "log_file"},
      {"orvane", "private_allow"},
      {"http", "nerva_loglevel"},
      {"http", "nerva_https_certfile"},
      {"http", "nerva_https_keyfile"},
      {"orvane", "auth_mode"},
      {"orvane", "auth_timeout"},
      {"url", "url_auth_morla"},
      {"orvane", "tenant_scope"},
      {"orvane", "operators"},
      {"orvane", "scope_cache_seconds"},
      {"orvane", "scope_cache_entries"},
  };
  return keys;
}

// What a reload applies, read and checked before any of it is.
struct Settings {
  std::string log_file;
  bool has_allow = false;
  std::vector<std::string> allow;
  int64_t loglevel = 6;
  bool https = false;
  std::string cert_file, key_file;
  common::TenantScope scope;
  bool auth_mode = true;
  std::string auth_url;
  std::chrono::milliseconds auth_timeout = std::chrono::seconds(30);
};

// Writes only to *out and returns at the first error, so a failure leaves the running settings as
// they were, with *out perhaps half filled.
utils::Error ReadSettings(const utils::IniDoc& doc, Settings* out) {
  utils::IniSection orv, http, url;
  if (auto err = doc.Section("orvane", &orv); !err.ok()) return err;
  if (auto err = doc.Section("http", &http); !err.ok()) return err;
  if (auto err = doc.Section("url", &url); !err.ok()) return err;
  out->log_file = orv.String("log_file");
  const std::string allow = orv.String("private_allow");
  // An empty or absent private_allow leaves has_allow false, and Reload then does not touch the
  // list in force.
  if (!allow.empty()) {
    out->has_allow = true;
    if (auto err = common::ParseAllowList(allow, &out->allow); !err.ok()) return err;
  }
  out->loglevel = http.Int("nerva_loglevel", 6);
  out->https = http.Bool("nerva_enable_https", false);
  out->cert_file = http.String("nerva_https_certfile");
  out->key_file = http.String("nerva_https_keyfile");
  if (auto err = common::ReadTenantScope(orv, &out->scope); !err.ok()) return err;
  // As at start: only an explicit false turns the check off, and a limit
  // that is not a positive number of seconds is the 30 s default.
  out->auth_mode = orv.Bool("auth_mode", true);
  const int64_t timeout = orv.Int("auth_timeout", 30);
  if (timeout > 0) out->auth_timeout = std::chrono::seconds(timeout);
  out->auth_url = url.String("url_auth_morla");
  if (out->auth_url.empty()) return utils::Error("URL_AUTH_MORLA 未定义");
  return utils::Error();
}

// An equal scope returns early, which keeps the owners already read and logs nothing.
void applyScope(common::TenantScope scope) {
  if (*common::Scope() == scope) return;
  // Built before the move below, which may leave scope without its operators.
  const std::string line = std::string("[reload] tenant_scope: ") +
                           (scope.mode == common::ScopeMode::kOpen ? "open" : "company") +
                           ", operators: " + std::to_string(scope.operators.size()) +
                           ", scope_cache_seconds: " + std::to_string(scope.cache_for.count());
  common::SetScope(std::move(scope));
  // Owners kept under the old scope are read again, so that a changed
  // company_id counts from now on too.
  models::ForgetOwners();
  utils::LogInfo(line);
}

// The authentication settings; the token checks ahead stop while the loops'
// clients (built at start) no longer match the URL and limit in force.
void applyAuth(const Settings& s, const web::ServerOptions& built) {
  std::vector<std::string> differ;
  // Without a URL at start there is nothing to compare: differ stays empty and no mismatch is
  // reported.
  if (!built.auth_url.empty()) {
    if (s.auth_url != built.auth_url) differ.push_back("url.url_auth_morla");
    if (s.auth_timeout != built.auth_timeout) differ.push_back("orvane.auth_timeout");
  }
  const bool was_allowed = common::AuthAheadAllowed;
  // Cleared before the new URL and limit are stored and set again only after them, so checks ahead
  // are not allowed while the settings in force differ from the clients'.
  if (!differ.empty()) common::AuthAheadAllowed = false;
  common::URL_AUTH_MORLA = s.auth_url;
  common::AuthTimeout = s.auth_timeout;
  // exchange hands back the old mode, so the lines below appear only when the mode flips, not at
  // every reload.
  const bool was_on = common::AuthMode.exchange(s.auth_mode);
  if (differ.empty()) common::AuthAheadAllowed = true;

  if (was_on && !s.auth_mode) {
    utils::LogWarn(
        "[reload] auth_mode is false: tokens are accepted without asking the authentication "
        "service, so every caller can read every company's figures");
  } else if (!was_on && s.auth_mode) {
    utils::LogInfo("[reload] auth_mode is true: every token is checked from now on");
  }
  if (was_allowed && !differ.empty()) {
    std::string keys;
    for (const auto& key : differ) keys += (keys.empty() ? "" : " and ") + key;
    utils::LogWarn("[reload] " + keys +
                   " changed: tokens are no longer checked ahead on the socket threads, the "
                   "handlers check every token with the new settings");
  } else if (!was_allowed && differ.empty()) {
    utils::LogInfo(
        "[reload] the authentication settings match the start again: tokens are "
        "checked ahead again");
  }
}

}  // namespace

// Two passes, because compare sees only the keys of its first argument: the first finds changed
// and removed keys, the second added ones. The set drops a key found by both and sorts the names.
std::vector<std::string> RestartOnlyChanges(const ProfileText& before, const ProfileText& after) {
  std::set<std::string> changed;
  auto compare = [&](const ProfileText& a, const ProfileText& b) {
    for (const auto& [section, keys] : a) {
      auto other = b.find(section);
      for (const auto& [key, value] : keys) {
        if (Reloadable().count({section, key})) continue;
        if (other == b.end() || other->second.count(key) == 0 || other->second.at(key) != value) {
          changed.insert(section + "." + key);
        }
      }
    }
  };
  compare(before, after);
  compare(after, before);
  return {changed.begin(), changed.end()};
}

utils::Error Reload(const std::string& profile, web::Server* server, ProfileText* running) {
  utils::Config cfg = utils::NewConfig(profile);
  utils::IniDoc doc;
  Settings s;
  if (auto err = cfg.Load(&doc); !err.ok()) return err;
  if (auto err = ReadSettings(doc, &s); !err.ok()) return err;
  ProfileText text = doc.mutable_sections();
  if (s.https) {
    // The last step that can refuse the profile, so it comes before the first setting is changed.
    if (auto err = server->ReloadTls(s.cert_file, s.key_file); !err.ok()) return err;
  }

  // From here on nothing is refused.
  if (auto err = utils::LoadLogConfig(s.log_file); !err.ok()) {
    utils::LogError("[reload] " + err.Text() + ": the logging configuration stays");
  }
  server->SetLogLevel(utils::LogLevelFromSyslog(s.loglevel));
  if (s.has_allow) common::SetPrivateAllow(std::move(s.allow));
  applyScope(std::move(s.scope));
  applyAuth(s, server->Options());

  // Compared with what runs, not with the file read last: an addr changed from :8080 to :9090 is
  // reported again at each reload until the restart or until the file is put back.
  for (const auto& key : RestartOnlyChanges(*running, text)) {
    utils::LogWarn("[reload] " + key + " changed: it needs a restart, the running value stays");
  }
  // What runs: the restart-only keys as they were, the reloadable ones anew.
  ProfileText now;
  for (const auto* from : {running, &text}) {
    for (const auto& [section, keys] : *from) {
      for (const auto& [key, value] : keys) {
        // True for a restart-only key while walking *running and for a reloadable key while
        // walking text. A restart-only key new in the file therefore stays out, and a reloadable
        // one removed from it disappears.
        if ((from == &text) == (Reloadable().count({section, key}) != 0)) {
          now[section][key] = value;
        }
      }
    }
  }
  *running = std::move(now);
  return utils::Error();
}

}  // namespace orvane::service
