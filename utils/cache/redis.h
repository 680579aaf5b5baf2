// The process's Redis pool (one per process) and the two cache operations.
//
// Init creates the pool (nothing is dialled). A dial connects within the
// connect time-out, sets the command time-out, applies the URL's password and
// database, then sends "SELECT <index>" (an error reply is ignored). Get lends
// an idle connection that passes the borrow test (PING when it came back 60 s
// ago or more) or dials a new one; there is no limit on active connections. A
// Conn goes back to the pool when it is destroyed or Close()d, on every path.
//
// DoSet and DoGet go through the pool's breaker (utils/cache/breaker.h): while
// it is open they skip the server; Get, Conn::Do and Ping never consult it.
// Nothing here logs a failure: it is returned, and the caller reports it.
// (Get before Init, a fault of the program's start, logs at critical level.)
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/cache/breaker.h"
#include "utils/cache/get_stats.h"
#include "utils/cache/prefetched.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/json_reader.h"

namespace cache {

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class PoolImpl;

// A borrowed connection. Movable, not copyable. An empty Conn (no pool) and a
// Conn whose dial failed answer every command with an error.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command (arguments as binary-safe texts). On success returns
  // the reply (possibly of type REDIS_REPLY_NIL) and sets *err to no error;
  // an error reply or an I/O failure gives a null reply and *err set. A
  // connection that failed I/O is not given back to the pool.
  Reply Do(const std::vector<std::string>& argv, utils::Error* err);
  // Sends the commands in one write and reads their replies in order (a
  // pipeline): replies and (*errs)[i] as Do's for each. After a transport
  // failure the remaining commands get that failure.
  std::vector<Reply> DoEach(const std::vector<std::vector<std::string>>& commands,
                            std::vector<utils::Error>* errs);

  // The dial error, if any.
  const utils::Error& DialError() const { return dial_err_; }
  // True once the dial or a command failed at the transport level (refused,
  // reset or closed connection, or a time-out): the server was not reached.
  // An error reply is not such a failure.
  bool Unreachable() const { return broken_; }
  bool Valid() const { return ctx_ != nullptr; }
  // Gives the connection back now; further commands fail.
  void Close();

 private:
  friend class PoolImpl;
  std::shared_ptr<PoolImpl> pool_;
  redisContext* ctx_ = nullptr;
  utils::Error dial_err_;
  bool broken_ = false;
};

// Time limits of a pool's connects and commands, and its breaker's cool-down
// (zero: no breaker, every call goes to the server). The defaults are 2 s
// time-outs and no breaker.
struct PoolOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{2000};
  std::chrono::milliseconds cool_down{0};
};

// Creates the process's pool and installs it (replacing any earlier one).
// Sets SIGPIPE to be ignored when it still has its default action.
void Init(const std::string& url, int64_t max_idles, int64_t idle_timeout_seconds, int64_t db_index,
          const PoolOptions& options = {});
// Borrows a connection. Before Init: logs "Please set cache pool first!" at
// critical level and returns an empty Conn.
Conn Get();
// PING on a borrowed connection; the dial or command error.
utils::Error Ping();
// The installed pool's breaker, kept alive with the pool; null before Init.
// For code that reads the cache on its own connection (see Breaker).
std::shared_ptr<Breaker> CurrentBreaker();
// The installed pool's command time-out (PoolOptions::command_timeout); the
// default before Init.
std::chrono::milliseconds CommandTimeout();
// Logs "[redis pool close]", closes idle connections at once and borrowed ones
// when they come back, and uninstalls the pool.
void Close();

// Dials a connection as the pool does (password, database) and hands over
// its socket, for code that speaks to Redis on its own event loop; the caller
// closes it. -1 with *err set when the dial fails or before Init.
int DialSocket(utils::Error* err);

// SETEX key lifetime json_text; true when stored. A command error (an
// error reply or an unreachable server) in *err. While the breaker is open:
// false at once, *err empty.
bool DoSetText(const std::string& key, const std::string& json_text, int64_t lifetime,
               utils::Error* err);
// GET key: kHit (the text in *json_text), kMiss, or kError. A value read
// ahead for this key (AheadScope) stands in for the GET. kError sets *err
// for a fault of the caller's (a key of another type, a reply that is no
// text); any other failure (an unreachable server, an open breaker, a value
// read ahead while the breaker was open) leaves *err empty.
GetResult ReadText(const std::string& key, std::string* json_text, utils::Error* err);

// The text DoSet stores for value: utils::EncodeValue's, empty when the
// encoder fails.
template <class T>
std::string EncodeForCache(const T& value) {
  try {
    return utils::EncodeValue(value);
  } catch (const std::exception&) {
    return {};
  }
}

// DoSet: encodes value as EncodeForCache does and stores it as DoSetText.
template <class T>
bool DoSet(const std::string& key, const T& value, int64_t lifetime, utils::Error* err) {
  return DoSetText(key, EncodeForCache(value), lifetime, err);
}

// Decodes a cached JSON text into *dest: through ReadJson (found by
// argument-dependent lookup) when T has one and the text is in its reader's
// shapes, else through a Json tree and from_json. False with *why set when
// the text does not decode; logs nothing.
template <class T>
bool Decode(const std::string& text, T* dest, std::string* why) {
  if constexpr (requires(utils::JsonReader & r, T * p) { ReadJson(r, p); }) {
    T value{};
    utils::JsonReader reader(text);
    if (ReadJson(reader, &value) && reader.End()) {
      *dest = std::move(value);
      return true;
    }
  }
  try {
    auto j = utils::Json::parse(text);
    T value = j.template get<T>();
    *dest = std::move(value);
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

// DoGet: ReadText, then Decode; true on a hit that decodes. A value that
// does not decode is an error with the decoder's text in *err; other
// outcomes as ReadText's. Each call is counted (get_stats.h).
template <class T>
bool DoGet(const std::string& key, T* dest, utils::Error* err) {
  std::string text;
  GetResult result = ReadText(key, &text, err);
  if (result == GetResult::kHit) {
    std::string why;
    if (!Decode(text, dest, &why)) {
      *err = utils::Error(why);
      result = GetResult::kError;
    }
  }
  CountGet(result);
  return result == GetResult::kHit;
}

}  // namespace cache
