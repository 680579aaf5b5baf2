// Logging facade over log4cplus with the six levels of the system.
//
// Before LoadLogConfig succeeds (and when it fails) a built-in console output
// is active: every level from trace up, to standard error, one line per
// message. LoadLogConfig reads a log4cplus properties file and makes it the
// active configuration. "critical" is log4cplus' FATAL level. All functions
// are thread-safe. Messages are passed as complete texts; use LogEnabled to
// skip building a costly text for a level that is off. When a line reaches
// its file, and how a thread that answers requests batches that: log_flush.h.
// Console lines that go to the journal carry their syslog priority:
// log_journal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// In order of severity: a threshold lets its own level and those after it
// through.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kCritical };

// The level of a syslog severity (0 emergency ... 7 debug): 0-2 critical,
// 3 error, 4 warning, 5-6 (notice, informational) info, 7 and above debug.
LogLevel LogLevelFromSyslog(int64_t severity);

// Installs the built-in console output if no configuration is active yet.
// Called implicitly by the first log call; explicit calls are harmless.
void LogInitDefault();

// Loads the properties file at path and makes it the active configuration.
// Returns an error (and keeps the current configuration) when the file is
// missing or unreadable.
Error LoadLogConfig(const std::string& path);

bool LogEnabled(LogLevel level);
void Log(LogLevel level, std::string_view message);

inline void LogTrace(std::string_view m) { Log(LogLevel::kTrace, m); }
inline void LogDebug(std::string_view m) { Log(LogLevel::kDebug, m); }
inline void LogInfo(std::string_view m) { Log(LogLevel::kInfo, m); }
inline void LogWarn(std::string_view m) { Log(LogLevel::kWarn, m); }
inline void LogError(std::string_view m) { Log(LogLevel::kError, m); }
inline void LogCritical(std::string_view m) { Log(LogLevel::kCritical, m); }

// Flushes every appender; called by the entries' exit sequences.
void LogFlush();

// A child logger of the root for the "[sql]: " statement lines, so that a
// properties file can treat them apart: its level is its own when the file
// sets one (log4cplus.logger.sql=TRACE writes them under a root at INFO,
// log4cplus.logger.sql=INFO silences them under a root at TRACE), the root's
// otherwise. The sample config/log4cplus.properties sends every trace line,
// these included, to a trace file of its own. Every other message goes to
// the root logger.
inline constexpr const char* kSqlLogger = "sql";
// Logs the message at trace level on the kSqlLogger logger.
void LogSql(std::string_view message);
// LogEnabled for LogSql: true when the kSqlLogger logger lets trace through
// (or a sink is installed).
bool LogSqlEnabled();

// Test hook: a sink receives every message passed to the facade, whatever the
// active configuration lets through; LogEnabled is true for every level while
// a sink is installed. Sinks run under a lock and must not log themselves.
using LogSink = std::function<void(LogLevel, std::string_view)>;
int LogAddSink(LogSink sink);  // returns the id for LogRemoveSink
void LogRemoveSink(int id);

}  // namespace utils
