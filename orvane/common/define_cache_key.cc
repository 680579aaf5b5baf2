/*
 * Builds the text keys under which query results are cached, and turns a numeric time zone into an
 * offset such as "+05:00". The public key functions differ only in the prefix they pass to one
 * shared helper, which composes the key and traces it. ComposeKey itself logs nothing, so a caller
 * that uses it directly can pass the key to LogCacheKey.
 */
#include "orvane/common/define_cache_key.h"

#include <charconv>
#include <string_view>

#include "utils/log.h"

namespace orvane::common {

namespace {

// Expects n >= 0: 5 becomes "05", but -5 already has two characters and would stay "-5".
std::string TwoDigits(int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

std::string BuildKey(const char* prefix, const std::string& first, const std::string& second,
                     const std::string& id, int64_t timezone) {
  std::string key = ComposeKey(prefix, first, second, id, timezone);
  LogCacheKey(key);
  return key;
}

}  // namespace

// Joins the parts with underscores but puts none after the prefix: "p", "a", "b", "7" and -8 give
// "pa_b_7_-8".
std::string ComposeKey(const char* prefix, const std::string& first, const std::string& second,
                       const std::string& id, int64_t timezone) {
  // An int64_t takes at most 20 characters with its sign, so the conversion cannot run out of room
  // and ec goes unchecked.
  char zone[24];
  const auto [zone_end, ec] = std::to_chars(zone, zone + sizeof zone, timezone);
  const std::string_view head(prefix);
  std::string key;
  // The 3 stands for the underscores; the exact size lets the key be built in one allocation.
  key.reserve(head.size() + first.size() + second.size() + id.size() + 3 + (zone_end - zone));
  key.append(head).append(first).append(1, '_').append(second).append(1, '_').append(id);
  key.append(1, '_').append(zone, zone_end);
  return key;
}

// The sign is reversed: 8 gives "-08:00", -5 gives "+05:00" and 0 gives "+00:00". Outside -12 to
// 12 it logs an error and returns empty text, which callers must expect.
std::string GetZoneStr(int64_t timezone) {
  if (timezone < -12 || timezone > 12) {
    utils::LogError("GetZoneStr()：参数错误。timezone:" + std::to_string(timezone));
    return "";
  }
  if (timezone > 0) return "-" + TwoDigits(timezone) + ":00";
  return "+" + TwoDigits(-timezone) + ":00";
}

void LogCacheKey(const std::string& key) {
  // The level is tested first so that the message is not built when tracing is off.
  if (utils::LogEnabled(utils::LogLevel::kTrace)) utils::LogTrace("[cache key]：" + key);
}

std::string GetKeyRootDaily(const std::string& first, const std::string& second,
                            const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixRootDaily, first, second, id, timezone);
}

std::string GetKeyRootSum(const std::string& first, const std::string& second,
                          const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixRootSum, first, second, id, timezone);
}

std::string GetKeyProjectDaily(const std::string& first, const std::string& second,
                               const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixProjectDaily, first, second, id, timezone);
}

std::string GetKeyProjectSum(const std::string& first, const std::string& second,
                             const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixProjectSum, first, second, id, timezone);
}

std::string GetKeyUserDaily(const std::string& first, const std::string& second,
                            const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixUserDaily, first, second, id, timezone);
}

// For equal arguments only the prefix can tell this key from the one of GetKeyUserDaily.
std::string GetKeyUserSum(const std::string& first, const std::string& second,
                          const std::string& id, int64_t timezone) {
  return BuildKey(kPrefixUserSum, first, second, id, timezone);
}

}  // namespace orvane::common
