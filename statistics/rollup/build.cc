/*
 * Rebuilds day and month rollup rows from the stored hourly rows. RunRollup takes the two drivers
 * in turn; buildDriver settles the range from the progress mark, the first row or -from, and the
 * retention record, then hands buildMonth one month at a time. One Span is carried through the
 * loop and grows as adjoining months commit, so the stored span and the one in memory stay in
 * step. The dates are expected to have passed CheckDates: a -from that does not parse would look
 * like a driver with no hours.
 */
#include "statistics/rollup/build.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "statistics/common/fence.h"
#include "statistics/common/settings.h"
#include "statistics/hourloop/hour_loop.h"
#include "statistics/retention/detail.h"
#include "statistics/rollup/keep.h"
#include "statistics/rollup/rollup_sql.h"
#include "utils/calendar.h"
#include "utils/db/batch.h"
#include "utils/db/db_mysql.h"
#include "utils/dt.h"
#include "utils/log.h"
#include "utils/stored_codes.h"

namespace statistics::rollup {

namespace {

constexpr int64_t kHour = 3600;

void say(const std::string& line) {
  utils::LogInfo(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The first hourly dt after the driver's finished hours: its progress mark
// (overview rows carry the hour's end, one hour later than the per-user rows).
std::optional<int64_t> coveredEnd(const std::string& statusId) {
  common::CrReportStatus row;
  if (!hourloop::ReadStatus(statusId, &row)) return std::nullopt;
  auto mark = utils::ParseDateTime(row.StatusDt);
  if (!mark) return std::nullopt;
  // The result is an exclusive end. With a mark of 10:00 the last per-user row is dated 09:00 and
  // the end is 10:00; the overview row of that same hour is dated 10:00, so its end is 11:00.
  return statusId == utils::kOverviewProgressId ? *mark + kHour : *mark;
}

// Rebuilds month [month, next) from the hours before end in one fenced
// transaction and joins it to *span when they meet. False (reported) on a
// failure.
bool buildMonth(const std::string& statusId, int64_t month, int64_t end, Span* span) {
  // The month that holds the mark is built only up to it, while the deletes below clear the whole
  // month.
  const int64_t next = utils::NextMonthStart(month), upTo = std::min(next, end);
  const auto& subjects = SubjectsOf(statusId);
  const std::string d0 = utils::FormatDate(month), d1 = utils::FormatDate(next);
  db::Batch batch(*common::DBmysqlReport);
  common::FenceBatch(&batch);
  // The order matters: these inserts have no duplicate-key clause, so the old rows must go first,
  // and the month rows are summed from the day rows inserted just before them in the same batch.
  for (const Subject& s : subjects) batch.Add(DeleteRows(s, 'D'), {d0, d1});
  for (const Subject& s : subjects)
    batch.Add(FromHours(s, 'D', false),
              {utils::FormatDateTime(month), utils::FormatDateTime(upTo)});
  for (const Subject& s : subjects) batch.Add(DeleteRows(s, 'M'), {d0, d1});
  for (const Subject& s : subjects) batch.Add(MonthsFromDays(s), {d0, d1});

  int64_t s = month, e = upTo;
  bool joined = true;
  if (!span->start.empty()) {
    const int64_t os = utils::ParseDateTime(span->start).value_or(0);
    const int64_t oe = utils::ParseDateTime(span->end).value_or(0);
    // Both ranges are half-open, so touching is enough: October, ending at 2026-11-01 00:00, joins
    // a span that starts there. A month that stands apart still gets its rows, but the span is
    // written back unchanged, as it must not claim the hours between.
    joined = month <= oe && upTo >= os;
    s = joined ? std::min(os, month) : os;
    e = joined ? std::max(oe, upTo) : oe;
  }
  Span wanted{utils::FormatDateTime(s), utils::FormatDateTime(e)};
  batch.Add(kWriteSpan, {statusId, wanted.start, wanted.end});
  bool fenced = false;
  // The caller's span changes only after the commit; a failed month leaves it as stored.
  if (common::FinishFenced(&batch, d0, &fenced).ok()) {
    *span = wanted;
    say("[rollup] " + statusId + " " + d0.substr(0, 7) +
        (joined ? " built; covered from " + span->start + " to " + span->end
                : " built, apart from the covered span (build the months between)"));
    return true;
  }
  db::ReportFailure(batch);
  if (!fenced) utils::LogError("[rollup] " + statusId + " " + d0.substr(0, 7) + " failed");
  return false;
}

// Builds the driver's months that meet [from, to) (empty: from its first
// hourly row, to its mark), newest first.
bool buildDriver(const std::string& statusId, const std::string& from, const std::string& to) {
  auto end = coveredEnd(statusId);
  if (!end) {
    say("[rollup] " + statusId + ": progress row cannot be read");
    return false;
  }
  std::optional<int64_t> first;
  if (!from.empty()) {
    first = utils::ParseDate(from);
  } else {
    db::Rows rows;
    // The first subject's source stands for the driver: cr_data_by_root_user_hour or cr_overview.
    const std::string sql = "select min(dt) from " + SubjectsOf(statusId)[0].source;
    if (auto err = db::DoQuery(*common::DBmysqlReport, sql, {}, &rows); !err.ok()) return false;
    if (!rows.empty() && !rows[0].empty()) first = utils::ParseDateTime(rows[0][0]);
  }
  retention::Detail detail;
  if (auto err = retention::ReadDetail(statusId, &detail); !err.ok()) {
    utils::LogFailure(err);
    return false;
  }
  // Without this clamp buildMonth would delete the rollups of a month whose hourly rows were
  // dropped and have nothing to build them from again.
  if (detail.detailStart != 0 && first && *first < detail.detailStart) {
    say("[rollup] " + statusId + ": hourly rows before " +
        utils::FormatDateTime(detail.detailStart) +
        " are no longer kept; the rollups of those months stay as they are");
    first = detail.detailStart;
  }
  int64_t last = *end;
  // -to is inclusive: 2026-11-15 gives an exclusive last of 2026-11-16 00:00. It only selects
  // months; buildMonth gets the mark as its end, so November is still built as far as its hours
  // are finished.
  if (!to.empty()) last = std::min(last, utils::ParseDate(to).value_or(0) + utils::kSecondsPerDay);
  if (!first || *first >= last) {
    say("[rollup] " + statusId + ": no finished hours to roll up");
    return true;
  }
  Span span;
  if (auto err = ReadSpan(statusId, &span); !err.ok()) {
    utils::LogFailure(err);
    return false;
  }
  // last is exclusive, hence the - 1: a last of 2026-12-01 00:00 starts the loop at November.
  // Stepping to the month of m - 1 goes back one month whatever its length, so each month touches
  // the one built before it.
  for (int64_t m = utils::MonthStart(last - 1); m >= utils::MonthStart(*first);
       m = utils::MonthStart(m - 1)) {
    // A lost lease stops the work between months; those already committed stay.
    if (common::RunLease && common::RunLease->Lost()) return false;
    if (!buildMonth(statusId, m, *end, &span)) return false;
  }
  return true;
}

}  // namespace

std::string CheckDates(const std::string& from, const std::string& to) {
  for (const std::string* d : {&from, &to}) {
    if (!d->empty() && !utils::ParseDate(*d))
      return "-rollup: -from and -to take UTC dates YYYY-MM-DD, not \"" + *d + "\"";
  }
  // Dates written YYYY-MM-DD sort as text in date order. Equal dates pass and mean a single day.
  if (!from.empty() && !to.empty() && to < from) return "-rollup: -to is before -from";
  return "";
}

// A failure of the first driver ends the run before the second is tried.
int RunRollup(const std::string& from, const std::string& to) {
  say("[rollup] from " + (from.empty() ? std::string("the first hour") : from) + " to " +
      (to.empty() ? std::string("the progress marks") : to));
  for (const char* statusId : {utils::kHourProgressId, utils::kOverviewProgressId}) {
    if (!buildDriver(statusId, from, to)) return 1;
  }
  say("[rollup] done");
  return 0;
}

}  // namespace statistics::rollup
