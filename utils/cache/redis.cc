/*
 * Runs Redis commands over hiredis connections lent from one process-wide pool. Cache reads and
 * writes pass through GuardedCommand, which asks the pool's breaker, borrows a Conn, sends and
 * reports the outcome; callers of Get use a Conn directly. Beneath both, Append queues a command
 * and ReadReply flushes the queue and reads one reply, keeping transport failures apart from error
 * replies, because only the former make a connection unfit for reuse. That verdict travels in
 * broken_ to Put, which keeps or closes the connection. One mutex guards which pool is installed,
 * another the pool's idle list, and no command is sent while either is held.
 */
#include "utils/cache/redis.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "utils/cache/redis_pool.h"
#include "utils/cache/reply_limits.h"
#include "utils/log.h"
#include "utils/util.h"

namespace cache {

using internal::Clock;
using internal::ContextPtr;

namespace {

// The process's pool (see redis.h), installed by Init and removed by Close.
std::mutex g_pool_mu;
// Callers copy this pointer under the mutex and work on the copy, so a pool that has been replaced
// or closed lives until its last borrower lets go.
std::shared_ptr<PoolImpl> g_pool;

// How a command fared at the transport level. After a failure the context is
// unusable.
enum class Transport { kOk, kFailed, kTimedOut };

// Splits milliseconds into whole seconds and leftover microseconds: 2500 ms gives 2 s and 500000
// us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// Queues one command in the context's output buffer (false: out of memory).
bool Append(redisContext* ctx, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  // Explicit lengths let an argument contain NUL bytes or spaces; hiredis would otherwise measure
  // it as a C string.
  std::vector<size_t> lengths;
  args.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  return redisAppendCommandArgv(ctx, static_cast<int>(args.size()), args.data(), lengths.data()) ==
         REDIS_OK;
}

// redisGetReply, but a reply past the limits (reply_limits.h) fails the
// context instead of being buffered whole.
int GetReply(redisContext* ctx, void** reply) {
  void* raw = nullptr;
  // One read may have brought in several pipelined replies, so the reader is asked first. Going
  // straight to the socket could wait for bytes that have already arrived.
  if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) return REDIS_ERR;
  if (raw == nullptr) {
    // A write may take only part of the output buffer; done turns nonzero once it is empty, and
    // only then is it sensible to wait for an answer.
    for (int done = 0; !done;) {
      if (redisBufferWrite(ctx, &done) != REDIS_OK) return REDIS_ERR;
    }
  }
  while (raw == nullptr) {
    if (redisBufferRead(ctx) != REDIS_OK) return REDIS_ERR;
    if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) return REDIS_ERR;
    // Checked after each read that leaves the reply incomplete. Setting a protocol error makes
    // ReadReply report kFailed, so the connection, with the rest of the reply still to come, is
    // not reused.
    if (raw == nullptr && !WithinReplyLimits(ctx->reader)) {
      ctx->err = REDIS_ERR_PROTOCOL;
      snprintf(ctx->errstr, sizeof ctx->errstr, "redis: a reply past its limits");
      return REDIS_ERR;
    }
  }
  *reply = raw;
  return REDIS_OK;
}

// The next reply, after sending what is queued; *transport tells whether the
// server was reached.
Reply ReadReply(redisContext* ctx, utils::Error* err, Transport* transport) {
  void* raw = nullptr;
  if (GetReply(ctx, &raw) != REDIS_OK || !raw) {
    // Saved before anything else runs, since later library calls may overwrite errno.
    int e = errno;  // EAGAIN: the read or write ran into the command time-out
    *transport = ctx->err == REDIS_ERR_IO && (e == EAGAIN || e == EWOULDBLOCK)
                     ? Transport::kTimedOut
                     : Transport::kFailed;
    *err = utils::Error(ctx->errstr[0] ? ctx->errstr : "redis: I/O error");
    return nullptr;
  }
  Reply r(static_cast<redisReply*>(raw));
  *transport = Transport::kOk;
  // An error reply is a complete answer: transport stays kOk and the connection can be used again.
  // The text is copied into *err before r frees the reply.
  if (r->type == REDIS_REPLY_ERROR) {
    *err = utils::Error(std::string(r->str, r->len));
    return nullptr;
  }
  *err = utils::Error();
  return r;
}

