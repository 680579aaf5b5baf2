#include "statistics/common/lease.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "utils/db/dsn.h"
#include "utils/log.h"

namespace statistics::common {

namespace {

// Takes the row when it is missing or has expired; leaves a live one as it
// is. lock_until is assigned last: the conditions before it see its old
// value.
constexpr const char* kTake =
    "insert into job_lease (name, lock_until, locked_at, locked_by, run_id) "
    "values (?, now(6) + interval ? second, now(6), ?, ?) on duplicate key update "
    "locked_by = if(lock_until <= now(6), values(locked_by), locked_by), "
    "locked_at = if(lock_until <= now(6), values(locked_at), locked_at), "
    "run_id = if(lock_until <= now(6), values(run_id), run_id), "
    "lock_until = if(lock_until <= now(6), values(lock_until), lock_until)";
// Moves lock_until only while the row carries this run's id: a row that
// another run took, even one that has since been freed again, stays lost.
constexpr const char* kRenew =
    "update job_lease set lock_until = now(6) + interval ? second "
    "where name = ? and run_id = ?";
constexpr const char* kFree =
    "update job_lease set lock_until = now(6) where name = ? and run_id = ?";
// Takes a live row from the run named by its id, which died on this host.
constexpr const char* kTakeFromDead =
    "update job_lease set locked_by = ?, locked_at = now(6), run_id = ?, "
    "lock_until = now(6) + interval ? second where name = ? and run_id = ?";
// The guard of a fenced write: changes the row (lock_until only ever moves
// on) while it carries this run's id and has not expired, and nothing else.
constexpr const char* kFence =
    "update job_lease set lock_until = greatest(lock_until + interval 1 microsecond, "
    "now(6) + interval ? second) where name = ? and run_id = ? and lock_until > now(6)";
constexpr const char* kRead =
    "select locked_by, locked_at, lock_until, lock_until > now(6), run_id "
    "from job_lease where name = ?";

constexpr auto kRetryPause = std::chrono::seconds(1);

std::string newRunId() {
  std::random_device rd;
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    hex += buf;
  }
  return hex;
}

std::string hostAndPid() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(::getpid());
}

// The lease's own pool, with read and write limits of the expiry when the
// DSN sets neither: a renewal that hangs past the expiry is of no use, and
// the exit must not wait on it for ever. The limits are set on the parsed
// DSN: its text may hold any byte in the password.
db::PoolPtr openWithTimeLimits(const std::string& dsn, int64_t seconds) {
  db::Dsn parsed;
  if (!db::ParseDsn(dsn, &parsed).ok()) return db::OpenDB(dsn, 0, 1, 1);  // raises the parse error
  if (parsed.read_timeout == 0 && parsed.write_timeout == 0) {
    parsed.read_timeout = static_cast<int>(seconds);
    parsed.write_timeout = static_cast<int>(seconds);
  }
  return db::OpenDB(parsed, 0, 1, 1);
}

// Whether locked_by names this host and a process that no longer exists.
bool deadOnThisHost(const std::string& lockedBy, const std::string& self) {
  size_t colon = lockedBy.rfind(':');
  size_t selfColon = self.rfind(':');
  if (colon == std::string::npos || selfColon == std::string::npos) return false;
  if (lockedBy.compare(0, colon, self, 0, selfColon) != 0 || colon != selfColon) return false;
  const std::string pid = lockedBy.substr(colon + 1);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH;
}

int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string LeaseName(int runType) { return runType == 1 ? "statistics-day" : "statistics-hour"; }

utils::Error ReadLeaseSettings(const utils::IniDoc& doc, const std::string& name,
                               LeaseSettings* out) {
  utils::IniSection job, report;
  if (auto err = doc.Section("morla_statistics", &job); !err.ok()) return err;
  if (auto err = doc.Section("db_report", &report); !err.ok()) return err;
  LeaseSettings s;
  s.dsn = report.String("url");
  s.name = name;
  s.renewSeconds = job.Int("lease_renew_seconds", s.renewSeconds);
  s.expirySeconds = job.Int("lease_expiry_seconds", s.expirySeconds);
  if (s.renewSeconds < 1 || s.expirySeconds <= s.renewSeconds) {
    return utils::Error(
        "lease_expiry_seconds must be longer than lease_renew_seconds, which must be at least 1");
  }
  *out = std::move(s);
  return {};
}

utils::Error ReadLeaseHolder(db::Pool& pool, const std::string& name, LeaseHolder* out) {
  db::Rows rows;
  if (auto err = db::DoQuery(pool, kRead, {name}, &rows); !err.ok()) return err;
  *out = LeaseHolder();
  if (rows.empty() || rows[0].size() < 5) return {};
  const db::Row& r = rows[0];
  *out = LeaseHolder{r[3] == "1", r[0], r[1], r[2], r[4]};
  return {};
}

