#include "orvane/web/cache_reader.h"

#include <hiredis/hiredis.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>

#include "utils/cache/redis.h"
#include "utils/log.h"

namespace orvane::web {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// "*2\r\n$3\r\nGET\r\n$<n>\r\n<key>\r\n"
void AppendGet(const std::string& key, std::string* out) {
  out->append("*2\r\n$3\r\nGET\r\n$");
  out->append(std::to_string(key.size()));
  out->append("\r\n");
  out->append(key);
  out->append("\r\n");
}

// The outcome of one GET reply; nullopt for anything but a string or nil.
std::optional<cache::Prefetched> Outcome(std::string key, const redisReply* r) {
  if (r->type == REDIS_REPLY_NIL) return cache::Prefetched{std::move(key), false, {}};
  if (r->type == REDIS_REPLY_STRING) {
    return cache::Prefetched{std::move(key), true, std::string(r->str, r->len)};
  }
  return std::nullopt;
}

// True when bytes from the server wait on fd, not yet read: the server has
// answered, and it is this loop that has not come round to reading.
bool RepliesWaiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

}  // namespace

struct CacheReader::Conn {
  explicit Conn(const net::strand<net::io_context::executor_type>& strand) : socket(strand) {}

  net::posix::stream_descriptor socket;
  std::unique_ptr<redisReader, ReaderFree> parser{redisReaderCreate()};
  std::deque<Pending> pending;  // sent or queued, oldest first
  std::string out;              // being written
  std::string next;             // waiting for the write in progress
  bool writing = false;
  bool heard = false;  // bytes read since the watchdog's last tick
  size_t unsent = 0;   // GETs at the back of pending still in next
  std::array<char, 16384> in{};
};

CacheReader::CacheReader(net::io_context& ioc, net::any_io_executor dial_executor, DialFn dial)
    : strand_(net::make_strand(ioc)),
      dial_executor_(std::move(dial_executor)),
      dial_(std::move(dial)),
      watchdog_(strand_),
      command_timeout_(cache::CommandTimeout()) {}

CacheReader::~CacheReader() = default;

void CacheReader::Get(std::string key, Done done) {
  net::post(strand_,
            [self = shared_from_this(), key = std::move(key), done = std::move(done)]() mutable {
              self->Send(std::move(key), std::move(done));
            });
}

void CacheReader::Close() {
  net::post(strand_, [self = shared_from_this()] { self->Fail(State::kClosed, {}); });
}

void CacheReader::Send(std::string key, Done done) {
  if (state_ == State::kClosed) return done(std::nullopt);
  std::shared_ptr<cache::Breaker> breaker = cache::CurrentBreaker();
  const bool dial = state_ == State::kDown && Clock::now() >= redial_at_;
  if (state_ != State::kUp && !dial) {
    // Nothing to send: a miss while the breaker is not closed (the handler
    // would skip Redis too), else the handler's own read decides.
    if (breaker && breaker->Current() != cache::Breaker::State::kClosed) {
      return done(cache::Prefetched{std::move(key), false, {}, true});
    }
    return done(std::nullopt);
  }
  if (breaker && !breaker->Allow()) return done(cache::Prefetched{std::move(key), false, {}, true});
  if (dial) {
    StartDial(std::move(breaker));  // the dial reports for this GET
    return done(std::nullopt);
  }
  AppendGet(key, &conn_->next);
  conn_->pending.push_back({std::move(key), std::move(done), Clock::now(), std::move(breaker)});
  ++conn_->unsent;
  if (!conn_->writing) Flush(conn_);
}

void CacheReader::StartDial(std::shared_ptr<cache::Breaker> breaker) {
  state_ = State::kDialing;
  net::post(dial_executor_, [self = shared_from_this(), breaker = std::move(breaker)] {
    utils::Error err;
    int fd = self->dial_(&err);
    if (fd < 0) utils::LogDebug("[cache reader] dial: " + err.Text());
    net::post(self->strand_, [self, fd, breaker] { self->Connected(fd, breaker); });
  });
}