// One command; *transport tells whether the server was reached.
Reply Command(redisContext* ctx, const std::vector<std::string>& argv, utils::Error* err,
              Transport* transport) {
  if (!Append(ctx, argv)) {
    *transport = Transport::kFailed;
    *err = utils::Error("redis: out of memory");
    return nullptr;
  }
  return ReadReply(ctx, err, transport);
}

// For commands whose reply content does not matter. The returned error covers both an error reply
// and a transport failure; *transport tells them apart.
utils::Error SimpleCommand(redisContext* ctx, const std::vector<std::string>& argv,
                           Transport* transport) {
  utils::Error err;
  Command(ctx, argv, &err, transport);
  return err;
}

// One command of DoSetText or ReadText through the installed pool's breaker:
// false, with nothing sent, while it is open. Otherwise borrows (as Get does
// when no pool is installed), sends, and tells the breaker whether the server
// was reached.
bool GuardedCommand(const std::vector<std::string>& argv, Reply* reply, utils::Error* err) {
  std::shared_ptr<PoolImpl> pool = internal::CurrentPool();
  if (pool && !pool->breaker().Allow()) return false;
  Conn conn = pool ? pool->Get() : Get();
  *reply = conn.Do(argv, err);
  if (!pool) return true;
  // Unreachable covers a failed dial as well as a failed command. An error reply such as WRONGTYPE
  // counts as a success here, because the server did answer.
  if (conn.Unreachable()) {
    pool->breaker().RecordFailure(err->Text());
  } else {
    pool->breaker().RecordSuccess();
  }
  return true;
}

// A write to a connection that the server has closed must fail with EPIPE,
// not end the process. A handler the program installed is left alone.
void IgnoreSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

// ---- Conn -------------------------------------------------------------

Conn::~Conn() { Close(); }

// Taking ctx_ out of the source leaves it null, so the source's destructor does not hand the same
// connection back a second time.
Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      dial_err_(std::move(other.dial_err_)),
      broken_(std::exchange(other.broken_, false)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go back to its own pool before pool_ is overwritten. The
    // self-assignment test above keeps this from closing the one being moved.
    Close();
    pool_ = std::move(other.pool_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    dial_err_ = std::move(other.dial_err_);
    broken_ = std::exchange(other.broken_, false);
  }
  return *this;
}

Reply Conn::Do(const std::vector<std::string>& argv, utils::Error* err) {
  if (!ctx_) {
    *err = !dial_err_.ok() ? dial_err_ : utils::Error("redis: no connection");
    return nullptr;
  }
  Transport transport = Transport::kOk;
  Reply r = Command(ctx_, argv, err, &transport);
  // Set on failure and not cleared by a later success: once replies may be out of step with
  // commands, the connection must not be lent again.
  if (transport != Transport::kOk) broken_ = true;
  return r;
}

std::vector<Reply> Conn::DoEach(const std::vector<std::vector<std::string>>& commands,
                                std::vector<utils::Error>* errs) {
  std::vector<Reply> replies(commands.size());
  errs->assign(commands.size(), utils::Error());
  if (!ctx_) {
    for (auto& e : *errs) e = !dial_err_.ok() ? dial_err_ : utils::Error("redis: no connection");
    return replies;
  }
  // Everything is queued before the first read, so the first ReadReply sends the whole batch. If
  // memory runs out at command 3 of 5, queued is 2 and only two replies are awaited.
  size_t queued = 0;
  while (queued < commands.size() && Append(ctx_, commands[queued])) ++queued;
  utils::Error failed;  // the transport failure that ended the exchange
  for (size_t i = 0; i < commands.size(); ++i) {
    // With three commands and a time-out on the second, the first keeps its reply while the second
    // and third both get the time-out error. Reading on would risk pairing a late reply with the
    // wrong command.
    if (!failed.ok() || i >= queued) {
      (*errs)[i] = !failed.ok() ? failed : utils::Error("redis: out of memory");
      continue;
    }
    Transport transport = Transport::kOk;
    replies[i] = ReadReply(ctx_, &(*errs)[i], &transport);
    if (transport != Transport::kOk) {
      broken_ = true;
      failed = (*errs)[i];
    }
  }
  return replies;
}

