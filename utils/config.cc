// INI profile loading on inih (see config.h).
#include "utils/config.h"

#include <ini.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "utils/util.h"

namespace utils {
namespace {

// inih reads through a line buffer of a fixed size (200 bytes in the system's
// build). So that a long value (a DSN, a URL) is neither cut nor turned into
// a syntax error, the reader below hands inih a marker in place of a value
// that does not fit and OnEntry puts the whole value back.
constexpr std::string_view kLongValueMarker = "\x01\x02long-value:";

struct Source {
  std::vector<std::string> lines;  // each with its "\n" when it had one
  size_t next = 0;
  std::vector<std::string> long_values;
  IniDoc doc;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value as inih would give it: up to an inline ";" comment, trimmed.
std::string CleanValue(std::string_view raw) {
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == ';' && std::isspace(static_cast<unsigned char>(raw[i - 1]))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(TrimBlanks(raw));
}

char* ReadLine(char* str, int num, void* stream) {
  auto* src = static_cast<Source*>(stream);
  if (src->next == src->lines.size() || num < 2) return nullptr;
  std::string line = src->lines[src->next++];
  const size_t room = static_cast<size_t>(num) - 1;
  if (line.size() > room) {
    std::string_view body = TrimBlanks(line);
    size_t sep = body.find_first_of("=:");
    bool entry = !body.empty() && body[0] != ';' && body[0] != '#' && body[0] != '[' &&
                 sep != std::string_view::npos;
    std::string marked;
    if (entry) {
      marked = std::string(body.substr(0, sep + 1)) + " " + std::string(kLongValueMarker) +
               std::to_string(src->long_values.size()) + "\n";
    }
    if (entry && marked.size() <= room) {
      src->long_values.push_back(CleanValue(body.substr(sep + 1)));
      line = std::move(marked);
    } else {
      line.resize(room);  // a long comment or header: the rest is dropped
    }
  }
  std::memcpy(str, line.data(), line.size());
  str[line.size()] = '\0';
  return str;
}

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* src = static_cast<Source*>(user);
  auto& sec = src->doc.mutable_sections()[section];
  if (name == nullptr) return 1;
  std::string_view v = value != nullptr ? value : "";
  if (v.starts_with(kLongValueMarker)) {
    size_t index = std::stoul(std::string(v.substr(kLongValueMarker.size())));
    sec[name] = src->long_values.at(index);
  } else {
    sec[name] = std::string(v);
  }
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
  std::string_view t = it->second;
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);  // from_chars reads "-" but not "+"
  if (t.empty() || (plus && t[0] == '-')) return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return def;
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
  Source src;
  std::ifstream in(profile, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {  // vanished since the check: reads as empty
      *doc = IniDoc();
      return Error();
    }
    return Error("open " + profile + ": " + std::strerror(errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("read " + profile + ": " + std::strerror(errno));
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    src.lines.push_back(text.substr(from, end - from));
    from = end;
  }
  int rc = ini_parse_stream(ReadLine, &src, OnEntry, &src);
  if (rc > 0) return Error(profile + ": syntax error on line " + std::to_string(rc));
  if (rc < 0) return Error("read " + profile + ": failed");
  *doc = std::move(src.doc);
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