void CacheReader::Connected(int fd, const std::shared_ptr<cache::Breaker>& breaker) {
  if (state_ != State::kDialing) {  // closed meanwhile
    if (fd >= 0) ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>(strand_);
  boost::system::error_code ec;
  if (fd >= 0) {
    c->socket.assign(fd, ec);
    if (ec) ::close(fd);
  }
  if (fd < 0 || ec || !c->parser) {
    if (breaker) breaker->RecordFailure("the cache reader could not connect");
    state_ = State::kDown;
    redial_at_ = Clock::now() + kRedialPause;
    return;
  }
  if (breaker) breaker->RecordSuccess();
  conn_ = std::move(c);
  state_ = State::kUp;
  Read(conn_);
  Watch(conn_);
}

void CacheReader::Flush(const ConnPtr& c) {
  if (c->next.empty()) return;
  // The time-out of a GET runs from its write: one that waited for an
  // earlier write to finish on a busy loop has not reached the server yet.
  const auto now = Clock::now();
  for (auto it = c->pending.end() - c->unsent; it != c->pending.end(); ++it) it->sent = now;
  c->unsent = 0;
  c->out.swap(c->next);
  c->next.clear();
  c->writing = true;
  net::async_write(c->socket, net::buffer(c->out),
                   net::bind_executor(
                       strand_, [self = shared_from_this(), c](boost::system::error_code ec,
                                                               size_t) { self->Written(c, ec); }));
}

void CacheReader::Written(const ConnPtr& c, boost::system::error_code ec) {
  c->writing = false;
  if (c != conn_) return;  // dropped meanwhile
  if (ec) return Fail(State::kDown, "the cache reader's write failed");
  Flush(c);
}

void CacheReader::Read(const ConnPtr& c) {
  c->socket.async_read_some(
      net::buffer(c->in), net::bind_executor(strand_, [self = shared_from_this(), c](
                                                          boost::system::error_code ec, size_t n) {
        self->Received(c, ec, n);
      }));
}

void CacheReader::Received(const ConnPtr& c, boost::system::error_code ec, size_t n) {
  if (c != conn_) return;  // dropped meanwhile
  if (ec || redisReaderFeed(c->parser.get(), c->in.data(), n) != REDIS_OK) {
    return Fail(State::kDown, "the cache reader's read failed");
  }
  c->heard = true;
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(c->parser.get(), &raw) != REDIS_OK) {
      return Fail(State::kDown, "the cache reader got an unreadable reply");
    }
    if (raw == nullptr) break;
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                  &freeReplyObject);
    if (c->pending.empty()) return Fail(State::kDown, "the cache reader got a reply too many");
    Pending p = std::move(c->pending.front());
    c->pending.pop_front();
    if (p.breaker) p.breaker->RecordSuccess();
    p.done(Outcome(std::move(p.key), reply.get()));
  }
  Read(c);
}

void CacheReader::Watch(const ConnPtr& c) {
  watchdog_.expires_after(std::max(command_timeout_ / 4, std::chrono::milliseconds(10)));
  watchdog_.async_wait(
      [self = shared_from_this(), c](boost::system::error_code ec) { self->Tick(c, ec); });
}

void CacheReader::Tick(const ConnPtr& c, boost::system::error_code ec) {
  if (ec || c != conn_) return;
  // A busy loop comes round to its reads late, a chunk at a time: while
  // replies keep arriving, or wait to be read, the server is not silent.
  const bool heard = std::exchange(c->heard, false);
  if (!c->pending.empty() && Clock::now() - c->pending.front().sent > command_timeout_ && !heard &&
      !RepliesWaiting(c->socket.native_handle())) {
    utils::LogWarn("[cache reader] no reply within the command time-out; reconnecting");
    return Fail(State::kDown, "the cache reader got no reply in time");
  }
  Watch(c);
}

void CacheReader::Fail(State next, std::string_view why) {
  if (state_ == State::kUp) redial_at_ = Clock::now() + kRedialPause;
  if (state_ != State::kDialing || next == State::kClosed) state_ = next;
  watchdog_.cancel();
  ConnPtr c = std::move(conn_);
  if (!c) return;
  // Closing cancels the connection's operations; their handlers, which still
  // hold c, release the socket and the buffers when the last of them has run.
  boost::system::error_code ignored;
  c->socket.close(ignored);
  std::deque<Pending> failed;
  failed.swap(c->pending);
  for (Pending& p : failed) {
    if (p.breaker && next != State::kClosed) p.breaker->RecordFailure(why);
    p.done(std::nullopt);
  }
}

}  // namespace orvane::web
