// Records of the statistics job: the progress row and the hourly
// accumulators. Numbers are 64-bit signed; a new record is all zero.
#pragma once

#include <cstdint>
#include <string>

#include "statistics/common/period_bitmap.h"

namespace statistics::common {

// One row of cr_report_status; every field is text as read.
struct CrReportStatus {
  std::string StatusId;
  std::string StatusCode;
  std::string StatusDt;
  std::string StatusDtTmp;
  std::string StatusName;
  std::string StatusInfo;
};

// Counters of one hour, shared by the root-user and the project-user record.
struct HourCounters {
  int64_t TrafficUp = 0;
  int64_t TrafficDown = 0;
  int64_t PeriodUp = 0;
  int64_t PeriodDown = 0;
  int64_t MaxBitrateUp = 0;
  int64_t MaxBitrateDown = 0;
  int64_t MinBitrateUp = 0;
  int64_t MinBitrateDown = 0;
  int64_t FileCntUpS1 = 0;
  int64_t FileCntUpS2 = 0;
  int64_t FileCntUpS3 = 0;
  int64_t FileCntUpS4 = 0;
  int64_t FileCntUpS5 = 0;
  int64_t FileCntUpS6 = 0;
  int64_t FileCntUpS7 = 0;
  int64_t FileCntUpS8 = 0;
  int64_t FileCntUpS9 = 0;
  int64_t FileCntUp = 0;
  int64_t FileCntDown = 0;
  int64_t PackageCntUp = 0;
  int64_t PackageCntDown = 0;
  int64_t TaskCntUp = 0;
  int64_t TaskCntDown = 0;
  int64_t Size = 0;
};

// One root user and hour. PeriodUp/PeriodDown, UserId, UserName and Dt are
// not filled by the job: the writer counts the bitmaps and takes the key,
// the name maps and the hour start instead.
struct BeanDataByRootUserHour : HourCounters {
  std::string UserId;
  std::string UserName;
  std::string Dt;
  PeriodBitmap PeriodStrUp;
  PeriodBitmap PeriodStrDown;
};

// One project, user and hour; the same fields plus ProjectId/ProjectName
// (not filled by the job either).
struct BeanDataByProjectUserHour : HourCounters {
  std::string UserId;
  std::string UserName;
  std::string Dt;
  std::string ProjectId;
  std::string ProjectName;
  PeriodBitmap PeriodStrUp;
  PeriodBitmap PeriodStrDown;
};

// One company and hour of the company overview.
struct BeanOverView {
  int64_t CntN = 0;
  int64_t CntA = 0;
  int64_t Size = 0;
  int64_t TrafficUp = 0;
  int64_t TrafficDown = 0;
  std::string CompanyId;
};

}  // namespace statistics::common
