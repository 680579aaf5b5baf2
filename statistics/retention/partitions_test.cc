// The partition statements from a table's layout: splitting p_future up to a
// month (from the table's first month, or after its last one), nothing when
// the months are there already, and dropping exactly the months whose rows
// all lie before a bound.
#include "statistics/retention/partitions.h"

#include <gtest/gtest.h>

#include "utils/dt.h"

namespace statistics::retention {
namespace {

int64_t T(const char* dt) { return utils::ParseDateTime(dt).value(); }

Layout Months(std::vector<MonthPartition> months, bool future = true) {
  Layout l;
  l.partitioned = true;
  l.months = std::move(months);
  l.future = future;
  return l;
}

TEST(PartitionsTest, SplitAheadFromTheFirstOrTheLastMonth) {
  const Layout fresh = Months({});
  EXPECT_EQ(SplitAhead("t", fresh, T("2026-11-01 00:00:00"), T("2027-01-01 00:00:00")),
            "ALTER TABLE t REORGANIZE PARTITION p_future INTO ("
            "PARTITION p202611 VALUES LESS THAN ('2026-12-01 00:00:00'), "
            "PARTITION p202612 VALUES LESS THAN ('2027-01-01 00:00:00'), "
            "PARTITION p_future VALUES LESS THAN (MAXVALUE))");
  const Layout some = Months({{"p202611", T("2026-12-01 00:00:00")}});
  // The first month is the table's own; the one asked for does not matter.
  EXPECT_EQ(SplitAhead("t", some, T("2020-01-01 00:00:00"), T("2027-01-01 00:00:00")),
            "ALTER TABLE t REORGANIZE PARTITION p_future INTO ("
            "PARTITION p202612 VALUES LESS THAN ('2027-01-01 00:00:00'), "
            "PARTITION p_future VALUES LESS THAN (MAXVALUE))");
  EXPECT_EQ(SplitAhead("t", some, 0, T("2026-12-01 00:00:00")), "");
  EXPECT_EQ(SplitAhead("t", Months({}, false), T("2026-11-01 00:00:00"), T("2027-01-01 00:00:00")),
            "");
}

TEST(PartitionsTest, DropBeforeTakesWholeMonthsOnly) {
  const Layout l = Months({{"p202609", T("2026-10-01 00:00:00")},
                           {"p202610", T("2026-11-01 00:00:00")},
                           {"p202611", T("2026-12-01 00:00:00")}});
  EXPECT_EQ(DropBefore("t", l, T("2026-09-30 23:00:00")), "");
  EXPECT_EQ(DropBefore("t", l, T("2026-10-01 00:00:00")), "ALTER TABLE t DROP PARTITION p202609");
  EXPECT_EQ(DropBefore("t", l, T("2026-11-20 00:00:00")),
            "ALTER TABLE t DROP PARTITION p202609, p202610");
  EXPECT_EQ(LastBoundUpTo(l, T("2026-11-20 00:00:00")), T("2026-11-01 00:00:00"));
  EXPECT_EQ(LastBoundUpTo(l, T("2026-09-20 00:00:00")), 0);
}

}  // namespace
}  // namespace statistics::retention
