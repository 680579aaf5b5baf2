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
#include <unordered_set>
#include <utility>

#include "utils/cache/redis.h"
#include "utils/cache/reply_limits.h"
#include "utils/log.h"

namespace orvane::web {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// "*2\r\n$3\r\nGET\r\n$<n>\r\n<key>\r\n" (verb "GET"), or another command
// of one argument.
void AppendGet(const std::string& key, std::string* out, std::string_view verb = "GET") {
  out->append("*2\r\n$" + std::to_string(verb.size()) + "\r\n");
  out->append(verb);
  out->append("\r\n$");
  out->append(std::to_string(key.size()));
  out->append("\r\n");
  out->append(key);
  out->append("\r\n");
}

// "CLIENT TRACKING on REDIRECT <id> OPTIN": only reads that follow a
// "CLIENT CACHING yes" are tracked.
void AppendTracking(int64_t client_id, std::string* out) {
  const std::string id = std::to_string(client_id);
  out->append("*6\r\n$6\r\nCLIENT\r\n$8\r\nTRACKING\r\n$2\r\non\r\n$8\r\nREDIRECT\r\n$");
  out->append(std::to_string(id.size()) + "\r\n" + id + "\r\n$5\r\nOPTIN\r\n");
}

// "CLIENT LIST ID <id>": the line of that connection, empty when the
// server has none of that id.
void AppendClientList(int64_t client_id, std::string* out) {
  const std::string id = std::to_string(client_id);
  out->append("*4\r\n$6\r\nCLIENT\r\n$4\r\nLIST\r\n$2\r\nID\r\n$");
  out->append(std::to_string(id.size()) + "\r\n" + id + "\r\n");
}

// True when a CLIENT LIST line names the connection name.
bool NamesConnection(const redisReply* r, const std::string& name) {
  if (r->type != REDIS_REPLY_STRING) return false;
  const std::string_view line(r->str, r->len);
  const std::string field = " name=" + name + " ";
  return line.find(field) != std::string_view::npos;
}

constexpr std::string_view kCachingYes = "*3\r\n$6\r\nCLIENT\r\n$7\r\nCACHING\r\n$3\r\nyes\r\n";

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
  std::unique_ptr<redisReader, ReaderFree> parser{cache::NewLimitedReader()};
  std::deque<Pending> pending;  // sent or queued, oldest first
  std::string out;              // being written
  std::string next;             // waiting for the write in progress
  bool writing = false;
  bool heard = false;  // bytes read since the watchdog's last tick
  size_t unsent = 0;   // commands at the back of pending still in next
  std::array<char, 16384> in{};
  uint64_t tracked = 0;                     // the copy's session this connection was tracked for
  bool refused = false;                     // its CLIENT TRACKING (or CLIENT CACHING) failed
  std::unordered_set<std::string> keeping;  // keys being read again for the copy
};

CacheReader::CacheReader(net::io_context& ioc, net::any_io_executor dial_executor, DialFn dial,
                         cache::LocalCopy* copy)
    : strand_(net::make_strand(ioc)),
      dial_executor_(std::move(dial_executor)),
      dial_(std::move(dial)),
      watchdog_(strand_),
      command_timeout_(cache::CommandTimeout()),
      copy_(copy) {}

CacheReader::~CacheReader() = default;

void CacheReader::Connect() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->state_ == State::kDown && Clock::now() >= self->redial_at_) self->StartDial(nullptr);
  });
}

void CacheReader::Get(std::string key, Done done) {
  net::post(strand_,
            [self = shared_from_this(), key = std::move(key), done = std::move(done)]() mutable {
              self->Send(std::move(key), std::move(done));
            });
}

void CacheReader::Close() {
  net::post(strand_, [self = shared_from_this()] { self->Fail(State::kClosed, {}); });
}

std::optional<cache::Prefetched> CacheReader::Local(const std::string& key) const {
  if (!copy_) return std::nullopt;
  const std::shared_ptr<cache::Breaker> breaker = cache::CurrentBreaker();
  if (breaker && breaker->Current() != cache::Breaker::State::kClosed) return std::nullopt;
  std::string text;
  std::shared_ptr<cache::AnswerSlot> slot;
  if (!copy_->Lookup(key, &text, &slot)) return std::nullopt;
  return cache::Prefetched{key, true, std::move(text), false, std::move(slot)};
}

void CacheReader::Send(std::string key, Done done) {
  if (state_ == State::kClosed) return done(std::nullopt);
  if (std::optional<cache::Prefetched> kept = Local(key)) return done(std::move(kept));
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
  Pending get;
  get.key = std::move(key);
  get.done = std::move(done);
  get.sent = Clock::now();
  get.breaker = std::move(breaker);
  AppendGet(get.key, &conn_->next);
  conn_->pending.push_back(std::move(get));
  ++conn_->unsent;
  if (!conn_->writing) Flush(conn_);
}

