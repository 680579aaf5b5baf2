// Error values and the two ways a boundary reports one.
//
// An Error either holds nothing (success) or a text. Lower layers return it
// and log nothing; the boundary that decides what the failure means (a
// worker, a driver, a handler, an entry) reports it once: LogFailure logs it
// with the boundary's place and goes on, Fatal logs it the same way and
// raises FatalError, which unwinds to the nearest failure guard (the entries,
// the drivers and the workers catch it).
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace utils {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : has_(true), text_(std::move(text)) {}
  // An error with the number its source gave it (a database client's error
  // number, for one); 0 when it has none.
  Error(std::string text, unsigned code) : has_(true), code_(code), text_(std::move(text)) {}

  bool ok() const { return !has_; }
  const std::string& Text() const { return text_; }
  unsigned Code() const { return code_; }

 private:
  bool has_ = false;
  unsigned code_ = 0;
  std::string text_;
};

// Raised by Fatal; carries the error value.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Both do nothing when err holds no error. Otherwise they log the located
// message "<text> -- <file>:<line>" of loc (the caller's place unless given),
// then StackTrace(false), both at critical level. LogFailure then returns;
// Fatal throws FatalError(err).
void LogFailure(const Error& err, std::source_location loc = std::source_location::current());
void Fatal(const Error& err, std::source_location loc = std::source_location::current());

// The error check with a numeric mode, for callers that choose the mode at
// run time: mode 1 is Fatal, mode 2 LogFailure, any other mode logs the
// located message at info level. Code names the function it means instead.
void CheckErr(const Error& err, int mode,
              std::source_location loc = std::source_location::current());

// The located message of LogFailure and Fatal, exposed for tests and guards.
std::string LocatedMessage(const Error& err, const std::source_location& loc);

// Call stack of the calling thread as text (file and line where known). With
// all == true the other threads cannot be walked portably; the text then says
// so after the calling thread's stack.
std::string StackTrace(bool all);

}  // namespace utils
