// Helpers for tests: the MariaDB/Redis harness settings and log capture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/log.h"

namespace testing_util {

// Value of an environment variable written by scripts/test-env.sh (for
// example "MORLA_DSN_REPORT"). Fails the current test (ADD_FAILURE) and
// returns empty text when it is not set: integration tests never skip.
std::string Env(const std::string& name);

// Runs a statement on the given test database ("morla_log", "morla_report")
// through the harness's socket as root, outside the code under test. Fails
// the test on error. Returns the rows as tab-separated lines.
std::vector<std::string> Sql(const std::string& database, const std::string& sql);

// Polls done every 10 ms until it holds or limit has passed; whether it
// held. Tests wait on the event they check this way, with a limit far above
// what it takes on a quiet machine, never for a fixed time.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Captures every log line written while it lives (all levels, the facade's
// own levels), in addition to the active outputs.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    utils::LogLevel level;
    std::string text;
  };
  std::vector<Line> Lines() const;
  // Lines of one level, texts only.
  std::vector<std::string> Texts(utils::LogLevel level) const;
  // True when some line of any level contains the fragment.
  bool Contains(const std::string& fragment) const;
  // Waits until some line contains the fragment (WaitUntil); whether one did.
  bool WaitFor(const std::string& fragment,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_util
