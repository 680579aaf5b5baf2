/*
 * Keeps day and month rollups in step with one hour by adding statements to the caller's batch;
 * only the span is read from the database directly. Where the hour lies relative to the span
 * decides between rebuilding its periods, adding to them, starting afresh or doing nothing. The
 * span row is queued in the same batch as the figures, so the two commit or fail together.
 */
#include "statistics/rollup/keep.h"

#include <algorithm>
#include <optional>

#include "statistics/common/settings.h"
#include "statistics/rollup/rollup_sql.h"
#include "utils/calendar.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"

namespace statistics::rollup {

namespace {

constexpr int64_t kHour = 3600;

std::string at(int64_t t) { return utils::FormatDateTime(t); }
std::string day(int64_t t) { return utils::FormatDate(t); }

// Every subject's rows of grain with period start in [from, to).
bool deletePeriods(const std::string& statusId, char grain, int64_t from, int64_t to,
                   db::Batch* batch) {
  for (const Subject& s : SubjectsOf(statusId)) {
    if (!batch->Add(DeleteRows(s, grain), {day(from), day(to)})) return false;
  }
  return true;
}

}  // namespace

// The result is cleared first, so an error or a missing row leaves an empty span.
utils::Error ReadSpan(const std::string& statusId, Span* out) {
  *out = {};
  db::Rows rows;
  if (auto err = db::Query(*common::DBmysqlReport, kReadSpan, {statusId}, &rows); !err.ok())
    return err;
  if (!rows.empty() && rows[0].size() == 2) *out = Span{rows[0][0], rows[0][1]};
  return {};
}

bool KeepHour(const std::string& statusId, const std::string& dt, const Span& span,
              db::Batch* batch) {
  const int64_t h = utils::ParseDateTime(dt).value_or(0), next = h + kHour;
  const int64_t dayStart = utils::DayStart(h), month = utils::MonthStart(h);
  const int64_t dayEnd = dayStart + utils::kSecondsPerDay, monthEnd = utils::NextMonthStart(h);
  const auto& subjects = SubjectsOf(statusId);
  std::optional<int64_t> s, e;
  if (!span.start.empty()) {
    s = utils::ParseDateTime(span.start);
    e = utils::ParseDateTime(span.end);
  }

  if (s && e && h >= *s && h < *e) {
    // A replaced hour: its day again from the day's hours in the span, its
    // month from the month's days that meet the span.
    const int64_t from = std::max(dayStart, *s), to = std::min(dayEnd, *e);
    // The whole day's row is cleared, but it is refilled only from hours inside the span. With a
    // span ending 2026-11-20 05:00, that day is made from 00:00 up to 05:00.
    if (!deletePeriods(statusId, 'D', dayStart, dayEnd, batch)) return false;
    for (const Subject& sub : subjects)
      if (!batch->Add(FromHours(sub, 'D', false), {at(from), at(to)})) return false;
    if (!deletePeriods(statusId, 'M', month, monthEnd, batch)) return false;
    // Day rows are dated at midnight, so the span's edges are widened to whole days. A span from
    // 2026-11-20 05:00 to 2026-11-22 00:00 reads days 20 and 21: the - 1 keeps the 22nd out.
    const int64_t firstDay = std::max(month, utils::DayStart(*s));
    const int64_t endDay = std::min(monthEnd, utils::DayStart(*e - 1) + utils::kSecondsPerDay);
    for (const Subject& sub : subjects)
      if (!batch->Add(MonthsFromDays(sub), {day(firstDay), day(endDay)})) return false;
    return true;
  }
  if (s && e && h < *s) return true;  // before the span: read from the hours

  // Anything but the very next hour restarts the span, since growing it over a gap would claim
  // hours the rollups lack.
  const bool extend = s && e && h == *e;
  // A period that starts here may hold rows left from an earlier span.
  if (!extend || h == dayStart) {
    if (!deletePeriods(statusId, 'D', dayStart, dayEnd, batch)) return false;
  }
  if (!extend || h == month) {
    if (!deletePeriods(statusId, 'M', month, monthEnd, batch)) return false;
  }
  for (const Subject& sub : subjects) {
    // Day and month rows both take the hour directly, so extending the span needs no re-reading of
    // earlier hours.
    if (!batch->Add(FromHours(sub, 'D', true), {at(h), at(next)})) return false;
    if (!batch->Add(FromHours(sub, 'M', true), {at(h), at(next)})) return false;
  }
  return batch->Add(kWriteSpan, {statusId, extend ? span.start : at(h), at(next)});
}

utils::Error KeepHourRollups(const std::string& statusId, const std::string& dt, db::Batch* batch) {
  Span span;
  if (auto err = ReadSpan(statusId, &span); !err.ok()) return err;
  if (!KeepHour(statusId, dt, span, batch)) return batch->error();
  return {};
}

}  // namespace statistics::rollup