void Conn::Close() {
  // The context is null after a failed dial or an earlier Close, so calling this again does
  // nothing. A connection without a pool has nowhere to return to and is freed.
  if (ctx_) {
    if (pool_) {
      pool_->Put(ctx_, broken_);
    } else {
      redisFree(ctx_);
    }
    ctx_ = nullptr;
  }
  pool_.reset();
}

// ---- PoolImpl ---------------------------------------------------------

PoolImpl::PoolImpl(RedisUrl url, utils::Error url_err, int64_t max_idles,
                   int64_t idle_timeout_seconds, int64_t db_index, const PoolOptions& options)
    : url_(std::move(url)),
      url_err_(std::move(url_err)),
      max_idles_(max_idles > 0 ? static_cast<size_t>(max_idles) : 0),
      idle_timeout_(idle_timeout_seconds > 0 ? std::chrono::seconds(idle_timeout_seconds)
                                             : Clock::duration::zero()),
      db_index_(db_index),
      connect_timeout_(ToTimeval(options.connect_timeout)),
      command_timeout_(ToTimeval(options.command_timeout)),
      command_timeout_ms_(options.command_timeout),
      breaker_(options.cool_down) {}

utils::Error PoolImpl::Dial(ContextPtr* out, bool* unreachable) const {
  *unreachable = false;
  if (!url_err_.ok()) return url_err_;
  const std::string where = "dial tcp " + url_.host + ":" + std::to_string(url_.port) + ": ";
  // Held by a ContextPtr, so each early return below closes the half-prepared connection.
  ContextPtr ctx(redisConnectWithTimeout(url_.host.c_str(), url_.port, connect_timeout_));
  if (!ctx) return utils::Error(where + "cannot allocate a connection");
  if (ctx->err) {
    *unreachable = true;
    return utils::Error(where + ctx->errstr);
  }
  LimitReplies(ctx.get());
  if (redisSetTimeout(ctx.get(), command_timeout_) != REDIS_OK) {
    return utils::Error(where + "cannot set the command time-out");
  }
  Transport transport = Transport::kOk;
  // AUTH has to come first, as a server that requires a password refuses SELECT before it. Without
  // a user name the one-argument form is sent.
  if (!url_.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!url_.user.empty()) auth.push_back(url_.user);
    auth.push_back(url_.password);
    if (utils::Error err = SimpleCommand(ctx.get(), auth, &transport); !err.ok()) {
      *unreachable = transport != Transport::kOk;
      return err;
    }
  }
  // The SELECT of db_index_ below follows this one and wins when it succeeds: with 3 in the URL
  // and index 5 the connection ends in 5, and stays in 3 if the server rejects 5.
  if (url_.db >= 0) {
    if (utils::Error err =
            SimpleCommand(ctx.get(), {"SELECT", std::to_string(url_.db)}, &transport);
        !err.ok()) {
      *unreachable = transport != Transport::kOk;
      return err;
    }
  }
  // An error reply is ignored; a connection that broke meanwhile is no use.
  utils::Error err = SimpleCommand(ctx.get(), {"SELECT", utils::Itoa64(db_index_)}, &transport);
  if (transport != Transport::kOk) {
    *unreachable = true;
    return err;
  }
  *out = std::move(ctx);
  return {};
}

