// CacheReader: Redis GETs for the socket threads, with no thread waiting on
// the answer. The GETs of all requests share one connection: each is written
// as it comes (those that arrive during a write go out together in the next
// one) and the replies are matched to them in order.
//
// Get's callback runs on the reader's strand with the outcome (the value, or
// "not found"), or nullopt when the reader cannot tell: no connection yet (it
// dials in the background, at Connect or at the first Get; requests
// meanwhile get nullopt), the connection lost or silent for the command
// time-out (replies that keep arriving, or wait unread, while the loop is
// too busy to read them are not silence), a reply that is neither a string
// nor nil (an error such as WRONGTYPE), or the reader closed. The caller
// then reads the usual way, which reports what must be reported.
//
// The reader heeds the cache pool's breaker (cache::CurrentBreaker): while it
// is open a GET is answered at once as a miss, with nothing sent or dialled,
// so that the handler does not ask Redis either. Every GET (or dial) it
// allows reports its outcome once: success on a reply (or a connection
// made), failure on the command time-out (the pool's, cache::CommandTimeout),
// a failed write or read, or a failed dial. GETs answered because the reader
// closed report nothing.
//
// With a local copy (utils/cache/local_copy.h), a key kept there is answered
// from it at once while the breaker is closed, nothing sent. Otherwise the
// connection is tracked for the copy's session, opt-in ("CLIENT TRACKING on
// REDIRECT <id> OPTIN", again whenever the session changes), so that plain
// GETs are not tracked: a miss costs Redis no tracking and its later write
// no invalidation. A GET that finds its value is answered at once and then
// the key is read again tracked ("CLIENT CACHING yes", GET, PTTL); that
// value is kept in the copy until its expiry, unless an invalidation came
// since the ticket was taken or the tracking was refused. Redis tells
// nothing of keys read on a connection it has closed, so when a tracked
// connection is lost or closed (a failed read or write, the command
// time-out, CLIENT KILL, Redis's idle timeout, a restart), the whole copy is
// emptied as soon as the reader sees it. After a failover a reader may reach
// another server than the copy's invalidation connection, where the id it
// redirects to is unknown or some other connection's: with every CLIENT
// TRACKING the reader asks "CLIENT LIST ID <id>", and unless that names the
// copy's own invalidation connection (LocalCopy::TrackerName) the copy is
// emptied and nothing read on this connection is kept.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/cache/breaker.h"
#include "utils/cache/local_copy.h"
#include "utils/cache/prefetched.h"
#include "utils/error.h"

struct redisReply;

namespace orvane::web {

class CacheReader : public std::enable_shared_from_this<CacheReader> {
 public:
  // Opens a connection ready for commands (password and database applied)
  // and returns its socket, or -1 with *err set. May block; runs on the
  // dial executor.
  using DialFn = std::function<int(utils::Error*)>;
  using Done = std::function<void(std::optional<cache::Prefetched>)>;

  static constexpr auto kRedialPause = std::chrono::seconds(1);

  // copy: null for none; must outlive the reader.
  CacheReader(boost::asio::io_context& ioc, boost::asio::any_io_executor dial_executor, DialFn dial,
              cache::LocalCopy* copy = nullptr);
  ~CacheReader();
  CacheReader(const CacheReader&) = delete;
  CacheReader& operator=(const CacheReader&) = delete;

  // Starts dialling now rather than at the first Get, so that the first
  // requests find the connection up. Nothing happens unless the reader is
  // down and past its redial pause; a failed dial is reported to no one.
  void Connect();
  // Reads key; done runs later, never inside this call.
  void Get(std::string key, Done done);
  // The value of key when the local copy keeps it and the breaker is
  // closed, found at once on the calling thread (no hand-over); nullopt
  // otherwise, and always without a copy. Safe from any thread: only the
  // copy and the breaker are touched.
  std::optional<cache::Prefetched> Local(const std::string& key) const;
  // Answers the GETs in flight with nullopt, closes the connection, and
  // answers every later Get with nullopt.
  void Close();

 private:
  enum class State { kDown, kDialing, kUp, kClosed };
  // What a reply answers: a request's GET, the tracked GET of a value to
  // keep, the PTTL after it (which keeps the value in the copy), or a
  // CLIENT TRACKING or CLIENT CACHING, or the CLIENT LIST ID that checks
  // the redirect's target (key: the name it must have).
  enum class Kind { kGet, kKeep, kTtl, kTrack, kTarget };
  struct Pending {
    std::string key;
    Done done;
    std::chrono::steady_clock::time_point sent;
    std::shared_ptr<cache::Breaker> breaker;  // that allowed it; null: none to report to
    Kind kind = Kind::kGet;
    cache::LocalCopy::Ticket ticket;   // kTtl: taken before the tracked GET was sent
    std::optional<std::string> found;  // kTtl: the tracked GET's value, to keep
  };

  // One connection with everything its operations use. Each handler holds
  // the connection it was started on, so the socket and the buffers outlive
  // every operation even after Fail dropped the connection; a handler whose
  // connection is no longer the current one returns without touching state.
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;

  void Send(std::string key, Done done);
  void StartDial(std::shared_ptr<cache::Breaker> breaker);
  void Connected(int fd, const std::shared_ptr<cache::Breaker>& breaker);
  void Flush(const ConnPtr& c);
  void Written(const ConnPtr& c, boost::system::error_code ec);
  void Read(const ConnPtr& c);
  void Received(const ConnPtr& c, boost::system::error_code ec, size_t n);
  // Handles the reply to p, which was received on c.
  void Reply(const ConnPtr& c, Pending p, const redisReply* r);
  // Queues the commands that track c for the copy's session and returns the
  // ticket of a GET sent after them (session 0: keep nothing).
  cache::LocalCopy::Ticket Track(const ConnPtr& c);
  // Reads key again on c, tracked, to keep its value in the copy (once at a
  // time per key and connection).
  void Keep(const ConnPtr& c, const std::string& key);
  void Watch(const ConnPtr& c);
  void Tick(const ConnPtr& c, boost::system::error_code ec);
  // Drops the connection (its socket closed, its operations cancelled):
  // every GET in flight on it is answered with nullopt and, unless the
  // reader closed, reported as a failure (why).
  void Fail(State next, std::string_view why);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::any_io_executor dial_executor_;
  DialFn dial_;
  State state_ = State::kDown;
  std::chrono::steady_clock::time_point redial_at_{};
  ConnPtr conn_;  // set exactly while state_ is kUp
  boost::asio::steady_timer watchdog_;
  std::chrono::milliseconds command_timeout_;
  cache::LocalCopy* const copy_;
};

}  // namespace orvane::web
