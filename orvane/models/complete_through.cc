/*
 * Reads the two progress rows in one query, turns the earlier time into ISO text, and keeps it in
 * a shared string that a background thread refreshes. Readers copy the pointer under mu_, so a
 * string they hold outlives its replacement.
 */
#include "orvane/models/complete_through.h"

#include <utility>

#include "utils/log.h"
#include "utils/stored_codes.h"

namespace orvane::models {
namespace {

constexpr const char* kProgressSql =
    "select count(*),min(status_dt) from cr_report_status where status_id in (?,?)";

}  // namespace

std::string IsoUtc(std::string_view dt) {
  // Only the length and the blank at index 10 are checked, not the digits.
  if (dt.size() != 19 || dt[10] != ' ') return {};
  std::string iso(dt);
  iso[10] = 'T';
  iso += 'Z';
  return iso;
}

utils::Error ReadCompleteThrough(db::Pool& report, std::string* iso) {
  iso->clear();
  db::Rows rows;
  if (auto err = db::Query(
          report, kProgressSql,
          {std::string(utils::kHourProgressId), std::string(utils::kOverviewProgressId)}, &rows);
      !err.ok()) {
    return err;
  }
  // With one row present the count is "1" and min would be that driver's time alone, so the text
  // stays empty.
  if (rows.empty() || rows[0].size() < 2 || rows[0][0] != "2") return {};
  *iso = IsoUtc(rows[0][1]);
  return {};
}

CompleteThroughWatch::CompleteThroughWatch(db::PoolPtr report, std::chrono::milliseconds period)
    : report_(std::move(report)), period_(period) {
  // The first read runs before the thread exists, so Value() can answer as soon as construction
  // ends, and failing_ needs no lock.
  refresh();
  thread_ = std::thread([this] { run(); });
}

CompleteThroughWatch::~CompleteThroughWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_ptr<const std::string> CompleteThroughWatch::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

void CompleteThroughWatch::refresh() {
  std::string iso;
  if (auto err = ReadCompleteThrough(*report_, &iso); !err.ok()) {
    // Once per outage, not once per period.
    if (!failing_) utils::LogWarn("[complete through] progress rows not read: " + err.Text());
    failing_ = true;
    return;
  }
  failing_ = false;
  std::lock_guard lock(mu_);
  if (iso.empty()) {
    // A read that succeeds but finds a row missing drops the old value, unlike a failed read,
    // which returned above.
    value_.reset();
  } else if (!value_ || *value_ != iso) {
    value_ = std::make_shared<const std::string>(std::move(iso));
  }
}

void CompleteThroughWatch::run() {
  std::unique_lock lock(mu_);
  // wait_for gives false when the period passes, which leads to a refresh, and true once stopping_
  // is set, which ends the loop without waiting out the period.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    refresh();
    lock.lock();
  }
}

}  // namespace orvane::models
