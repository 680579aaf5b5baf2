// Logging facade: the built-in console output, the properties loader and the
// test sinks (see log.h).
#include "utils/log.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "utils/log_flush.h"
#include "utils/log_journal.h"

namespace utils {
namespace {

constexpr const char* kDefaultPattern = "%d{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n";

log4cplus::LogLevel ToLog4(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return log4cplus::TRACE_LOG_LEVEL;
    case LogLevel::kDebug:
      return log4cplus::DEBUG_LOG_LEVEL;
    case LogLevel::kInfo:
      return log4cplus::INFO_LOG_LEVEL;
    case LogLevel::kWarn:
      return log4cplus::WARN_LOG_LEVEL;
    case LogLevel::kError:
      return log4cplus::ERROR_LOG_LEVEL;
    case LogLevel::kCritical:
      return log4cplus::FATAL_LOG_LEVEL;
  }
  return log4cplus::FATAL_LOG_LEVEL;
}

// The test sinks (LogAddSink); the count lets Log skip the lock when none.
struct Sinks {
  std::mutex mu;
  std::map<int, LogSink> sinks;
  int next_id = 1;
  std::atomic<int> count{0};
};

Sinks& GetSinks() {
  static Sinks s;
  return s;
}

std::once_flag g_init_once;

void InstallConsole() {
  static log4cplus::Initializer initializer;
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
  console->setName(LOG4CPLUS_TEXT("default-console"));
  console->setLayout(std::make_unique<log4cplus::PatternLayout>(kDefaultPattern));
  root.removeAllAppenders();
  root.addAppender(console);
  root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  PrefixJournalPriorities();
}

log4cplus::Logger LoggerFor(std::string_view name) {
  LogInitDefault();
  if (name.empty()) return log4cplus::Logger::getRoot();
  return log4cplus::Logger::getInstance(std::string(name));
}

void Dispatch(LogLevel level, std::string_view logger, std::string_view message) {
  log4cplus::Logger l = LoggerFor(logger);
  log4cplus::LogLevel l4 = ToLog4(level);
  if (l.isEnabledFor(l4)) {
    l.forcedLog(l4, std::string(message));
    NoteLogged(level >= LogLevel::kError);
  }
  Sinks& s = GetSinks();
  if (s.count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(s.mu);
  for (auto& [id, sink] : s.sinks) sink(level, message);
}

}  // namespace

void LogInitDefault() { std::call_once(g_init_once, InstallConsole); }

Error LoadLogConfig(const std::string& path) {
  LogInitDefault();
  std::ifstream in(path);
  if (!in) return Error("log config cannot be read: " + path);
  log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
  log4cplus::PropertyConfigurator config(path);
  config.configure();
  PrefixJournalPriorities();
  AdoptFileOutputs();
  return Error();
}

LogLevel LogLevelFromSyslog(int64_t severity) {
  if (severity <= 2) return LogLevel::kCritical;
  if (severity == 3) return LogLevel::kError;
  if (severity == 4) return LogLevel::kWarn;
  if (severity <= 6) return LogLevel::kInfo;
  return LogLevel::kDebug;
}

bool LogEnabled(LogLevel level) {
  if (GetSinks().count.load(std::memory_order_acquire) > 0) return true;
  // The root logger stays the same object when a configuration is read
  // again; one handle saves taking the hierarchy's lock on every call. Never
  // destroyed, so that a thread still logging at exit finds it.
  static const log4cplus::Logger* const root = new log4cplus::Logger(LoggerFor(""));
  return root->isEnabledFor(ToLog4(level));
}

void Log(LogLevel level, std::string_view message) { Dispatch(level, "", message); }

void LogSql(std::string_view message) { Dispatch(LogLevel::kTrace, kSqlLogger, message); }

bool LogSqlEnabled() {
  if (GetSinks().count.load(std::memory_order_acquire) > 0) return true;
  return LoggerFor(kSqlLogger).isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
}

void LogFlush() {
  // The file outputs adopted by log_flush.cc hold the lines of threads that
  // defer their flush; the other outputs write through (ImmediateFlush) or
  // flush by their own rule. The streams of the process are flushed here too.
  FlushFileOutputs();
  std::fflush(nullptr);
}

int LogAddSink(LogSink sink) {
  Sinks& s = GetSinks();
  std::lock_guard lock(s.mu);
  int id = s.next_id++;
  s.sinks.emplace(id, std::move(sink));
  s.count.fetch_add(1, std::memory_order_release);
  return id;
}

void LogRemoveSink(int id) {
  Sinks& s = GetSinks();
  std::lock_guard lock(s.mu);
  if (s.sinks.erase(id) != 0) s.count.fetch_sub(1, std::memory_order_release);
}

}  // namespace utils
