#include "statistics/common/lease.h"

#include <unistd.h>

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

// The DSN with read and write limits of the expiry when it sets neither: a
// renewal that hangs past the expiry is of no use, and the exit must not wait
// on it for ever.
std::string withTimeLimits(const std::string& dsn, int64_t seconds) {
  db::Dsn parsed;
  if (db::ParseDsn(dsn, &parsed) || parsed.read_timeout != 0 || parsed.write_timeout != 0) {
    return dsn;
  }
  std::string limit = std::to_string(seconds) + "s";
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "readTimeout=" + limit +
         "&writeTimeout=" + limit;
}

int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string LeaseName(int runType) { return runType == 1 ? "statistics-day" : "statistics-hour"; }

utils::Error ReadLeaseSettings(const utils::IniDoc& doc, const std::string& name,
                               LeaseSettings* out) {
  utils::IniSection job, report;
  if (auto err = doc.Section("morla_statistics", &job)) return err;
  if (auto err = doc.Section("db_report", &report)) return err;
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
  if (auto err = db::DoQuery(pool, kRead, {name}, &rows)) return err;
  *out = LeaseHolder();
  if (rows.empty() || rows[0].size() < 5) return {};
  const db::Row& r = rows[0];
  *out = LeaseHolder{r[3] == "1", r[0], r[1], r[2], r[4]};
  return {};
}

JobLease::Result JobLease::Acquire(const LeaseSettings& settings, LeaseHolder* holder,
                                   utils::Error* err) {
  Release();
  settings_ = settings;
  runId_ = newRunId();
  lockedBy_ = hostAndPid();
  lost_ = false;
  pool_ = db::OpenDB(withTimeLimits(settings.dsn, settings.expirySeconds), 0, 1, 1);

  // The row tells, whatever the statement returned: on a cluster, of two
  // nodes taking a free row at once one fails certification, and a statement
  // whose answer was lost may have run.
  Clock::time_point sent = Clock::now();
  utils::Error takeErr =
      db::DoExec(*pool_, kTake, {settings.name, settings.expirySeconds, lockedBy_, runId_});
  utils::Error readErr = ReadLeaseHolder(*pool_, settings.name, holder);
  if (!readErr && holder->runId == runId_) {
    setDeadline(sent + std::chrono::seconds(settings.expirySeconds));
    utils::LogInfo("[job lease] " + settings.name + " locked_by:" + lockedBy_ +
                   " lock_until:" + holder->lockUntil);
    renewer_ = std::thread(&JobLease::renewLoop, this);
    return Result::kAcquired;
  }
  Result result = Result::kHeld;
  if (readErr || !holder->live) {
    *err = readErr ? readErr : takeErr ? takeErr : utils::Error("job lease not taken");
    result = Result::kError;
  }
  db::CloseDB(pool_);
  return result;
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
  if (!err) err = ReadLeaseHolder(*pool_, settings_.name, &now);
  if (err) {  // tried again until the deadline tells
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
