// The report queries of the service, read through the Redis cache.
//
// Root, project and user queries read the hourly report tables (dt = start of
// the UTC hour) and group by the caller's local date; overview and company
// queries read cr_overview (dt = end of the hour) by date; the real-time
// query combines finished report hours with the transfer log. Every query
// runs on common::DBmysqlReport (the real-time log part on DBmysqlLog), logs
// nothing beyond what db logs and the cache failures below, and returns the
// MySQL error unchanged.
// Cache rules: a hit is served as it is; an error or an empty daily answer is
// never written; everything else is stored for 600 s (real time: 30 s). A
// cache failure is logged here, once (cache_io.h), and taken as a miss. A
// value read ahead for the request (cache::AheadScope) stands in for the
// first cache read of its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common/records.h"
#include "utils/error.h"

namespace orvane::models {

// Arguments of the root, project and user daily and sum queries and of their
// gap fillers. Dates are year-month-day as normalised by utils::DtPatch.
struct ReportRange {
  std::string DtStart;
  std::string DtEnd;     // inclusive
  std::string Id;        // root user id, project id or user id
  int64_t TimeZone = 0;  // UTC minus local time in whole hours, -12..12
};

// Arguments of the overview and company queries and of their gap fillers.
struct CompanyRange {
  std::string DtStart;
  std::string DtEnd;      // inclusive
  std::string CompanyId;  // empty: all companies (overview queries only)
};

using MorlaDataList = std::vector<common::MorlaData>;
using OverViewList = std::vector<common::OverView>;

// Daily series: one row per local date that has data, in MySQL's order; every
// row carries the subject id (UserId for root and user, ProjectId for project).
// With encoded: when the rows were read from MySQL and written to the cache,
// *encoded is the text written (utils::EncodeValue of the rows), else empty.
utils::Error GetRootDaily(const ReportRange& r, MorlaDataList* rows,
                          std::string* encoded = nullptr);
utils::Error GetProjectDaily(const ReportRange& r, MorlaDataList* rows,
                             std::string* encoded = nullptr);
utils::Error GetUserDaily(const ReportRange& r, MorlaDataList* rows,
                          std::string* encoded = nullptr);

// Range sums: one record (zeros on error or without data); ids stay empty.
utils::Error GetRootSum(const ReportRange& r, common::MorlaData* sum);
utils::Error GetProjectSum(const ReportRange& r, common::MorlaData* sum);
utils::Error GetUserSum(const ReportRange& r, common::MorlaData* sum);

// All-time totals with the first and last stored hour ("" without rows).
utils::Error GetRootTotal(const std::string& id, common::GetRootTotalRsp* total);
utils::Error GetProjectTotal(const std::string& id, common::GetProjectTotalRsp* total);
utils::Error GetUserTotal(const std::string& id, common::GetUserTotalRsp* total);

// Read ahead: the cache key that the query of the same arguments reads
// first, built the same way but without its trace line. A query run while
// a value read ahead under its key is in scope (cache::AheadScope) takes
// that outcome, found or missing, instead of sending a GET.
std::string RootDailyKey(const ReportRange& r);
std::string ProjectDailyKey(const ReportRange& r);
std::string UserDailyKey(const ReportRange& r);
std::string RootSumKey(const ReportRange& r);
std::string ProjectSumKey(const ReportRange& r);
std::string UserSumKey(const ReportRange& r);
std::string RootTotalKey(const std::string& id);
std::string ProjectTotalKey(const std::string& id);
std::string UserTotalKey(const std::string& id);
std::string CompanyDailyKey(const CompanyRange& r);
std::string CompanySumKey(const CompanyRange& r);

// Gap fillers: one row per date from DtStart to DtEnd ascending (empty when
// DtEnd precedes DtStart); dates without a row get zeros and the range's id
// (UserId for root and user, ProjectId for project).
MorlaDataList GetRootDailyPatch(const ReportRange& r, const MorlaDataList& rows);
MorlaDataList GetProjectDailyPatch(const ReportRange& r, const MorlaDataList& rows);
MorlaDataList GetUserDailyPatch(const ReportRange& r, const MorlaDataList& rows);

// Overview of one company or of all companies (empty CompanyId), never
// cached. The daily form merges the hourly rows of each date and writes its
// diagnostic lines to standard output.
utils::Error GetOverViewDaily(const CompanyRange& r, OverViewList* rows);
utils::Error GetOverViewSum(const CompanyRange& r, common::OverView* sum);
// The same figures for one company, cached under "qx_od__" / "qx_os__".
utils::Error GetCompanyDaily(const CompanyRange& r, OverViewList* rows);
utils::Error GetCompanySum(const CompanyRange& r, common::OverView* sum);

OverViewList GetOverViewDailyPatch(const CompanyRange& r, const OverViewList& rows);
OverViewList GetCompanyDailyPatch(const CompanyRange& r, const OverViewList& rows);

// Traffic of a root user between two instants (Unix seconds, UTC). False,
// with nothing cached, when the progress row kHourProgressId cannot be read or any
// traffic query fails: a sum with a part left out is never answered. Whole
// hours before the progress mark come from the report table, everything else
// from log_task_hour.
bool GetRootRealTime(const std::string& root_user_id, int64_t start_at, int64_t end_at,
                     common::RealTime* out);

}  // namespace orvane::models