cache::LocalCopy::Ticket CacheReader::Track(const ConnPtr& c) {
  if (!copy_) return {};
  cache::LocalCopy::Ticket ticket = copy_->Begin();
  if (ticket.session == 0) return ticket;
  if (c->tracked != ticket.session) {
    AppendTracking(ticket.client_id, &c->next);
    Pending track;
    track.sent = Clock::now();
    track.kind = Kind::kTrack;
    c->pending.push_back(std::move(track));
    ++c->unsent;
    if (std::string name = copy_->TrackerName(ticket.session); !name.empty()) {
      AppendClientList(ticket.client_id, &c->next);
      Pending target;
      target.key = std::move(name);
      target.sent = Clock::now();
      target.kind = Kind::kTarget;
      c->pending.push_back(std::move(target));
      ++c->unsent;
    }
    c->tracked = ticket.session;
    c->refused = false;
  }
  if (c->refused) ticket.session = 0;
  return ticket;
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
    if (raw == nullptr) {
      if (!cache::WithinReplyLimits(c->parser.get())) {
        return Fail(State::kDown, "the cache reader got a reply past its limits");
      }
      break;
    }
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                  &freeReplyObject);
    if (c->pending.empty()) return Fail(State::kDown, "the cache reader got a reply too many");
    Pending p = std::move(c->pending.front());
    c->pending.pop_front();
    Reply(c, std::move(p), reply.get());
  }
  Read(c);
}

void CacheReader::Reply(const ConnPtr& c, Pending p, const redisReply* r) {
  if (p.kind == Kind::kTrack) {
    if (r->type == REDIS_REPLY_ERROR && !c->refused) {
      utils::LogWarn("[cache reader] tracking refused, nothing is kept locally: " +
                     std::string(r->str, r->len));
    }
    c->refused = c->refused || r->type == REDIS_REPLY_ERROR;
    return;
  }
  if (p.kind == Kind::kTarget) {
    if (c->refused || NamesConnection(r, p.key)) return;
    // Invalidations of what this connection reads go to another connection,
    // or nowhere: nothing read here is kept, and what the copy holds may
    // come from a server this process no longer reads.
    c->refused = true;
    copy_->Flush();
    utils::LogWarn(
        "[cache reader] the tracking redirect does not reach this process's invalidation "
        "connection: local copy emptied");
    return;
  }
  if (p.kind == Kind::kTtl) {
    c->keeping.erase(p.key);
    // -1: no expiry; -2: gone already.
    const bool lives = r->type == REDIS_REPLY_INTEGER && (r->integer > 0 || r->integer == -1);
    if (p.found && lives && !c->refused && c->tracked == p.ticket.session) {
      const auto deadline = r->integer > 0 ? p.sent + std::chrono::milliseconds(r->integer)
                                           : Clock::time_point::max();
      copy_->Store(p.key, std::move(*p.found), deadline, p.ticket);
    }
    return;
  }
  if (p.kind == Kind::kKeep) {
    // The tracked read: its value, if any, goes to the PTTL that follows.
    if (r->type == REDIS_REPLY_STRING && !c->pending.empty() &&
        c->pending.front().kind == Kind::kTtl) {
      c->pending.front().found.emplace(r->str, r->len);
    }
    return;
  }
  if (p.breaker) p.breaker->RecordSuccess();
  std::optional<cache::Prefetched> out = Outcome(std::move(p.key), r);
  if (out && out->found) Keep(c, out->key);
  p.done(std::move(out));
}

void CacheReader::Keep(const ConnPtr& c, const std::string& key) {
  if (!copy_ || c->keeping.count(key)) return;
  const cache::LocalCopy::Ticket ticket = Track(c);
  if (ticket.session == 0) return;
  const auto now = Clock::now();
  Pending caching;
  caching.sent = now;
  caching.kind = Kind::kTrack;
  c->pending.push_back(std::move(caching));
  c->next.append(kCachingYes);
  Pending read;
  read.sent = now;
  read.kind = Kind::kKeep;
  c->pending.push_back(std::move(read));
  AppendGet(key, &c->next);
  Pending ttl;
  ttl.key = key;
  ttl.sent = now;
  ttl.kind = Kind::kTtl;
  ttl.ticket = ticket;
  c->pending.push_back(std::move(ttl));
  AppendGet(key, &c->next, "PTTL");
  c->unsent += 3;
  c->keeping.insert(key);
  if (!c->writing) Flush(c);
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
  // Redis sends no invalidation for keys read on a connection it no longer
  // has (killed, timed out, restarted): a value kept through this one could
  // go stale unnoticed. The copy is emptied now, as soon as the loss is
  // seen; that also moves its generation on, so that no read begun before
  // is kept after.
  if (copy_ && c->tracked != 0) {
    copy_->Flush();
    if (next != State::kClosed)
      utils::LogInfo("[cache reader] " + std::string(why) + ": local copy emptied");
  }
  // Closing cancels the connection's operations; their handlers, which still
  // hold c, release the socket and the buffers when the last of them has run.
  boost::system::error_code ignored;
  c->socket.close(ignored);
  std::deque<Pending> failed;
  failed.swap(c->pending);
  for (Pending& p : failed) {
    if (p.breaker && next != State::kClosed) p.breaker->RecordFailure(why);
    if (p.done) p.done(std::nullopt);
  }
}

}  // namespace orvane::web