int PoolImpl::DialSocket(utils::Error* err) const {
  ContextPtr ctx;
  bool unreachable = false;
  *err = Dial(&ctx, &unreachable);
  if (!err->ok()) return -1;
  // The SELECT of the index timed out (its failure is otherwise ignored): its
  // reply may still come, and would be taken for the answer to the caller's
  // first command, shifting every reply after it by one.
  if (ctx->err) {
    *err = utils::Error("dial tcp " + url_.host + ":" + std::to_string(url_.port) + ": " +
                        ctx->errstr);
    return -1;
  }
  // Frees the hiredis context but leaves the descriptor open; from here on the caller owns it.
  return redisFreeKeepFd(ctx.release());
}

Conn PoolImpl::Get() {
  Conn conn;
  conn.pool_ = shared_from_this();
  for (;;) {
    // Both are declared outside the locked block, so connections dropped here are closed after mu_
    // is released and do not hold up other borrowers.
    Idle candidate;
    std::vector<Idle> stale;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        conn.dial_err_ = utils::Error("redis: connection pool closed");
        return conn;
      }
      Clock::time_point now = Now();
      // The oldest sits at the back, so the sweep stops at the first one young enough. With a 240
      // s limit and ages of 10, 200 and 300 s, only the last is dropped.
      while (idle_timeout_ != Clock::duration::zero() && !idle_.empty() &&
             now - idle_.back().returned >= idle_timeout_) {
        stale.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
      if (idle_.empty()) break;
      candidate = std::move(idle_.front());
      idle_.pop_front();
      if (now - candidate.returned < internal::kBorrowTestAfter) {
        conn.ctx_ = candidate.ctx.release();
        return conn;
      }
    }
    Transport transport = Transport::kOk;
    // Done without the lock, since a PING may wait for the whole command time-out. The candidate
    // has already left idle_, so no other thread can borrow it meanwhile.
    utils::Error err = SimpleCommand(candidate.ctx.get(), {"PING"}, &transport);
    if (err.ok()) {
      conn.ctx_ = candidate.ctx.release();
      return conn;
    }
    if (transport == Transport::kTimedOut) {
      conn.dial_err_ = std::move(err);
      conn.broken_ = true;
      return conn;
    }
    // The borrow test failed: drop it (and the stale ones) and look again.
  }
  // No idle connection was left to lend. The dial also runs unlocked, and a failure is carried
  // inside the Conn, where Do reports it.
  ContextPtr ctx;
  bool unreachable = false;
  if (utils::Error err = Dial(&ctx, &unreachable); !err.ok()) {
    conn.dial_err_ = std::move(err);
    conn.broken_ = unreachable;
  } else {
    conn.ctx_ = ctx.release();
  }
  return conn;
}

void PoolImpl::Put(redisContext* raw, bool broken) {
  // Takes ownership at once, so each path either stores or closes the connection. Being declared
  // before the lock, ctx and evicted are destroyed after it is released.
  ContextPtr ctx(raw);
  Idle evicted;
  std::lock_guard lock(mu_);
  if (broken || closed_ || max_idles_ == 0) return;  // ctx closes on return
  // The time is read under the lock, which keeps idle_ in order of return, as the sweep in Get
  // requires.
  idle_.push_front(Idle{std::move(ctx), Now()});
  // One entry is added per call, so evicting one is enough: with a maximum of 2, a third return
  // pushes out the oldest.
  if (idle_.size() > max_idles_) {
    evicted = std::move(idle_.back());
    idle_.pop_back();
  }
}

void PoolImpl::Close() {
  // Declared before the lock so the idle connections close after it is released. Lent ones are
  // closed by Put once it sees closed_.
  std::deque<Idle> idle;
  std::lock_guard lock(mu_);
  closed_ = true;
  idle.swap(idle_);
}

size_t PoolImpl::IdleCountForTest() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::shared_ptr<PoolImpl> internal::CurrentPool() {
  std::lock_guard lock(g_pool_mu);
  return g_pool;
}

// ---- package functions ------------------------------------------------

