// CheckErr and the stack trace of the calling thread.
//
// Boost.Stacktrace collects the frames; their addresses are resolved to
// function, file and line by libbacktrace through one process-wide state
// (created on first use, safe for concurrent use), so that a trace costs no
// per-thread debug-information load.
#include "utils/error.h"

#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <cstdio>

#include "utils/log.h"

namespace utils {
namespace {

backtrace_state* SymbolState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<FrameInfo*>(data);
  if (function != nullptr) info->function = function;
  if (file != nullptr) {
    info->file = file;
    info->line = line;
  }
  return 0;  // inlined entries come first: the last one is the real function
}

void OnSymInfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  auto* info = static_cast<FrameInfo*>(data);
  if (symbol != nullptr && info->function.empty()) info->function = symbol;
}

void OnError(void*, const char*, int) {}

}  // namespace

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
  boost::stacktrace::stacktrace frames;
  backtrace_state* state = SymbolState();
  std::string text;
  size_t index = 0;
  for (const boost::stacktrace::frame& frame : frames) {
    auto pc = reinterpret_cast<uintptr_t>(frame.address());
    FrameInfo info;
    if (state != nullptr) {
      backtrace_pcinfo(state, pc, OnPcInfo, OnError, &info);
      if (info.function.empty()) backtrace_syminfo(state, pc, OnSymInfo, OnError, &info);
    }
    char head[64];
    std::snprintf(head, sizeof head, "%2zu# ", index++);
    text += head;
    if (info.function.empty()) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "0x%016jx", static_cast<uintmax_t>(pc));
      text += addr;
    } else {
      text += boost::core::demangle(info.function.c_str());
    }
    if (!info.file.empty()) text += " at " + info.file + ":" + std::to_string(info.line);
    text += '\n';
  }
  if (all) text += "(the stacks of the other threads cannot be walked)\n";
  return text;
}

}  // namespace utils
