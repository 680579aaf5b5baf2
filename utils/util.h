// Conversions between texts and numbers, and file, pid-file and signal helpers.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace utils {

// Optional "+"/"-" then decimal digits, nothing else. Empty text gives 0 and
// no error. Other malformed text: 0 and the error "parsing "<text>": invalid
// syntax". Out of range: the nearest int64 limit and "parsing "<text>": value
// out of range". Logs nothing.
Error ParseInt64(std::string_view text, int64_t* out);
// ParseInt64's value; its error reported with LogFailure at loc (the caller's
// place unless given).
int64_t Atoi(std::string_view text, std::source_location loc = std::source_location::current());
int64_t Atoi64(std::string_view text, std::source_location loc = std::source_location::current());

std::string Itoa(int64_t v);
std::string Itoa64(int64_t v);

// Rounds half to even and writes the whole number: 2.5 -> "2", 3.5 -> "4",
// -0.4 -> "-0".
std::string F64toa(double v);

// Code points [start, end) of UTF-8 text; empty when start < 0, end > length
// or start > end.
std::string Substring(std::string_view text, int64_t start, int64_t end);

// A statement argument: text or a 64-bit integer.
using SqlArg = std::variant<std::string, int64_t>;
using SqlArgs = std::vector<SqlArg>;

// Each argument followed by ",": texts unchanged, integers in decimal.
std::string Args2Str(const SqlArgs& args);

// True when stat() of path succeeds.
bool FileIsExist(const std::string& path);
// False only when stat() fails with ENOENT.
bool FileExist(const std::string& path);
// Removes the file; on failure logs the error text at error level, false.
bool FileDel(const std::string& path);
// 1 when FileExist(path) and the file can be opened and read to its end.
int ProcExist(const std::string& path);
// Writes the pid unless a readable pid file exists (mode 0666 before umask).
void ProcWritePID(const std::string& path);

// Blocks until SIGINT, SIGTERM or SIGHUP and returns it (0 when the signals
// cannot be caught); for SIGINT and SIGTERM first prints "\n" and
// "interrupt\n" or "terminated\n" to standard output. From the first call on,
// the three signals are caught by the process (a handler that wakes the
// waiting listener) instead of ending it; they are taken whether or not other
// threads block them.
int WaitSignal();
// WaitSignal until SIGINT or SIGTERM: a SIGHUP is taken and ignored.
void WaitEndSignal();
// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and the threads it
// starts afterwards). Optional: calling it first thing in main keeps a signal
// that arrives before WaitSignal pending until then instead of ending the
// process.
void BlockEndSignals();

}  // namespace utils
