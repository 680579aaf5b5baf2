// LogFailure, Fatal and the stack trace of the calling thread.
//
// Boost.Stacktrace collects the frames; their addresses are resolved to
// function, file and line by libbacktrace through one process-wide state
// (created on first use, safe for concurrent use), so that a trace costs no
// per-thread debug-information load. A compiler without GCC's libbacktrace
// (the fuzzing build with clang) gets Boost's symbol names only.
#include "utils/error.h"

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define MORLA_HAVE_LIBBACKTRACE 1
#else
#include <dlfcn.h>
#endif

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "utils/log.h"

namespace utils {
namespace {

#ifdef MORLA_HAVE_LIBBACKTRACE
backtrace_state* SymbolState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

// One function of a frame: the frame's own, or one inlined into it.
struct Entry {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  Entry e;
  if (function != nullptr) e.function = function;
  if (file != nullptr) {
    e.file = file;
    e.line = line;
  }
  static_cast<std::vector<Entry>*>(data)->push_back(std::move(e));
  return 0;  // innermost inlined function first, then its callers
}

void OnSymInfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) static_cast<std::string*>(data)->assign(symbol);
}

void OnError(void*, const char*, int) {}
#endif

}  // namespace

std::string LocatedMessage(const Error& err, const std::source_location& loc) {
  return err.Text() + " -- " + loc.file_name() + ":" + std::to_string(loc.line());
}

void LogFailure(const Error& err, std::source_location loc) {
  if (err.ok()) return;
  LogCritical(LocatedMessage(err, loc));
  LogCritical(StackTrace(false));
}

void Fatal(const Error& err, std::source_location loc) {
  if (err.ok()) return;
  LogFailure(err, loc);
  throw FatalError(err);
}

void CheckErr(const Error& err, int mode, std::source_location loc) {
  if (err.ok()) return;
  if (mode == 1) Fatal(err, loc);
  if (mode == 2) return LogFailure(err, loc);
  LogInfo(LocatedMessage(err, loc));
}

#ifndef MORLA_HAVE_LIBBACKTRACE
std::string StackTrace(bool all) {
  std::string text;
  size_t index = 0;
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    char line[64];
    std::snprintf(line, sizeof line, "%2zu# 0x%016jx ", index++,
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(frame.address())));
    text += line;
    Dl_info info{};
    if (dladdr(frame.address(), &info) != 0 && info.dli_sname != nullptr) {
      text += boost::core::demangle(info.dli_sname);
    }
    text += '\n';
  }
  if (all) text += "(the stacks of the other threads cannot be walked)\n";
  return text;
}
#else
std::string StackTrace(bool all) {
  boost::stacktrace::stacktrace frames;
  backtrace_state* state = SymbolState();
  std::string text;
  size_t index = 0;
  for (const boost::stacktrace::frame& frame : frames) {
    // A frame holds a return address: its call instruction lies just before.
    auto pc = reinterpret_cast<uintptr_t>(frame.address()) - 1;
    std::vector<Entry> entries;
    if (state != nullptr) backtrace_pcinfo(state, pc, OnPcInfo, OnError, &entries);
    if (entries.empty() || entries.back().function.empty()) {
      std::string symbol;
      if (state != nullptr) backtrace_syminfo(state, pc, OnSymInfo, OnError, &symbol);
      if (entries.empty()) entries.emplace_back();
      entries.back().function = symbol;
    }
    char head[32];
    std::snprintf(head, sizeof head, "%2zu# ", index++);
    for (const Entry& e : entries) {
      text += head;
      if (e.function.empty()) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "0x%016jx", static_cast<uintmax_t>(pc + 1));
        text += addr;
      } else {
        text += boost::core::demangle(e.function.c_str());
      }
      if (!e.file.empty()) text += " at " + e.file + ":" + std::to_string(e.line);
      text += '\n';
    }
  }
  if (all) text += "(the stacks of the other threads cannot be walked)\n";
  return text;
}
#endif

}  // namespace utils