void Init(const std::string& url, int64_t max_idles, int64_t idle_timeout_seconds, int64_t db_index,
          const PoolOptions& options) {
  IgnoreSigpipe();
  RedisUrl parsed;
  utils::Error url_err = ParseRedisUrl(url, &parsed);
  auto pool = std::make_shared<PoolImpl>(std::move(parsed), std::move(url_err), max_idles,
                                         idle_timeout_seconds, db_index, options);
  std::shared_ptr<PoolImpl> old;
  {
    std::lock_guard lock(g_pool_mu);
    old = std::exchange(g_pool, std::move(pool));
  }
  // Closed outside g_pool_mu, so threads asking for the current pool need not wait while the old
  // connections shut down.
  if (old) old->Close();
}

Conn Get() {
  std::shared_ptr<PoolImpl> pool = internal::CurrentPool();
  if (!pool) {
    utils::LogCritical("Please set cache pool first!");
    return Conn();
  }
  return pool->Get();
}

utils::Error Ping() {
  Conn conn = Get();
  utils::Error err;
  conn.Do({"PING"}, &err);
  return err;
}

std::shared_ptr<Breaker> CurrentBreaker() {
  std::shared_ptr<PoolImpl> pool = internal::CurrentPool();
  if (!pool) return nullptr;
  // Shares ownership of the whole pool while pointing at its breaker member, so the breaker cannot
  // outlive the pool that contains it.
  return std::shared_ptr<Breaker>(pool, &pool->breaker());
}

std::chrono::milliseconds CommandTimeout() {
  std::shared_ptr<PoolImpl> pool = internal::CurrentPool();
  return pool ? pool->command_timeout() : PoolOptions{}.command_timeout;
}

void Close() {
  utils::LogInfo("[redis pool close]");
  std::shared_ptr<PoolImpl> pool;
  {
    std::lock_guard lock(g_pool_mu);
    pool = std::move(g_pool);
    g_pool.reset();
  }
  if (pool) pool->Close();
}

bool DoSetText(const std::string& key, const std::string& json_text, int64_t lifetime,
               utils::Error* err) {
  *err = utils::Error();
  Reply reply;
  // SETEX takes the lifetime in seconds, and Redis answers zero or a negative one with an error
  // reply, which ends up in *err.
  if (!GuardedCommand({"SETEX", key, utils::Itoa64(lifetime), json_text}, &reply, err)) {
    return false;
  }
  return err->ok();
}

int DialSocket(utils::Error* err) {
  std::shared_ptr<PoolImpl> pool = internal::CurrentPool();
  if (!pool) {
    *err = utils::Error("redis: no connection pool");
    return -1;
  }
  return pool->DialSocket(err);
}

GetResult ReadText(const std::string& key, std::string* json_text, utils::Error* err) {
  *err = utils::Error();
  const Prefetched* ahead = AheadScope::Current();
  // The value is not used up: each read of this key within the scope gets the same outcome, with
  // neither Redis nor the breaker involved.
  if (ahead != nullptr && ahead->key == key) {
    if (ahead->breaker_open) return GetResult::kError;
    if (!ahead->found) return GetResult::kMiss;
    *json_text = ahead->text;
    return GetResult::kHit;
  }
  Reply r;
  utils::Error failed;
  if (!GuardedCommand({"GET", key}, &r, &failed)) return GetResult::kError;  // taken as a miss
  if (!failed.ok()) {
    // A key of another type is a fault of the caller's; a miss or an
    // unreachable server is not.
    if (failed.Text().starts_with("WRONGTYPE")) *err = std::move(failed);
    return GetResult::kError;
  }
  // NIL means the key does not exist. An empty stored value is a string of length 0 and therefore
  // a hit.
  if (!r || r->type == REDIS_REPLY_NIL) return GetResult::kMiss;
  if (r->type != REDIS_REPLY_STRING) {
    *err = utils::Error("redis: unexpected reply type " + std::to_string(r->type) + " for GET");
    return GetResult::kError;
  }
  json_text->assign(r->str, r->len);
  return GetResult::kHit;
}

}  // namespace cache
