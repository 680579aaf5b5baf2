#include "orvane/service/reload.h"

#include <set>
#include <utility>

#include "orvane/common/common.h"
#include "utils/log.h"

namespace orvane::service {
namespace {

// Keys a reload applies; every other key needs a restart.
const std::set<std::pair<std::string, std::string>>& Reloadable() {
  static const std::set<std::pair<std::string, std::string>> keys = {
      {"orvane", "log_file"},           {"orvane", "private_allow"},     {"http", "nerva_loglevel"},
      {"http", "nerva_https_certfile"}, {"http", "nerva_https_keyfile"},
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
};

utils::Error ReadSettings(const utils::IniDoc& doc, Settings* out) {
  utils::IniSection orv, http;
  if (auto err = doc.Section("orvane", &orv)) return err;
  if (auto err = doc.Section("http", &http)) return err;
  out->log_file = orv.String("log_file");
  const std::string allow = orv.String("private_allow");
  if (!allow.empty()) {
    out->has_allow = true;
    if (auto err = common::ParseAllowList(allow, &out->allow)) return err;
  }
  out->loglevel = http.Int("nerva_loglevel", 6);
  out->https = http.Bool("nerva_enable_https", false);
  out->cert_file = http.String("nerva_https_certfile");
  out->key_file = http.String("nerva_https_keyfile");
  return utils::Error();
}

}  // namespace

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
  if (auto err = cfg.Load(&doc)) return err;
  if (auto err = ReadSettings(doc, &s)) return err;
  ProfileText text = doc.mutable_sections();
  if (s.https) {
    if (auto err = server->ReloadTls(s.cert_file, s.key_file)) return err;
  }

  // From here on nothing is refused.
  if (auto err = utils::LoadLogConfig(s.log_file)) {
    utils::LogError("[reload] " + err.Text() + ": the logging configuration stays");
  }
  server->SetLogLevel(utils::LogLevelFromSyslog(s.loglevel));
  if (s.has_allow) common::SetPrivateAllow(std::move(s.allow));
  // Access settings held in swappable records are applied here too.

  for (const auto& key : RestartOnlyChanges(*running, text)) {
    utils::LogWarn("[reload] " + key + " changed: it needs a restart, the running value stays");
  }
  // What runs: the restart-only keys as they were, the reloadable ones anew.
  ProfileText now;
  for (const auto* from : {running, &text}) {
    for (const auto& [section, keys] : *from) {
      for (const auto& [key, value] : keys) {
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