JobLease::Result JobLease::Acquire(const LeaseSettings& settings, LeaseHolder* holder,
                                   utils::Error* err, bool localHolderDead) {
  Release();
  settings_ = settings;
  runId_ = newRunId();
  lockedBy_ = hostAndPid();
  lost_ = false;
  pool_ = openWithTimeLimits(settings.dsn, settings.expirySeconds);

  // The row tells, whatever the statement returned: on a cluster, of two
  // nodes taking a free row at once one fails certification, and a statement
  // whose answer was lost may have run.
  Clock::time_point sent = Clock::now();
  utils::Error takeErr =
      db::DoExec(*pool_, kTake, {settings.name, settings.expirySeconds, lockedBy_, runId_});
  utils::Error readErr = ReadLeaseHolder(*pool_, settings.name, holder);
  if (readErr.ok() && holder->live && holder->runId != runId_ && localHolderDead &&
      deadOnThisHost(holder->lockedBy, lockedBy_)) {
    utils::LogInfo("[job lease] " + settings.name + " taken from locked_by:" + holder->lockedBy +
                   ", which no longer runs");
    sent = Clock::now();
    takeErr = db::DoExec(*pool_, kTakeFromDead,
                         {lockedBy_, runId_, settings.expirySeconds, settings.name, holder->runId});
    readErr = ReadLeaseHolder(*pool_, settings.name, holder);
  }
  if (readErr.ok() && holder->runId == runId_) {
    setDeadline(sent + std::chrono::seconds(settings.expirySeconds));
    utils::LogInfo("[job lease] " + settings.name + " locked_by:" + lockedBy_ +
                   " lock_until:" + holder->lockUntil);
    renewer_ = std::thread(&JobLease::renewLoop, this);
    return Result::kAcquired;
  }
  Result result = Result::kHeld;
  if (!readErr.ok() || !holder->live) {
    *err = !readErr.ok() ? readErr : !takeErr.ok() ? takeErr : utils::Error("job lease not taken");
    result = Result::kError;
  }
  db::CloseDB(pool_);
  return result;
}

void JobLease::Fence(db::Batch* batch) const {
  batch->Guard(kFence, {settings_.expirySeconds, settings_.name, runId_},
               static_cast<int>(settings_.expirySeconds));
}

void JobLease::FenceFailed(const std::string& dt) {
  lost_ = true;
  utils::LogError("[job lease] 写入时租约已不属于本次运行，事务已回滚，程序退出。" +
                  settings_.name + " dt:" + dt);
}

bool JobLease::Valid() const { return !lost_.load() && ticks(Clock::now()) < deadline_.load(); }

void JobLease::Release() {
  if (!pool_) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (db::DoExec(*pool_, kFree, {settings_.name, runId_}).ok()) {
    utils::LogInfo("[job lease] " + settings_.name + " released");
  }
  deadline_ = 0;
  stop_ = false;
  db::CloseDB(pool_);
}

void JobLease::renewLoop() {
  Clock::time_point next = Clock::now() + std::chrono::seconds(settings_.renewSeconds);
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (cv_.wait_until(lock, next) != std::cv_status::timeout) continue;
    lock.unlock();
    bool held = renewOnce(&next);
    lock.lock();
    if (!held) return;
  }
}

bool JobLease::renewOnce(Clock::time_point* next) {
  Clock::time_point sent = Clock::now();
  if (!Valid()) return lose("no renewal within " + std::to_string(settings_.expirySeconds) + "s");
  LeaseHolder now;
  utils::Error err = db::DoExec(*pool_, kRenew, {settings_.expirySeconds, settings_.name, runId_});
  if (err.ok()) err = ReadLeaseHolder(*pool_, settings_.name, &now);
  if (!err.ok()) {  // tried again until the deadline tells
    *next = sent + kRetryPause;
    return true;
  }
  if (now.runId != runId_) return lose("locked_by:" + now.lockedBy);
  if (!Valid()) return lose("no renewal within " + std::to_string(settings_.expirySeconds) + "s");
  setDeadline(sent + std::chrono::seconds(settings_.expirySeconds));
  *next = sent + std::chrono::seconds(settings_.renewSeconds);
  return true;
}

bool JobLease::lose(const std::string& why) {
  lost_ = true;
  utils::LogError("[job lease] 租约已失去，停止写入。" + settings_.name + " " + why);
  return false;
}

void JobLease::setDeadline(Clock::time_point t) { deadline_ = ticks(t); }

}  // namespace statistics::common
