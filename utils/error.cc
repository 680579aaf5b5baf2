// CheckErr and the stack trace of the calling thread.
#include "utils/error.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "utils/log.h"

namespace utils {

std::string LocatedMessage(const Error& err, const std::source_location& loc) {
  return err.Text() + " -- " + loc.file_name() + ":" + std::to_string(loc.line());
}

void CheckErr(const Error& err, int mode, std::source_location loc) {
  if (!err) return;
  std::string msg = LocatedMessage(err, loc);
  if (mode == 1 || mode == 2) {
    LogCritical(msg);
    LogCritical(StackTrace(false));
    if (mode == 1) throw FatalError(err);
    return;
  }
  LogInfo(msg);
}

std::string StackTrace(bool all) {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (all) text += "(the stacks of the other threads are not available)\n";
  return text;
}

}  // namespace utils
