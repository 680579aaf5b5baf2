/*
 * Detects a swapped or flushed Redis database by writing a counter to one key and comparing what
 * was there before. Place and Check both go through set, which builds the command by hand as a
 * RESP array, and RoundTrip, which sends it over the raw socket and feeds the answer to a hiredis
 * parser. The counter value_ links one call to the next, so Place has to succeed before a Check
 * can report the same database.
 */
#include "utils/cache/db_marker.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "utils/cache/reply_limits.h"

namespace cache {
namespace {

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Appends one RESP bulk string, its byte length first: "SET" becomes "$3\r\nSET\r\n". The length
// prefix lets a key hold any bytes without escaping.
void AppendArg(std::string_view a, std::string* out) {
  out->append("$" + std::to_string(a.size()) + "\r\n");
  out->append(a);
  out->append("\r\n");
}

// Sends cmd and reads its one reply within timeout.
utils::Error RoundTrip(int fd, const std::string& cmd, std::chrono::milliseconds timeout,
                       ReplyPtr* reply) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (size_t done = 0; done < cmd.size();) {
    const ssize_t n = ::write(fd, cmd.data() + done, cmd.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return utils::Error("the marker's write failed");
    done += static_cast<size_t>(n);
  }
  std::unique_ptr<redisReader, ReaderFree> parser(NewLimitedReader());
  if (!parser) return utils::Error("no reply parser");
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(parser.get(), &raw) != REDIS_OK) {
      return utils::Error("the marker's reply is unreadable");
    }
    // A null raw means the reply is still incomplete, as on the first pass before anything was
    // read, so the loop goes on to wait for more bytes.
    if (raw) {
      reply->reset(static_cast<redisReply*>(raw));
      return {};
    }
    if (!WithinReplyLimits(parser.get())) return utils::Error("the marker's reply is too long");
    // Recomputed on each pass, so interrupted or partial reads don't extend the wait. The cast
    // truncates: 0.4 ms left counts as 0 and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return utils::Error("no reply to the marker in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return utils::Error("the marker's connection was lost");
    if (redisReaderFeed(parser.get(), buf, static_cast<size_t>(n)) != REDIS_OK) {
      return utils::Error("the marker's reply is unreadable");
    }
  }
}

}  // namespace

utils::Error DbMarker::set(bool get_old, std::string* old, bool* had_old) {
  const std::string value = std::to_string(value_ + 1);
  const std::string life = std::to_string(kLifetime.count());
  // The array header must equal the number of arguments appended below: SET, key, value, EX and
  // seconds make 5, and GET makes 6.
  std::string cmd = get_old ? "*6\r\n" : "*5\r\n";
  for (std::string_view a :
       {std::string_view("SET"), std::string_view(key_), std::string_view(value),
        std::string_view("EX"), std::string_view(life)}) {
    AppendArg(a, &cmd);
  }
  if (get_old) AppendArg("GET", &cmd);
  ReplyPtr reply;
  if (auto err = RoundTrip(fd_, cmd, timeout_, &reply); !err.ok()) return err;
  if (reply->type == REDIS_REPLY_ERROR) return utils::Error(std::string(reply->str, reply->len));
  // Moves on only once Redis has accepted the write. After a lost reply value_ stays behind what
  // Redis may already hold, so the next Check reports a difference rather than a false match.
  ++value_;
  if (get_old) {
    *had_old = reply->type == REDIS_REPLY_STRING;
    if (*had_old) old->assign(reply->str, reply->len);
  }
  return {};
}

utils::Error DbMarker::Place() {
  std::string old;
  bool had = false;
  return set(false, &old, &had);
}

// With value_ at 4 this writes 5 and expects "4" back. A nil reply, for a key that expired or was
// flushed, leaves had false and so counts as a different database.
utils::Error DbMarker::Check(bool* same) {
  const std::string expected = std::to_string(value_);
  std::string old;
  bool had = false;
  if (auto err = set(true, &old, &had); !err.ok()) return err;
  *same = had && old == expected;
  return {};
}

}  // namespace cache
