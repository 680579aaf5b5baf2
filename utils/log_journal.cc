/*
 * Gives console lines a syslog priority when the process writes to the journal. After a
 * configuration is loaded, each console appender is replaced by a wrapper that borrows its layout,
 * prefixes every formatted line and writes straight to the descriptor. The environment decides
 * whether any of this happens: without a descriptor matching the journal's device and inode, the
 * loggers stay untouched.
 */
#include "utils/log_journal.h"

#include <log4cplus/appender.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace utils {
namespace {

// Tested from the highest level down, so a custom level between two standard ones counts as the
// lower. Trace ends up as debug, which loses nothing here because both have priority 7.
LogLevel FromLog4(log4cplus::LogLevel l) {
  if (l >= log4cplus::FATAL_LOG_LEVEL) return LogLevel::kCritical;
  if (l >= log4cplus::ERROR_LOG_LEVEL) return LogLevel::kError;
  if (l >= log4cplus::WARN_LOG_LEVEL) return LogLevel::kWarn;
  if (l >= log4cplus::INFO_LOG_LEVEL) return LogLevel::kInfo;
  return LogLevel::kDebug;
}

// A console output whose lines are formatted by the wrapped one's layout and
// written with their priority to the journal's descriptor.
class JournalAppender : public log4cplus::Appender {
 public:
  // Name, threshold and filter are copied because events now reach this appender and not the
  // wrapped one, whose own checks no longer run.
  JournalAppender(log4cplus::SharedAppenderPtr inner, int fd) : inner_(std::move(inner)), fd_(fd) {
    setName(inner_->getName());
    setThreshold(inner_->getThreshold());
    setFilter(inner_->getFilter());
  }
  // log4cplus needs this call in the most derived destructor: it calls the virtual close, which
  // the base destructor could no longer dispatch here.
  ~JournalAppender() override { destructorImpl(); }
  void close() override {}

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    log4cplus::tostringstream out;
    inner_->getLayout()->formatAndAppend(out, event);
    const std::string text = PrefixLines(out.str(), SyslogPriority(FromLog4(event.getLogLevel())));
    size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, so the next one resumes at done.
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  log4cplus::SharedAppenderPtr inner_;  // keeps its layout
  int fd_;
};

}  // namespace

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kCritical:
      return 2;
    case LogLevel::kError:
      return 3;
    case LogLevel::kWarn:
      return 4;
    case LogLevel::kInfo:
      return 6;
    case LogLevel::kDebug:
    case LogLevel::kTrace:
      return 7;
  }
  return 6;
}

std::string PrefixLines(std::string_view text, int priority) {
  const std::string prefix = "<" + std::to_string(priority) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The newline belongs to its line, and a last line without one runs to the end of the text.
    // "a\nb" at priority 6 gives "<6>a\n<6>b"; empty text gives no prefix at all.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += prefix;
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

int JournalStreamFd() {
  const char* js = std::getenv("JOURNAL_STREAM");
  if (js == nullptr) return -1;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return -1;
  for (int fd : {2, 1}) {
    struct stat st {};
    // Inode numbers are unique only within a device, so both must match. Standard error is tried
    // first and wins when both descriptors lead to the journal.
    if (::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) return fd;
  }
  return -1;
}

void PrefixJournalPriorities() {
  const int fd = JournalStreamFd();
  if (fd < 0) return;
  auto loggers = log4cplus::Logger::getCurrentLoggers();
  loggers.push_back(log4cplus::Logger::getRoot());
  for (auto& logger : loggers) {
    for (auto& appender : logger.getAllAppenders()) {
      // A JournalAppender is not a ConsoleAppender, so wrappers already in place are not wrapped
      // again.
      if (dynamic_cast<log4cplus::ConsoleAppender*>(appender.get()) == nullptr) continue;
      log4cplus::SharedAppenderPtr wrapped(new JournalAppender(appender, fd));
      // The list being walked is a copy, so the logger's own can change here; the wrapper's
      // reference keeps the removed appender alive.
      logger.removeAppender(appender);
      logger.addAppender(wrapped);
    }
  }
}

}  // namespace utils
