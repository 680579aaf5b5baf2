// Where a driver's hourly rows begin once retention dropped older ones
// (cr_hourly_detail): rows with dt before detail_start are gone; those from
// gone_from on existed and live on only in the rollups. Everything that
// writes or rebuilds hours asks here first, so that no hour is computed
// again without its rows and no rollup is rebuilt from rows that are gone.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace statistics::retention {

struct Detail {
  int64_t goneFrom = 0;     // dt (the rows' own: an overview row's is the hour's end)
  int64_t detailStart = 0;  // 0: nothing dropped
};

// The driver's record; an empty one when it has none, or on a database made
// before the table existed.
utils::Error ReadDetail(const std::string& statusId, Detail* out);

// The first hour (its start) whose rows the driver still keeps; 0 when none
// was dropped. Overview rows carry the hour's end, one hour later.
int64_t FirstKeptHour(const std::string& statusId, const Detail& d);

}  // namespace statistics::retention
