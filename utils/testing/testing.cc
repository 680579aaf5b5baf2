// Test helpers: harness settings, SQL through the mariadb client, log capture.
#include "utils/testing/testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace testing_util {

// A variable that is set but empty also gives "", without failing the test.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    ADD_FAILURE() << "environment variable " << name
                  << " is not set: start the harness (scripts/test-env.sh) and source its env.sh";
    return "";
  }
  return v;
}

// The condition is checked before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the mariadb client as a child process, collects its standard output through a pipe and
// splits that into lines.
std::vector<std::string> Sql(const std::string& database, const std::string& sql) {
  std::string socket = Env("MORLA_MYSQL_SOCKET");
  if (socket.empty()) return {};
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::string socket_arg = "--socket=" + socket;
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // No shell is involved, so the statement needs no quoting. -N drops the column names and -B
    // selects tab-separated output.
    const char* argv[] = {"mariadb",
                          "--no-defaults",
                          socket_arg.c_str(),
                          "-uroot",
                          "-N",
                          "-B",
                          database.c_str(),
                          "-e",
                          sql.c_str(),
                          nullptr};
    execvp("mariadb", const_cast<char* const*>(argv));
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The output is drained before waitpid, because a child with more output than the pipe holds
  // would block in write and never exit.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Also catches the 127 of a failed exec. The number printed is the raw wait status, so exit code
  // 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "SQL on " << database << " failed (status " << status << "): " << sql;
    return {};
  }
  std::vector<std::string> rows;
  size_t from = 0;
  while (from < out.size()) {
    size_t nl = out.find('\n', from);
    // A last line without a newline still counts as a row; a final newline adds no empty one.
    if (nl == std::string::npos) nl = out.size();
    rows.push_back(out.substr(from, nl - from));
    from = nl + 1;
  }
  return rows;
}

// mu guards lines, which the sink appends to from whichever thread logs while the test reads them.
struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<Line> lines;
  int sink_id = 0;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  // The sink holds the plain Impl pointer. Impl lives on the heap and the destructor removes the
  // sink before impl_ is released, so the pointer stays valid for as long as the sink is
  // registered.
  Impl* impl = impl_.get();
  impl->sink_id = utils::LogAddSink([impl](utils::LogLevel level, std::string_view text) {
    std::lock_guard lock(impl->mu);
    impl->lines.push_back({level, std::string(text)});
  });
}

LogCapture::~LogCapture() { utils::LogRemoveSink(impl_->sink_id); }

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

std::vector<std::string> LogCapture::Texts(utils::LogLevel level) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const Line& l : impl_->lines)
    if (l.level == level) out.push_back(l.text);
  return out;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard lock(impl_->mu);
  for (const Line& l : impl_->lines)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

// Contains takes the lock anew for each poll, so other threads can go on logging during the wait.
bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Contains(fragment); }, limit);
}

void LogCapture::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->lines.clear();
}

}  // namespace testing_util
