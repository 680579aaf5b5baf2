// The handle of a program's INI profile and the parsed document.
//
// Load parses the file with inih into sections of key/value texts. Missing
// keys read as empty text; Int and Bool fall back to their default when the
// key is missing or its text does not parse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utils/error.h"

namespace utils {

class IniSection {
 public:
  IniSection() = default;
  explicit IniSection(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The key's text, empty when missing.
  std::string String(const std::string& key) const;
  // Decimal integer (optional sign); def when missing or not a number.
  int64_t Int(const std::string& key, int64_t def) const;
  // true/false, 1/0, yes/no, on/off (any case); def otherwise.
  bool Bool(const std::string& key, bool def) const;
  bool Has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

class IniDoc {
 public:
  // The section, or the reader's error "section '<name>' does not exist".
  Error Section(const std::string& name, IniSection* out) const;
  bool HasSection(const std::string& name) const { return sections_.count(name) != 0; }
  std::map<std::string, std::map<std::string, std::string>>& mutable_sections() {
    return sections_;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

struct Config {
  std::string profile;  // path of the INI file

  // "文件不存在: <path>" when FileIsExist(profile) is false; the reader's error
  // when the file cannot be parsed. A file that vanished meanwhile reads as
  // empty.
  Error Load(IniDoc* doc) const;
};

Config NewConfig(const std::string& profile);
// Records cfg as the module-wide default handle (written once at start-up).
void MakeDefaultConfig(const Config& cfg);
// The default handle, or nullptr before MakeDefaultConfig.
const Config* DefaultConfig();

}  // namespace utils
