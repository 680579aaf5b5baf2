// The hourly driver's counting rules on parsed rows, without a database: rows
// are given as the cells of their select list, go through the parse and a
// worker's Count and Finish, and the shared records are compared whole.
#include "statistics/biz_hour/count_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "statistics/common/log_rows.h"
#include "utils/testing/testing.h"

namespace statistics::biz_hour {
namespace {

using Rows = std::vector<db::Row>;

// A log_task_hour row of u1 in p1 under r1. The cells no rule reads hold
// numbers of their own, so that a parse that takes a wrong cell shows.
db::Row span(const std::string& op, const std::string& maxBr, const std::string& minBr,
             const std::string& traffic, const std::string& size, const std::string& start,
             const std::string& finish) {
  // Seventeen cells in select order: op is cell 4, maxBr and minBr are 6 and 7, traffic is 10,
  // size is 12, and start and finish come last. The tests below depend on these positions and on
  // the count of 17.
  return {"u1",   "name u1", "p1",   "name p1", op,   "7001",    maxBr, minBr, "7002",
          "7003", traffic,   "7004", size,      "r1", "name r1", start, finish};
}
db::Row file(const std::string& op, const std::string& size, const std::string& finishSize) {
  // Ten cells: size is cell 6 and finishSize is the last. The two are separate because an upload
  // is classed by size, while operation 4 takes finishSize off the total.
  return {"u1", "name u1", "p1", "name p1", op, "2", size, "r1", "name r1", finishSize};
}
db::Row package(const std::string& op) {
  // The root user comes first here and the user last, the reverse of the other three row builders.
  return {"r1", "name r1", "p1", "name p1", "u1", "name u1", op};
}
db::Row task(const std::string& op) {
  return {"u1", "name u1", "p1", "name p1", op, "7005", "r1", "name r1"};
}

using TaskHourWorker = HourWorker<common::LogTaskHourRow, CountTaskHour, MergeTaskHour>;
using FileWorker = HourWorker<common::LogFileRow, CountFile, MergeFile>;
using PackageWorker = HourWorker<common::LogPackageRow, CountPackage, MergePackage>;
using TaskWorker = HourWorker<common::LogTaskRow, CountTask, MergeTask>;

// Runs the rows through one worker, as its skeleton does per row, and merges.
template <class Worker>
void feed(HourState* st, const Rows& rows) {
  // One call stands for one worker, so calling this twice on the same state tests the merge of two
  // workers' results, though one after the other and not at the same time.
  Worker w(st);
  for (const db::Row& r : rows) {
    typename Worker::Row row;
    // A fatal assertion returns from the function it stands in, which is why feed returns void. It
    // ends this worker's feed but not the calling test.
    ASSERT_TRUE(common::ParseCells(r, &row));
    // The numbers are read in a second step, once the cells are in the row, because which of them
    // are read depends on the operation.
    common::ParseNumbers(r, &row, std::source_location::current());
    w.Count(row);
  }
  // The shared records are complete only after this merge, so the checks must come after feed
  // returns.
  w.Finish();
}

std::vector<int64_t> fields(const common::HourCounters& c) {
  // A counter missing from this list is never compared. PeriodUp and PeriodDown are listed though
  // no case sets them: they must still hold their defaults after the merge, since the seconds are
  // in the bitmaps at this point.
  return {c.TrafficUp,      c.TrafficDown,  c.PeriodUp,       c.PeriodDown,  c.MaxBitrateUp,
          c.MaxBitrateDown, c.MinBitrateUp, c.MinBitrateDown, c.FileCntUpS1, c.FileCntUpS2,
          c.FileCntUpS3,    c.FileCntUpS4,  c.FileCntUpS5,    c.FileCntUpS6, c.FileCntUpS7,
          c.FileCntUpS8,    c.FileCntUpS9,  c.FileCntUp,      c.FileCntDown, c.PackageCntUp,
          c.PackageCntDown, c.TaskCntUp,    c.TaskCntDown,    c.Size};
}

struct Case {
  const char* name;
  // An instantiation of feed, which fixes the table whose rows the case holds.
  void (*run)(HourState*, const Rows&);
  std::vector<Rows> workers;  // one list of rows per worker of the phase
  bool recorded;              // r1 and (p1, u1) have records
  common::HourCounters want;  // both records
  // Marked seconds expected in the up and down bitmaps, kept apart from want because fields does
  // not look into the bitmaps.
  int periodUp = 0, periodDown = 0;
};

std::string at(int minute, int second) {
  char text[20];
  std::snprintf(text, sizeof text, "2021-03-01 10:%02d:%02d", minute, second);
  return text;
}

TEST(HourRulesTest, RowsAddTheirTablesFieldsToBothRecords) {
  // In the first case the spans cover seconds 0 to 10 and 5 to 20, which unite to 20 seconds and
  // not 10 + 15. A minimum of 0 means no value, so 0 and 300 give 300, within a worker and across
  // two. For files, 10485759 falls in the first class and 10485760 in the second, so a bound
  // belongs to the class above it; uploads leave Size alone, and operation 4 takes off its finish
  // size of 100.
  const Case cases[] = {
      {"up spans: sums, largest max, smallest non-zero min, united seconds",
       feed<TaskHourWorker>,
       {{span("1", "800", "0", "100", "10", at(0, 0), at(0, 10)),
         span("1", "500", "300", "50", "5", at(0, 5), at(0, 20))}},
       true,
       {.TrafficUp = 150, .MaxBitrateUp = 800, .MinBitrateUp = 300, .Size = 15},
       20},
      {"a down span leaves the size; a start after the finish marks nothing",
       feed<TaskHourWorker>,
       {{span("2", "200", "0", "30", "99", at(1, 0), at(1, 5)),
         span("2", "100", "40", "1", "99", at(3, 0), at(2, 0))}},
       true,
       {.TrafficDown = 31, .MaxBitrateDown = 200, .MinBitrateDown = 40},
       0,
       5},
      {"another operation makes no record",
       feed<TaskHourWorker>,
       {{span("3", "9", "9", "9", "9", at(0, 0), at(0, 9))}},
       false,
       {}},
      {"two workers: the minimum of one survives the other's zero",
       feed<TaskHourWorker>,
       {{span("1", "10", "300", "1", "0", at(0, 0), at(0, 10))},
        {span("2", "20", "0", "2", "0", at(40, 0), at(40, 30)),
         span("1", "5", "0", "4", "0", at(0, 5), at(0, 30))}},
       true,
       {.TrafficUp = 5,
        .TrafficDown = 2,
        .MaxBitrateUp = 10,
        .MaxBitrateDown = 20,
        .MinBitrateUp = 300},
       30,
       30},
      {"files: size classes at their bounds, down, removal; other operations still make records",
       feed<FileWorker>,
       {{file("1", "10485759", "7"), file("1", "10485760", "7"), file("1", "10737418240", "7"),
         file("2", "5", "7"), file("4", "5", "100"), file("3", "5", "7")}},
       true,
       {.FileCntUpS1 = 1,
        .FileCntUpS2 = 1,
        .FileCntUpS9 = 1,
        .FileCntUp = 3,
        .FileCntDown = 1,
        .Size = -100}},
      {"packages",
       feed<PackageWorker>,
       {{package("1"), package("1")}, {package("2"), package("3")}},
       true,
       {.PackageCntUp = 2, .PackageCntDown = 1}},
      {"tasks",
       feed<TaskWorker>,
       {{task("2"), task("1"), task("2"), task("0")}},
       true,
       {.TaskCntUp = 1, .TaskCntDown = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HourState st;
    // A new HourState has a null data pointer, so the accumulators must be made before a worker
    // runs.
    st.data = std::make_unique<HourData>();
    for (const Rows& rows : c.workers) c.run(&st, rows);
    HourData& d = *st.data;
    // Every row writes the names, whether or not it makes a record.
    EXPECT_EQ(d.hmRootUserName.Get("r1"), "name r1");
    EXPECT_EQ(d.hmProjectName.Get("p1"), "name p1");
    EXPECT_EQ(d.hmUserName.Get("u1"), "name u1");
    const common::BeanDataByRootUserHour* root = d.hmDataByRootUserHour.Find("r1");
    const common::BeanDataByProjectUserHour* pu = d.hmDataByProjectUserHour.Find({"p1", "u1"});
    // The sizes show that no extra record was made under some other key, which looking up the
    // expected keys alone would miss.
    EXPECT_EQ(d.hmDataByRootUserHour.size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(d.hmDataByProjectUserHour.size(), c.recorded ? 1u : 0u);
    // The expectations above do not stop the test, so this keeps a missing record from being
    // dereferenced below.
    if (!c.recorded || !root || !pu) continue;
    EXPECT_EQ(fields(*root), fields(c.want));
    EXPECT_EQ(fields(*pu), fields(c.want));
    EXPECT_EQ(root->PeriodStrUp.Count(), c.periodUp);
    EXPECT_EQ(pu->PeriodStrUp.Count(), c.periodUp);
    EXPECT_EQ(root->PeriodStrDown.Count(), c.periodDown);
    EXPECT_EQ(pu->PeriodStrDown.Count(), c.periodDown);
  }
}

TEST(HourRulesTest, ProjectUserKeysAreIdPairsAndRootsAreShared) {
  HourState st;
  st.data = std::make_unique<HourData>();
  // Joined with "_", the pairs (p, 1_u) and (p_1, u) would both read "p_1_u" and fall together. As
  // pairs they stay two keys, and the third row joins the second one.
  feed<TaskWorker>(&st, {{"1_u", "n", "p", "np", "1", "0", "r1", "nr"},
                         {"u", "n", "p_1", "np", "1", "0", "r1", "nr"},
                         {"u", "n", "p_1", "np", "2", "0", "r1", "nr"}});
  const HourData& d = *st.data;
  ASSERT_EQ(d.hmDataByProjectUserHour.size(), 2u);
  EXPECT_EQ(d.hmDataByProjectUserHour.Find({"p", "1_u"})->TaskCntUp, 1);
  EXPECT_EQ(d.hmDataByProjectUserHour.Find({"p_1", "u"})->TaskCntDown, 1);
  ASSERT_EQ(d.hmDataByRootUserHour.size(), 1u);
  // Both uploads belong to r1, one from each project, so the root record adds up across projects.
  EXPECT_EQ(d.hmDataByRootUserHour.Find("r1")->TaskCntUp, 2);
}

// Only the numbers a row's operation uses are read: a bad cell elsewhere is
// not logged.
TEST(HourRulesTest, NumbersAreReadOnlyForTheOperationsThatUseThem) {
  // The flag says whether the operation uses the bad cell: a span's size matters for operation 1
  // but not 2, a file's size for 1 and its finish size for 4.
  struct NumberCase {
    db::Row row;
    bool logged;
  } cases[] = {
      {span("3", "bad", "bad", "bad", "bad", at(0, 0), at(0, 1)), false},
      {span("2", "1", "1", "1", "bad", at(0, 0), at(0, 1)), false},
      {span("1", "1", "1", "1", "bad", at(0, 0), at(0, 1)), true},
      {file("2", "bad", "bad"), false},
      {file("1", "bad", "1"), true},
      {file("4", "1", "bad"), true},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.row[4] + " " + c.row[6]);
    testing_util::LogCapture log;
    // The cell count tells the two kinds of row apart: 17 for a span, 10 for a file.
    if (c.row.size() == 17) {
      common::LogTaskHourRow row;
      // A bad number does not make this step fail; it shows up later, in the log, when
      // ParseNumbers reads it.
      ASSERT_TRUE(common::ParseCells(c.row, &row));
      common::ParseNumbers(c.row, &row, std::source_location::current());
    } else {
      common::LogFileRow row;
      ASSERT_TRUE(common::ParseCells(c.row, &row));
      common::ParseNumbers(c.row, &row, std::source_location::current());
    }
    EXPECT_EQ(log.Contains("parsing \"bad\": invalid syntax"), c.logged);
  }
}

TEST(HourRulesTest, ShortRowsAreRefused) {
  db::Row row = span("1", "1", "1", "1", "1", at(0, 0), at(0, 1));
  row.pop_back();
  common::LogTaskHourRow parsed;
  // A row of the wrong length is reported by an exception and not by a false result, so FAIL is
  // reached just when nothing was thrown.
  try {
    common::ParseCells(row, &parsed);
    FAIL() << "a row of 16 cells was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "result row has 16 cells, want 17");
  }
}

}  // namespace
}  // namespace statistics::biz_hour
