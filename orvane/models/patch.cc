// Gap fillers: turn the rows of the dates that have data into one row per
// date of the range.
#include <cmath>
#include <unordered_map>

#include "orvane/models/orvane_md.h"
#include "utils/dt.h"

namespace orvane::models {
namespace {

// Whole days from start to end (negative when end precedes start).
int64_t daysBetween(const std::string& start, const std::string& end) {
  const double ns = static_cast<double>(utils::DtDiff(start + " 00:00:00", end + " 00:00:00"));
  return static_cast<int64_t>(std::llround(ns / 3.6e12 / 24.0));
}

// One row per date from dt_start to dt_end; make(date) builds a missing one.
template <class Row, class Make>
std::vector<Row> fill(const std::string& dt_start, const std::string& dt_end,
                      const std::vector<Row>& rows, Make make) {
  std::unordered_map<std::string, const Row*> by_date;
  for (const auto& row : rows) by_date[row.Dt] = &row;  // a later row replaces
  std::vector<Row> out;
  const int64_t days = daysBetween(dt_start, dt_end);
  if (days < 0) return out;
  out.reserve(static_cast<size_t>(days) + 1);
  for (int64_t i = 0; i <= days; ++i) {
    std::string date = utils::AddDays(dt_start, i);
    auto it = by_date.find(date);
    out.push_back(it != by_date.end() ? *it->second : make(std::move(date)));
  }
  return out;
}

MorlaDataList fillMorla(const ReportRange& r, const MorlaDataList& rows, bool project) {
  return fill(r.DtStart, r.DtEnd, rows, [&](std::string date) {
    common::MorlaData d;
    d.Dt = std::move(date);
    (project ? d.ProjectId : d.UserId) = r.Id;
    return d;
  });
}

OverViewList fillOverView(const CompanyRange& r, const OverViewList& rows) {
  return fill(r.DtStart, r.DtEnd, rows, [&](std::string date) {
    common::OverView o;
    o.Dt = std::move(date);
    o.CompanyId = r.CompanyId;
    return o;
  });
}

}  // namespace

MorlaDataList GetRootDailyPatch(const ReportRange& r, const MorlaDataList& rows) {
  return fillMorla(r, rows, false);
}
MorlaDataList GetProjectDailyPatch(const ReportRange& r, const MorlaDataList& rows) {
  return fillMorla(r, rows, true);
}
MorlaDataList GetUserDailyPatch(const ReportRange& r, const MorlaDataList& rows) {
  return fillMorla(r, rows, false);
}

OverViewList GetOverViewDailyPatch(const CompanyRange& r, const OverViewList& rows) {
  return fillOverView(r, rows);
}
OverViewList GetCompanyDailyPatch(const CompanyRange& r, const OverViewList& rows) {
  return fillOverView(r, rows);
}

}  // namespace orvane::models
