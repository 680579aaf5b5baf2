#include "utils/cache/tracking.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "utils/cache/db_marker.h"
#include "utils/cache/reply_limits.h"
#include "utils/log.h"

namespace cache {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kChannel = "__redis__:invalidate";

// A name no other connection has: the readers check that their redirect
// reaches a connection of this name.
std::string UniqueName() {
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return "orvane-copy-" + std::to_string(::getpid()) + "-" + hex;
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Closes the socket on every way out of a session.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

void AppendCommand(const std::vector<std::string_view>& args, std::string* out) {
  out->append("*" + std::to_string(args.size()) + "\r\n");
  for (std::string_view a : args) {
    out->append("$" + std::to_string(a.size()) + "\r\n");
    out->append(a);
    out->append("\r\n");
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string_view Text(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING ? std::string_view(r->str, r->len) : std::string_view();
}

// One invalidation message ("message", channel, keys or nil) applied to the
// copy; any other push (a pong, the subscription) is ignored.
void Apply(const redisReply* r, LocalCopy* copy) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  if (Text(r->element[0]) != "message" || Text(r->element[1]) != kChannel) return;
  const redisReply* keys = r->element[2];
  if (keys->type == REDIS_REPLY_NIL) return copy->Flush();
  if (keys->type == REDIS_REPLY_STRING) return copy->Invalidate(Text(keys));
  if (keys->type != REDIS_REPLY_ARRAY) return;
  for (size_t i = 0; i < keys->elements; ++i) copy->Invalidate(Text(keys->element[i]));
}

// The state of one connection while it lives.
struct Session {
  int fd;
  std::unique_ptr<redisReader, ReaderFree> parser{NewLimitedReader()};
  Clock::time_point heard = Clock::now();
};

enum class Wait { kReadable, kTimedOut, kStop, kFailed };

// Waits for the socket (fd < 0: none) or the wake-up, at most for.
Wait WaitFor(int fd, int wake_fd, std::chrono::milliseconds for_ms) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(for_ms.count()));
  if (n < 0) return errno == EINTR ? Wait::kTimedOut : Wait::kFailed;
  if (fds[0].revents != 0) return Wait::kStop;
  if (n == 0) return Wait::kTimedOut;
  return Wait::kReadable;
}

// Reads what arrived and parses it; false when the connection is lost.
bool Receive(Session* s) {
  char buf[16384];
  ssize_t n = ::read(s->fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  s->heard = Clock::now();
  return redisReaderFeed(s->parser.get(), buf, static_cast<size_t>(n)) == REDIS_OK;
}

// The next parsed reply; null with *ok true when none is complete yet.
ReplyPtr Next(Session* s, bool* ok) {
  void* raw = nullptr;
  *ok = redisReaderGetReply(s->parser.get(), &raw) == REDIS_OK;
  if (*ok && raw == nullptr) *ok = WithinReplyLimits(s->parser.get());
  return ReplyPtr(static_cast<redisReply*>(raw));
}

}  // namespace

Tracking::Tracking(LocalCopy* copy, DialFn dial, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds ping_interval)
    : copy_(copy),
      dial_(dial),
      timeout_(timeout),
      ping_interval_(ping_interval),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

Tracking::~Tracking() {
  thread_.request_stop();
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Tracking::Run(std::stop_token stop) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto silence_limit = ping_interval_ + timeout_;
  bool was_up = true;  // so that the first failed dial is logged
  while (!stop.stop_requested()) {
    utils::Error err;
    const int fd = dial_(&err);
    if (fd < 0) {
      if (was_up) utils::LogWarn("[cache tracking] cannot connect, local copy off: " + err.Text());
      was_up = false;
      if (WaitFor(-1, wake_fd_, duration_cast<milliseconds>(kRedialPause)) == Wait::kStop) break;
      continue;
    }
    FdCloser closer{fd};
    Session s{fd};
    std::string why = "the connection was lost";
    // A second connection moves the database's marker on every ping
    // interval: a SWAPDB is seen within one interval.
    const int check_fd = dial_(&err);
    if (check_fd < 0) {
      if (was_up) utils::LogWarn("[cache tracking] cannot connect, local copy off: " + err.Text());
      was_up = false;
      if (WaitFor(-1, wake_fd_, duration_cast<milliseconds>(kRedialPause)) == Wait::kStop) break;
      continue;
    }
    FdCloser check_closer{check_fd};
    const std::string name = UniqueName();
    DbMarker marker(check_fd, kMarkerPrefix + name, timeout_);
    auto last_check = Clock::now();
    std::string hello;
    AppendCommand({"CLIENT", "SETNAME", name}, &hello);
    AppendCommand({"CLIENT", "ID"}, &hello);
    AppendCommand({"SUBSCRIBE", kChannel}, &hello);
    bool opened = false;
    bool alive = s.parser && WriteAll(fd, hello);
    if (alive) {
      if (auto e = marker.Place(); !e.ok()) {
        why = "the database marker failed: " + e.Text();
        alive = false;
      }
    }
    int64_t client_id = 0;
    while (alive && !stop.stop_requested()) {
      const Wait w = WaitFor(fd, wake_fd_, ping_interval_);
      if (w == Wait::kStop) break;
      if (w == Wait::kFailed) alive = false;
      if (w == Wait::kTimedOut) {
        if (Clock::now() - s.heard > silence_limit) {
          why = "no answer to PING";
          alive = false;
        } else {
          std::string ping;
          AppendCommand({"PING"}, &ping);
          alive = WriteAll(fd, ping);
        }
        continue;
      }
      if (w == Wait::kReadable) alive = Receive(&s);
      bool ok = true;
      for (ReplyPtr r = Next(&s, &ok); ok && r; r = Next(&s, &ok)) {
        if (r->type == REDIS_REPLY_ERROR) {
          why = "Redis refused: " + std::string(r->str, r->len);
          ok = false;
        } else if (!opened && r->type == REDIS_REPLY_INTEGER) {
          client_id = r->integer;
        } else if (!opened && r->type == REDIS_REPLY_ARRAY && client_id != 0) {
          copy_->Open(client_id, name);  // the subscription is confirmed
          opened = true;
          was_up = true;
          utils::LogInfo("[cache tracking] on: cached answers kept in the process");
        } else if (opened) {
          Apply(r.get(), copy_);
        }
      }
      alive = alive && ok;
      if (alive && opened && Clock::now() - last_check >= ping_interval_) {
        last_check = Clock::now();
        bool same = true;
        if (auto e = marker.Check(&same); !e.ok()) {
          why = "the database marker failed: " + e.Text();
          alive = false;
        } else if (!same) {
          copy_->Flush();
          utils::LogInfo(
              "[cache tracking] the cache database was swapped or flushed: local copy emptied");
        }
      }
    }
    copy_->Close();
    if (stop.stop_requested()) break;
    if (opened) utils::LogWarn("[cache tracking] " + why + ": local copy dropped until it is back");
    if (WaitFor(-1, wake_fd_, duration_cast<milliseconds>(kRedialPause)) == Wait::kStop) break;
  }
  copy_->Close();
}

}  // namespace cache
