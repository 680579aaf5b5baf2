// CacheReader: Redis GETs for the socket threads, with no thread waiting on
// the answer. The GETs of all requests share one connection: each is written
// as it comes (those that arrive during a write go out together in the next
// one) and the replies are matched to them in order.
//
// Get's callback runs on the reader's strand with the outcome (the value, or
// "not found"), or nullopt when the reader cannot tell: no connection yet (it
// dials in the background; requests meanwhile get nullopt), the connection
// lost or silent for the command time-out, a reply that is neither a string
// nor nil (an error such as WRONGTYPE), or the reader closed. The caller then
// reads the usual way, which reports what must be reported.
#pragma once

#include <hiredis/read.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/cache/prefetched.h"
#include "utils/error.h"

namespace orvane::web {

class CacheReader : public std::enable_shared_from_this<CacheReader> {
 public:
  // Opens a connection ready for commands (password and database applied)
  // and returns its socket, or -1 with *err set. May block; runs on the
  // dial executor.
  using DialFn = std::function<int(utils::Error*)>;
  using Done = std::function<void(std::optional<cache::Prefetched>)>;

  static constexpr auto kCommandTimeout = std::chrono::seconds(2);
  static constexpr auto kRedialPause = std::chrono::seconds(1);

  CacheReader(boost::asio::io_context& ioc, boost::asio::any_io_executor dial_executor,
              DialFn dial);
  ~CacheReader();
  CacheReader(const CacheReader&) = delete;
  CacheReader& operator=(const CacheReader&) = delete;

  // Reads key; done runs later, never inside this call.
  void Get(std::string key, Done done);
  // Answers the GETs in flight with nullopt, closes the connection, and
  // answers every later Get with nullopt.
  void Close();

 private:
  enum class State { kDown, kDialing, kUp, kClosed };
  struct Pending {
    std::string key;
    Done done;
    std::chrono::steady_clock::time_point sent;
  };
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };

  void Send(std::string key, Done done);
  void StartDial();
  void Connected(int fd);
  void Flush();
  void Read();
  void Watch();
  // Drops the connection: every GET in flight is answered with nullopt.
  void Fail(State next);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::any_io_executor dial_executor_;
  DialFn dial_;
  State state_ = State::kDown;
  uint64_t generation_ = 0;  // of the connection; callbacks of older ones are ignored
  std::chrono::steady_clock::time_point redial_at_{};
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  std::unique_ptr<redisReader, ReaderFree> parser_;
  boost::asio::steady_timer watchdog_;
  std::deque<Pending> pending_;  // sent or queued, oldest first
  std::string out_;              // being written
  std::string next_;             // waiting for the write in progress
  bool writing_ = false;
  std::array<char, 16384> in_{};
};

}  // namespace orvane::web
