// INI profile loading on inih (see config.h).
#include "utils/config.h"

#include <ini.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/util.h"

namespace utils {
namespace {

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* doc = static_cast<IniDoc*>(user);
  auto& sec = doc->mutable_sections()[section];
  if (name != nullptr) sec[name] = value != nullptr ? value : "";
  return 1;
}

std::atomic<const Config*> g_default{nullptr};

}  // namespace

std::string IniSection::String(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? "" : it->second;
}

int64_t IniSection::Int(const std::string& key, int64_t def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  const std::string& s = it->second;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || ((*b < '0' || *b > '9') && *b != '-')) return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return def;
  return v;
}

bool IniSection::Bool(const std::string& key, bool def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  const char* s = it->second.c_str();
  for (const char* t : {"true", "1", "yes", "on"})
    if (strcasecmp(s, t) == 0) return true;
  for (const char* f : {"false", "0", "no", "off"})
    if (strcasecmp(s, f) == 0) return false;
  return def;
}

Error IniDoc::Section(const std::string& name, IniSection* out) const {
  auto it = sections_.find(name);
  if (it == sections_.end()) return Error("section '" + name + "' does not exist");
  *out = IniSection(it->second);
  return Error();
}

Error Config::Load(IniDoc* doc) const {
  if (!FileIsExist(profile)) return Error(std::string("文件不存在") + ": " + profile);
  IniDoc parsed;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(profile.c_str(), "r"), std::fclose);
  if (!f) {
    if (errno == ENOENT) {  // vanished since the check: reads as empty
      *doc = std::move(parsed);
      return Error();
    }
    return Error("open " + profile + ": " + std::strerror(errno));
  }
  int rc = ini_parse_file(f.get(), OnEntry, &parsed);
  if (rc > 0) return Error(profile + ": syntax error on line " + std::to_string(rc));
  if (rc < 0) return Error("read " + profile + ": failed");
  *doc = std::move(parsed);
  return Error();
}

Config NewConfig(const std::string& profile) { return Config{profile}; }

void MakeDefaultConfig(const Config& cfg) {
  static Config stored;  // written once at start-up
  stored = cfg;
  g_default.store(&stored);
}

const Config* DefaultConfig() { return g_default.load(); }

}  // namespace utils
