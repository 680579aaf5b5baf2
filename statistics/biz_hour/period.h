// Transfer-period marks of one hour: time2pos, getPeriod, getPeriodXOR.
// Pure functions; no locks.
#pragma once

#include <string_view>

#include "statistics/common/period_bitmap.h"

namespace statistics::biz_hour {

// minute * 60 + second of a "YYYY-MM-DD HH:MM:SS" text (0 to 3599); 0 when
// the text does not parse (empty included).
int time2pos(std::string_view t);

// The positions [*from, *to) that a span [start, finish) marks; false when it
// marks nothing. See markPeriod.
bool periodRange(std::string_view start, std::string_view finish, int* from, int* to);

// Marks the seconds of a span [start, finish) in place. A span that starts in
// an earlier hour than its finish marks from the start of the finish's hour;
// a start after the finish, or an unreadable finish, marks nothing; an
// unreadable start counts as the start of the finish's hour.
void markPeriod(common::PeriodBitmap* bitmap, std::string_view start, std::string_view finish);

// A copy of bitmap with the span's seconds marked (see markPeriod).
common::PeriodBitmap getPeriod(const common::PeriodBitmap& bitmap, std::string_view start,
                               std::string_view finish);

// The union of two bitmaps.
common::PeriodBitmap getPeriodXOR(const common::PeriodBitmap& a, const common::PeriodBitmap& b);

}  // namespace statistics::biz_hour
