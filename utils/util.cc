// Conversions, file and pid-file helpers, and the end-signal wait.
#include "utils/util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "utils/log.h"
#include "utils/utf8.h"

namespace utils {

Error ParseInt64(std::string_view text, int64_t* out) {
  *out = 0;
  if (text.empty()) return {};
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return Error("parsing \"" + std::string(text) + "\": invalid syntax");
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Digits are still checked after an overflow, so a long number with a stray letter at its end
    // is a syntax error with value 0, not a range error.
    if (c < '0' || c > '9') return Error("parsing \"" + std::string(text) + "\": invalid syntax");
    if (!overflow && (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)))
      overflow = true;
  }
  // Text "9223372036854775808" accumulates to exactly the minimum without overflowing, but its
  // negation does not fit; only the form with a minus sign may keep that value.
  if (!overflow && !neg && v == std::numeric_limits<int64_t>::min()) overflow = true;
  if (overflow) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return Error("parsing \"" + std::string(text) + "\": value out of range");
  }
  *out = neg ? v : -v;
  return {};
}

// LogFailure returns, so the caller still gets ParseInt64's value: 0 for malformed text, the
// nearest limit when out of range.
int64_t Atoi(std::string_view text, std::source_location loc) {
  int64_t v = 0;
  if (Error err = ParseInt64(text, &v); !err.ok()) LogFailure(err, loc);
  return v;
}

// Hands loc on, so the log names this function's caller rather than this line.
int64_t Atoi64(std::string_view text, std::source_location loc) { return Atoi(text, loc); }

std::string Itoa(int64_t v) { return std::to_string(v); }
std::string Itoa64(int64_t v) { return std::to_string(v); }

std::string F64toa(double v) {
  // NaN and infinities are handled first because printf would spell them differently.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // %.0f rounds the exact binary value half to even and keeps the sign of a
  // negative value that rounds to zero.
  char buf[400];  // the largest double has 309 digits
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string Substring(std::string_view text, int64_t start, int64_t end) {
  // Code points differ in byte length, so the text is decoded in full before indexing. An invalid
  // byte counts as one code point and comes out as U+FFFD.
  std::u32string runes;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += DecodeRune(text, i, &r);
    runes.push_back(r);
  }
  // Checked before the cast to size_t below, where a negative start would become a huge index.
  if (start < 0 || end > static_cast<int64_t>(runes.size()) || start > end) return "";
  std::string out;
  for (int64_t k = start; k < end; ++k) AppendRune(&out, runes[static_cast<size_t>(k)]);
  return out;
}

std::string Args2Str(const SqlArgs& args) {
  std::string out;
  for (const SqlArg& a : args) {
    if (const auto* s = std::get_if<std::string>(&a))
      out += *s;
    else
      out += std::to_string(std::get<int64_t>(a));
    out += ',';
  }
  return out;
}

bool FileIsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other failure, such as ENOTDIR or a denied permission, leaves open whether the file exists
  // and counts as existing.
  return errno != ENOENT;
}

bool FileDel(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return true;
  LogError("remove " + path + ": " + std::strerror(errno));
  return false;
}

int ProcExist(const std::string& path) {
  if (!FileExist(path)) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n;
  // The content is discarded: only readability matters, so an empty file gives 1 and the pid
  // inside is not looked at. A directory opens but fails on read, which gives 0.
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
  }
  if (n < 0 && errno == EINTR) n = 0;
  ::close(fd);
  return n == 0 ? 1 : 0;
}

void ProcWritePID(const std::string& path) {
  std::string pid = std::to_string(::getpid());
  // An existing readable file is kept whatever pid it holds. Otherwise the open below creates or
  // truncates it, and a failure there is silent.
  if (FileExist(path) && ProcExist(path) == 1) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, pid.data(), pid.size());
  (void)ignored;
  ::close(fd);
}

namespace {

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The signal handler hands the signal number to the listener through this
// pipe (process-wide, created once by the first WaitSignal).
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write is one of them. errno is restored
// because the interrupted code may be about to read it. The signal numbers (SIGHUP 1, SIGINT 2,
// SIGTERM 15) fit in one byte.
extern "C" void OnEndSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void BlockEndSignals() {
  sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Can be called again: pipe and handlers stay in place, so a signal arriving between two calls
// waits in the pipe and is returned by the next one.
int WaitSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The descriptors stay -1 and the default signal actions remain; call_once does not try again,
    // so every later call returns 0 too.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
    struct sigaction sa {};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
  });
  if (g_signal_pipe[0] < 0) return 0;
  int result = 0;
  // The listener takes the signals even where every other thread blocks them.
  std::thread listener([&result] {
    // A new thread inherits its creator's mask, so after BlockEndSignals it has to unblock the
    // three signals itself.
    sigset_t set = EndSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unsigned char sig = 0;
    ssize_t n;
    while ((n = ::read(g_signal_pipe[0], &sig, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    result = sig;
    if (sig == SIGHUP) return;
    std::cout << "\n" << (sig == SIGINT ? "interrupt" : "terminated") << "\n" << std::flush;
  });
  // The join is what makes reading result here free of a data race.
  listener.join();
  return result;
}

void WaitEndSignal() {
  // A 0 from WaitSignal ends the loop too, so this returns at once when the signals cannot be
  // caught.
  while (WaitSignal() == SIGHUP) {
  }
}

}  // namespace utils
