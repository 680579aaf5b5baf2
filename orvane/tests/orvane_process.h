// The service binary as a child process, for tests over real sockets: a
// scratch directory with its own profile (the harness's MariaDB and Redis,
// a free loopback port, a log file at TRACE), start, end signal and output.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "orvane/tests/http_client.h"
#include "utils/testing/testing.h"

namespace orvane_test {

namespace fs = std::filesystem;
using Sections = std::map<std::string, std::map<std::string, std::string>>;

inline unsigned short FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool Accepts(unsigned short port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One orvane process with a profile of its own in a scratch directory.
class Orvane {
 public:
  Orvane()
      : dir_(fs::temp_directory_path() /
             ("orvane-main-" + std::to_string(getpid()) + "-" + std::to_string(++count_))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    std::ofstream(dir_ / "log.properties")
        << "log4cplus.rootLogger=TRACE, F\n"
           "log4cplus.appender.F=log4cplus::FileAppender\n"
           "log4cplus.appender.F.File="
        << (dir_ / "orvane.log").string()
        << "\n"
           "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.F.layout.ConversionPattern=%p %m%n\n";
    sections_ = {
        {"orvane", {{"log_file", (dir_ / "log.properties").string()}}},
        {"http", {{"addr", "127.0.0.1:" + std::to_string(port_)}}},
        {"url",
         {{"url_get_project_list", "http://127.0.0.1:1/p"},
          {"url_get_unfinished_task_traffic", "http://127.0.0.1:1/u"},
          {"url_auth_morla", "http://127.0.0.1:1/auth"}}},
        {"redis", {{"url", testing_util::Env("MORLA_REDIS_URL")}}},
    };
    for (auto [section, env] : {std::pair{"db_log", "MORLA_DSN_LOG"},
                                {"db_report", "MORLA_DSN_REPORT"},
                                {"db_user", "MORLA_DSN_USER"}}) {
      sections_[section] = {{"url", testing_util::Env(env)}, {"max_open_conns", "4"}};
    }
  }
  ~Orvane() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  Sections& sections() { return sections_; }
  // Runs the process under this descriptor limit (soft and hard).
  void set_nofile(rlim_t n) { nofile_ = n; }
  unsigned short port() const { return port_; }
  const fs::path& dir() const { return dir_; }

  // Starts the process; true once the port accepts, false when it exited.
  bool Start() {
    if (!sections_.empty()) WriteProfile();
    return Launch(false);
  }
  // Starts the process and waits for its exit (its port may be served by
  // someone else); true when it exited.
  bool RunToExit() {
    if (!sections_.empty()) WriteProfile();
    return !Launch(true) && pid_ < 0;
  }

  void WriteProfile() {
    std::ofstream ini(dir_ / "profile.ini");
    for (const auto& [name, keys] : sections_) {
      ini << "[" << name << "]\n";
      for (const auto& [k, v] : keys) ini << k << " = " << v << "\n";
    }
  }

  bool Launch(bool exit_only) {
    std::string profile = (dir_ / "profile.ini").string();
    std::string out = (dir_ / "out.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (nofile_ > 0) {
        rlimit rl{nofile_, nofile_};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
      }
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      dup2(fileno(stdout), 2);
      execl(ORVANE_BIN, ORVANE_BIN, "-config", profile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
      }
      if (!exit_only && Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "orvane neither came up nor ended: " << Output();
    return false;
  }

  // Sends sig and returns the exit status (-1 when it did not end in 15 s).
  int Signal(int sig) {
    kill(pid_, sig);
    for (int i = 0; i < 300; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  int status() const { return status_; }
  // Standard output and error, then the configured log file.
  std::string Output() const { return ReadFile(dir_ / "out.txt") + ReadFile(dir_ / "orvane.log"); }
  std::string Log() const { return ReadFile(dir_ / "orvane.log"); }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  unsigned short port_ = 0;
  Sections sections_;
  pid_t pid_ = -1;
  int status_ = -1;
  rlim_t nofile_ = 0;
};

}  // namespace orvane_test
