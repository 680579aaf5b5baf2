// Batched flushing of the file outputs (see log_flush.h).
#include "utils/log_flush.h"

#include <log4cplus/appender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/logger.h>
#include <log4cplus/thread/syncprims.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace utils {
namespace {

// log4cplus keeps a file output's flush switch and stream to its subclasses;
// pointers to those members, formed in a subclass, reach them on any output.
struct FileOutputAccess : log4cplus::FileAppenderBase {
  static bool& ImmediateFlush(log4cplus::FileAppenderBase& a) {
    return a.*(&FileOutputAccess::immediateFlush);
  }
  static bool FlushesByItself(log4cplus::FileAppenderBase& a) {
    return a.*(&FileOutputAccess::useLockFile) || a.*(&FileOutputAccess::async);
  }
  static log4cplus::tofstream& Stream(log4cplus::FileAppenderBase& a) {
    return a.*(&FileOutputAccess::out);
  }
};

struct FileOutput {
  log4cplus::SharedAppenderPtr keep;
  log4cplus::FileAppenderBase* file;
};

struct Outputs {
  std::mutex mu;  // guards files; held while flushing
  std::vector<FileOutput> files;
  std::atomic<bool> adopted{false};
  std::atomic<uint64_t> logged{0};   // lines handed to the outputs
  std::atomic<uint64_t> flushed{0};  // of those, the ones flushed
};

// The function-local static is created on first use, so a line logged during static initialisation
// elsewhere still finds it constructed.
Outputs& GetOutputs() {
  static Outputs o;
  return o;
}

struct ThreadState {
  uint64_t last = 0;  // number of this thread's last line
  bool defer = false;
  bool scheduled = false;
  std::function<void()> schedule;
};
thread_local ThreadState t_state;

void FlushLocked(Outputs& o) {
  // Read before the flush: a line counted while the streams are being flushed may miss it and must
  // not be marked as written. With logged at 5, a sixth line arriving midway leaves flushed at 5,
  // so its thread flushes again.
  const uint64_t upto = o.logged.load(std::memory_order_acquire);
  for (auto& f : o.files) {
    log4cplus::thread::MutexGuard guard(f.keep->access_mutex);
    FileOutputAccess::Stream(*f.file).flush();
  }
  o.flushed.store(upto, std::memory_order_release);
}

}  // namespace

void LogDeferFlush(std::function<void()> schedule) {
  t_state.defer = true;
  t_state.scheduled = false;
  t_state.schedule = std::move(schedule);
}

bool LogUnflushed() { return GetOutputs().flushed.load(std::memory_order_acquire) < t_state.last; }

void LogSync() {
  // Cleared even if another thread has already flushed this thread's lines, so that the next
  // deferred line arranges a new LogSync.
  t_state.scheduled = false;
  Outputs& o = GetOutputs();
  if (o.flushed.load(std::memory_order_acquire) >= t_state.last) return;
  std::lock_guard lock(o.mu);
  // Another thread may have flushed past this line during the wait for the lock; the second check
  // saves a repeated flush.
  if (o.flushed.load(std::memory_order_acquire) >= t_state.last) return;
  FlushLocked(o);
}

void AdoptFileOutputs() {
  std::vector<log4cplus::Logger> loggers = log4cplus::Logger::getCurrentLoggers();
  loggers.push_back(log4cplus::Logger::getRoot());
  std::set<log4cplus::Appender*> seen;
  std::vector<FileOutput> files;
  for (auto& logger : loggers) {
    for (auto& appender : logger.getAllAppenders()) {
      if (!seen.insert(appender.get()).second) continue;
      auto* file = dynamic_cast<log4cplus::FileAppenderBase*>(appender.get());
      if (file == nullptr) continue;
      // Released at the end of each pass, before o.mu is taken below. FlushLocked takes the two
      // locks in the order o.mu, then appender, so holding this one while waiting for o.mu could
      // deadlock.
      log4cplus::thread::MutexGuard guard(appender->access_mutex);
      if (!FileOutputAccess::ImmediateFlush(*file) || FileOutputAccess::FlushesByItself(*file)) {
        continue;
      }
      FileOutputAccess::ImmediateFlush(*file) = false;
      files.push_back({appender, file});
    }
  }
  Outputs& o = GetOutputs();
  std::lock_guard lock(o.mu);
  // Writes what the previous configuration's outputs still buffer before the list drops its
  // references to them.
  FlushLocked(o);
  o.files = std::move(files);
  o.adopted.store(!o.files.empty(), std::memory_order_release);
}

void NoteLogged(bool at_once) {
  Outputs& o = GetOutputs();
  if (!o.adopted.load(std::memory_order_acquire)) return;
  // fetch_add returns the old count, so numbers start at 1 and a last of 0 means nothing logged:
  // with logged at 4, this line becomes 5 and stays unflushed until flushed reaches 5.
  t_state.last = o.logged.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!t_state.defer || at_once) return LogSync();
  if (t_state.scheduled) return;
  // Set before the callback runs, so a line logged inside it does not call it again.
  t_state.scheduled = true;
  t_state.schedule();
}

void FlushFileOutputs() {
  Outputs& o = GetOutputs();
  std::lock_guard lock(o.mu);
  FlushLocked(o);
}

}  // namespace utils
