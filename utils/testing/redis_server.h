// A redis-server of one test's own: a free loopback port, a scratch directory,
// no password and no persistence (a restart loses the data). Pause and Resume stop and continue the
// process (SIGSTOP/SIGCONT) to play a server that stalls. The destructor
// resumes it, ends it and removes the directory, so a failing test never
// leaves a stopped server behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_util {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING; fails the current
  // test (ADD_FAILURE) when it does not within ten seconds.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short port() const { return port_; }
  // "redis://127.0.0.1:<port>"
  std::string Url() const;

  void Pause();
  void Resume();
  // Ends the server and starts a new one on the same port (its data is
  // gone), waiting until it answers PING.
  void Restart();

  // Runs one command in database db on a connection of its own; the reply's
  // text, or its integer in decimal, or "" for nil. Fails the test on an
  // error.
  std::string Command(const std::vector<std::string>& args, int db = 0);

 private:
  void Launch();
  void End();

  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_util
