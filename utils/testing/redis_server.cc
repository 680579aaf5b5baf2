// A private redis-server for a test (see redis_server.h).
#include "utils/testing/redis_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace testing_util {
namespace {

namespace fs = std::filesystem;

// Deleters that let unique_ptr release what hiredis allocates through its C interface, so every
// early return in Run frees both the reply and the connection.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the number back
// with getsockname. The socket is closed before returning so that redis-server can bind the same
// number. After a failed bind the result is 0.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  if (fd >= 0) ::close(fd);
  return ntohs(addr.sin_port);
}

// The reply of one command in database db, or null with *error set.
std::unique_ptr<redisReply, ReplyFree> Run(unsigned short port,
                                           const std::vector<std::string>& args, int db,
                                           std::string* error) {
  // Each call has a connection of its own, so a SELECT here never carries over to a later command.
  std::unique_ptr<redisContext, ContextFree> ctx(
      redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0}));
  if (!ctx || ctx->err) {
    *error = ctx ? ctx->errstr : "cannot allocate a connection";
    return nullptr;
  }
  // Bounds the wait for a reply: a server stopped by Pause makes the command fail after five
  // seconds instead of hanging the test.
  redisSetTimeout(ctx.get(), timeval{5, 0});
  if (db != 0) {
    std::unique_ptr<redisReply, ReplyFree> selected(
        static_cast<redisReply*>(redisCommand(ctx.get(), "SELECT %d", db)));
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      *error = "SELECT " + std::to_string(db) + " failed";
      return nullptr;
    }
  }
  // Passing lengths beside the pointers keeps arguments with spaces or NUL bytes whole.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
      redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  // A null reply is a connection failure, described by the context; an error reply is the server's
  // own answer and carries its text.
  if (!reply) {
    *error = ctx->errstr;
  } else if (reply->type == REDIS_REPLY_ERROR) {
    *error = std::string(reply->str, reply->len);
    reply.reset();
  }
  return reply;
}

}  // namespace

RedisServer::RedisServer() {
  std::string tmpl = (fs::temp_directory_path() / "redis_server.XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, which afterwards holds the real path. On failure dir_
  // stays empty and pid_ stays -1, so the destructor has nothing to end or remove.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  port_ = FreePort();
  Launch();
}

void RedisServer::Launch() {
  const std::string port = std::to_string(port_), dir = dir_.string(),
                    log = (dir_ / "redis.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--dir",
           dir.c_str(), "--logfile", log.c_str(), "--save", "", "--appendonly", "no",
           static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process; the parent then notices through the unanswered PINGs.
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  std::string error;
  // 200 tries with 50 ms between them give about ten seconds; a refused connection fails at once
  // while the server is still starting.
  for (int i = 0; i < 200; ++i) {
    if (Run(port_, {"PING"}, 0, &error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "redis-server on port " << port_ << " did not answer: " << error;
}

RedisServer::~RedisServer() {
  End();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

void RedisServer::End() {
  if (pid_ > 0) {
    // A stopped process does not act on SIGTERM until it is continued, so without SIGCONT first
    // the waitpid below would block after a Pause.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Makes a second End harmless and turns Pause and Resume into no-ops until the next Launch.
  pid_ = -1;
}

// port_ and dir_ are kept, so a Url handed out earlier still reaches the new server.
void RedisServer::Restart() {
  End();
  Launch();
}

std::string RedisServer::Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

// Only ever signals the child started here: kill() of pid -1 or 0 would
// reach far more than the server.
void RedisServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// args must not be empty: the failure message reads its first element.
std::string RedisServer::Command(const std::vector<std::string>& args, int db) {
  std::string error;
  auto reply = Run(port_, args, db, &error);
  if (!reply) {
    ADD_FAILURE() << args.front() << ": " << error;
    return "";
  }
  if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
  return reply->str ? std::string(reply->str, reply->len) : "";
}

}  // namespace testing_util
