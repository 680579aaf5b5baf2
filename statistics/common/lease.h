// The job's lease in the report database (table job_lease): one run at a time
// across hosts, where the pid file only covers one host. A start takes the
// row in one conditional statement when it is missing or its lock_until has
// passed by the database's clock (never GET_LOCK, which is local to one node
// of a cluster). A thread of its own renews it on a connection of its own
// every renewSeconds for expirySeconds; Release stops the thread and sets
// lock_until to the present.
//
// Valid() is what writers ask before each write. It turns false for good when
// a renewal finds the row no longer carries this run's id, or when no
// renewal succeeded within expirySeconds of being sent (measured on this
// host's steady clock from before the statement, so it ends no later than
// the row's lock_until).
//
// Valid() is only a local early stop: a host stopped or cut off after asking
// it may still send its write. Fence(batch) is what decides: the batch then
// commits only when, inside its transaction, the row still carries this
// run's id and has not expired by the database's clock (the statement moves
// lock_until on, so the row is part of the transaction's write set on a
// cluster, and a takeover waits for the commit on one server).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "utils/config.h"
#include "utils/db/batch.h"
#include "utils/db/db_mysql.h"
#include "utils/error.h"

namespace statistics::common {

struct LeaseSettings {
  std::string dsn;  // the report database
  std::string name;
  int64_t renewSeconds = 30;
  int64_t expirySeconds = 120;
};

// "statistics-hour" for run type 2, "statistics-day" for run type 1.
std::string LeaseName(int runType);

// The url of [db_report] and the optional keys lease_renew_seconds (default
// 30) and lease_expiry_seconds (default 120) of [morla_statistics]; an error
// for a missing section, a renewal under one second or an expiry not longer
// than the renewal.
utils::Error ReadLeaseSettings(const utils::IniDoc& doc, const std::string& name,
                               LeaseSettings* out);

// One lease row as stored; live while its lock_until is ahead of the
// database's clock. All empty when the row does not exist.
struct LeaseHolder {
  bool live = false;
  std::string lockedBy;  // host:pid
  std::string lockedAt;
  std::string lockUntil;
  std::string runId;
};

// Reads the row of name; an error when the table cannot be read.
utils::Error ReadLeaseHolder(db::Pool& pool, const std::string& name, LeaseHolder* out);

class JobLease {
 public:
  enum class Result { kAcquired, kHeld, kError };

  JobLease() = default;
  ~JobLease() { Release(); }
  JobLease(const JobLease&) = delete;
  JobLease& operator=(const JobLease&) = delete;

  // kHeld with *holder when another run holds a live lease; kError (with
  // *err) when the table cannot be written or read. With localHolderDead
  // (the caller holds this host's pid-file lock), a live row naming this
  // host and a process that no longer exists is taken at once: its run died
  // without freeing it.
  Result Acquire(const LeaseSettings& settings, LeaseHolder* holder, utils::Error* err,
                 bool localHolderDead = false);
  bool Valid() const;
  // True once the lease was lost while held (not after a plain Release).
  bool Lost() const { return lost_.load(); }
  const LeaseSettings& settings() const { return settings_; }
  // This run's id in the row (random, set by Acquire).
  const std::string& runId() const { return runId_; }

  // Makes batch's commit conditional on this run holding the lease (see
  // above); its transaction is also rolled back by the server when the
  // client goes silent in it for expirySeconds.
  void Fence(db::Batch* batch) const;
  // Marks the lease lost after a fenced write was refused and logs it (the
  // run then stops, so once).
  void FenceFailed(const std::string& dt);
  // Stops renewing and frees the row if it still carries this run's id;
  // nothing when not acquired.
  void Release();

 private:
  using Clock = std::chrono::steady_clock;

  void renewLoop();
  // One renewal; false once the lease is lost. *next: when to renew again.
  bool renewOnce(Clock::time_point* next);
  bool lose(const std::string& why);
  void setDeadline(Clock::time_point t);

  LeaseSettings settings_;
  db::PoolPtr pool_;  // one connection, for this lease only
  std::string runId_;
  std::string lockedBy_;
  std::thread renewer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // under mu_
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> deadline_{0};  // steady clock, ns; 0 when not held
};

}  // namespace statistics::common
