#include "orvane/web/cache_reader.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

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

}  // namespace

CacheReader::CacheReader(net::io_context& ioc, net::any_io_executor dial_executor, DialFn dial)
    : strand_(net::make_strand(ioc)),
      dial_executor_(std::move(dial_executor)),
      dial_(std::move(dial)),
      watchdog_(strand_) {}

CacheReader::~CacheReader() = default;

void CacheReader::Get(std::string key, Done done) {
  net::post(strand_,
            [self = shared_from_this(), key = std::move(key), done = std::move(done)]() mutable {
              self->Send(std::move(key), std::move(done));
            });
}

void CacheReader::Close() {
  net::post(strand_, [self = shared_from_this()] { self->Fail(State::kClosed); });
}

void CacheReader::Send(std::string key, Done done) {
  if (state_ != State::kUp) {
    if (state_ == State::kDown && Clock::now() >= redial_at_) StartDial();
    return done(std::nullopt);
  }
  AppendGet(key, &next_);
  pending_.push_back({std::move(key), std::move(done), Clock::now()});
  if (!writing_) Flush();
}

void CacheReader::StartDial() {
  state_ = State::kDialing;
  net::post(dial_executor_, [self = shared_from_this()] {
    utils::Error err;
    int fd = self->dial_(&err);
    if (fd < 0) utils::LogDebug("[cache reader] dial: " + err.Text());
    net::post(self->strand_, [self, fd] { self->Connected(fd); });
  });
}

void CacheReader::Connected(int fd) {
  if (state_ != State::kDialing) {  // closed meanwhile
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd < 0) {
    state_ = State::kDown;
    redial_at_ = Clock::now() + kRedialPause;
    return;
  }
  boost::system::error_code ec;
  socket_.emplace(strand_);
  socket_->assign(fd, ec);
  if (ec) {
    ::close(fd);
    socket_.reset();
    state_ = State::kDown;
    redial_at_ = Clock::now() + kRedialPause;
    return;
  }
  parser_.reset(redisReaderCreate());
  ++generation_;
  state_ = State::kUp;
  Read();
  Watch();
}

void CacheReader::Flush() {
  if (next_.empty()) return;
  out_.swap(next_);
  next_.clear();
  writing_ = true;
  net::async_write(*socket_, net::buffer(out_),
                   net::bind_executor(strand_, [self = shared_from_this(), gen = generation_](
                                                   boost::system::error_code ec, size_t) {
                     if (gen != self->generation_) return;
                     self->writing_ = false;
                     if (ec) return self->Fail(State::kDown);
                     self->Flush();
                   }));
}

void CacheReader::Read() {
  socket_->async_read_some(
      net::buffer(in_), net::bind_executor(strand_, [self = shared_from_this(), gen = generation_](
                                                        boost::system::error_code ec, size_t n) {
        if (gen != self->generation_) return;
        if (ec || redisReaderFeed(self->parser_.get(), self->in_.data(), n) != REDIS_OK) {
          return self->Fail(State::kDown);
        }
        for (;;) {
          void* raw = nullptr;
          if (redisReaderGetReply(self->parser_.get(), &raw) != REDIS_OK) {
            return self->Fail(State::kDown);
          }
          if (raw == nullptr) break;
          std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
              static_cast<redisReply*>(raw), &freeReplyObject);
          if (self->pending_.empty()) return self->Fail(State::kDown);  // a reply nobody asked for
          Pending p = std::move(self->pending_.front());
          self->pending_.pop_front();
          p.done(Outcome(std::move(p.key), reply.get()));
        }
        self->Read();
      }));
}

void CacheReader::Watch() {
  watchdog_.expires_after(std::chrono::milliseconds(kCommandTimeout) / 4);
  watchdog_.async_wait([self = shared_from_this(),
                        gen = generation_](boost::system::error_code ec) {
    if (ec || gen != self->generation_ || self->state_ != State::kUp) return;
    if (!self->pending_.empty() && Clock::now() - self->pending_.front().sent > kCommandTimeout) {
      utils::LogWarn("[cache reader] no reply within the command time-out; reconnecting");
      return self->Fail(State::kDown);
    }
    self->Watch();
  });
}

void CacheReader::Fail(State next) {
  ++generation_;
  if (state_ == State::kUp) redial_at_ = Clock::now() + kRedialPause;
  if (state_ != State::kDialing || next == State::kClosed) state_ = next;
  boost::system::error_code ignored;
  watchdog_.cancel();
  if (socket_) {
    socket_->close(ignored);
    socket_.reset();
  }
  parser_.reset();
  out_.clear();
  next_.clear();
  writing_ = false;
  std::deque<Pending> failed;
  failed.swap(pending_);
  for (Pending& p : failed) p.done(std::nullopt);
}

}  // namespace orvane::web
