// Redis cache keys of the service and the time-zone text.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::common {

inline constexpr int64_t kCacheLifetime = 600;         // report queries
inline constexpr int64_t kRealTimeCacheLifetime = 30;  // real-time query

// -8 -> "+08:00", 5 -> "-05:00", 0 -> "+00:00"; outside -12..12: logs
// "GetZoneStr()：参数错误。timezone:<n>" at error level, empty text.
std::string GetZoneStr(int64_t timezone);

// prefix + first + "_" + second + "_" + id + "_" + timezone; each logs
// "[cache key]：<key>" at trace level.
std::string GetKeyRootDaily(const std::string& first, const std::string& second,
                            const std::string& id, int64_t timezone);
std::string GetKeyRootSum(const std::string& first, const std::string& second,
                          const std::string& id, int64_t timezone);
std::string GetKeyProjectDaily(const std::string& first, const std::string& second,
                               const std::string& id, int64_t timezone);
std::string GetKeyProjectSum(const std::string& first, const std::string& second,
                             const std::string& id, int64_t timezone);
std::string GetKeyUserDaily(const std::string& first, const std::string& second,
                            const std::string& id, int64_t timezone);
std::string GetKeyUserSum(const std::string& first, const std::string& second,
                          const std::string& id, int64_t timezone);

// The same keys without the trace line, for a key read ahead of its handler:
// prefix + first + "_" + second + "_" + id + "_" + timezone.
inline constexpr const char* kPrefixRootDaily = "qx_rd__";
inline constexpr const char* kPrefixRootSum = "qx_rs__";
inline constexpr const char* kPrefixProjectDaily = "qx_pd__";
inline constexpr const char* kPrefixProjectSum = "qx_ps__";
inline constexpr const char* kPrefixUserDaily = "qx_ud__";
inline constexpr const char* kPrefixUserSum = "qx_us__";
std::string ComposeKey(const char* prefix, const std::string& first, const std::string& second,
                       const std::string& id, int64_t timezone);

// Logs "[cache key]：<key>" at trace level (for the keys built in place).
void LogCacheKey(const std::string& key);

}  // namespace orvane::common
