// Error values and the one error check through which failures are logged.
//
// An Error either holds nothing (success) or a text. CheckErr logs an error
// with the place of its caller and, in mode 1, raises FatalError, which
// unwinds to the nearest failure guard (the entries, the drivers and the
// workers catch it).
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

  // True when the value holds an error.
  explicit operator bool() const { return has_; }
  bool ok() const { return !has_; }
  const std::string& Text() const { return text_; }

 private:
  bool has_ = false;
  std::string text_;
};

// Raised by CheckErr in mode 1; carries the error value.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Does nothing when err holds no error. Otherwise builds the located message
// "<text> -- <file>:<line>" from the caller's place and:
//   mode 1: logs it and StackTrace(false) at critical level, throws FatalError;
//   mode 2: logs it and StackTrace(false) at critical level, returns;
//   other : logs it at info level, returns.
void CheckErr(const Error& err, int mode,
              std::source_location loc = std::source_location::current());

// The located message of CheckErr, exposed for tests and guards.
std::string LocatedMessage(const Error& err, const std::source_location& loc);

// Call stack of the calling thread as text (file and line where known). With
// all == true the other threads cannot be walked portably; the text then says
// so after the calling thread's stack.
std::string StackTrace(bool all);

}  // namespace utils
