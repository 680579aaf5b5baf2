// Reading the aggregate columns of the root, project and user queries into a
// MorlaData: cells 1 to 24 of a row (sums, maxima, non-zero minima, counts).
#pragma once

#include "orvane/common/records.h"
#include "utils/db/db_mysql.h"

namespace orvane::models {

// Number of leading cells FillMorlaData reads (cell 0 is the date or 0).
inline constexpr size_t kMorlaCells = 25;

// Fills the figures of *d from cells 1..24 of row; requires kMorlaCells cells.
void FillMorlaData(const db::Row& row, common::MorlaData* d);

}  // namespace orvane::models
