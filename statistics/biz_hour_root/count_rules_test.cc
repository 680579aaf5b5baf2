// The company overview's counting rules on parsed rows, without a database
// or Redis: rows are given as the cells of their select list.
#include "statistics/biz_hour_root/count_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "statistics/common/log_rows.h"

namespace statistics::biz_hour_root {
namespace {

using Rows = std::vector<db::Row>;

// Parses the rows and counts those the parse takes, as a worker does.
template <class Row, void (*count)(const Row&, CompanyCounts*)>
void feed(CompanyCounts* own, const Rows& rows) {
  for (const db::Row& r : rows) {
    Row row;
    // A row the parse turns down is skipped without an error; a row with too few cells throws
    // instead and ends the test.
    if (!common::ParseCells(r, &row)) continue;
    common::ParseNumbers(r, &row, std::source_location::current());
    count(row, own);
  }
}

// company: CntN, CntA, Size, TrafficUp, TrafficDown, in the order of the ids.
std::vector<std::string> records(const CompanyCounts& own) {
  // Each record becomes one line of text, so a failed comparison prints all its counters at once.
  std::vector<std::string> out;
  for (const auto& [id, r] : own.map) {
    // The map key and the id inside the record are set separately, so their agreement is checked
    // here.
    EXPECT_EQ(r.CompanyId, id);
    out.push_back(id + ": " + std::to_string(r.CntN) + " " + std::to_string(r.CntA) + " " +
                  std::to_string(r.Size) + " " + std::to_string(r.TrafficUp) + " " +
                  std::to_string(r.TrafficDown));
  }
  // Sorting makes the result independent of the map's own order; the empty id comes first, as ':'
  // sorts before 'c'.
  std::sort(out.begin(), out.end());
  return out;
}

// run points to an instance of feed, which hides the row type and lets one table hold cases for
// different rules.
struct Case {
  const char* name;
  void (*run)(CompanyCounts*, const Rows&);
  Rows rows;
  std::vector<std::string> want;
};

// In the spans case c1 ends with size 10, since the 20 of its down row is not added, and c2 gets
// no record at all. In the files case two removals give -100 - 1 = -101.
TEST(OverviewRulesTest, RowsCountForTheirCompany) {
  const Case cases[] = {
      {"new users, an empty company id is a company like any other",
       feed<common::UserRow, CountUser>,
       {{"u1", "n1", "pc", "c1"}, {"u2", "n2", "pc", "c1"}, {"u3", "n3", "pc", ""}},
       {": 1 0 0 0 0", "c1: 2 0 0 0 0"}},
      {"spans: up adds size and traffic, down traffic, others make no record",
       feed<common::CompanyTaskHourRow, CountTaskHour>,
       {{"10", "1", "100", "c1"},
        {"20", "2", "7", "c1"},
        {"30", "3", "9", "c2"},
        {"5", "1", "1", "c3"}},
       {"c1: 0 0 10 100 7", "c3: 0 0 5 1 0"}},
      {"files: a removal lowers the size, other operations make no record",
       feed<common::CompanyFileRow, CountFile>,
       {{"u1", "4", "100", "c1"}, {"u1", "4", "1", "c1"}, {"u1", "1", "50", "c2"}},
       {"c1: 0 0 -101 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so counts cannot leak from one to the next.
    CompanyCounts own;
    c.run(&own, c.rows);
    EXPECT_EQ(records(own), c.want);
  }
}

TEST(OverviewRulesTest, OperatorsWithoutIdOrCompanyAreNotRowsAndMarkedOnesCountOnce) {
  const std::pair<db::Row, bool> rows[] = {
      {{"o1", "login", "c1"}, true},
      {{"", "login", "c1"}, false},
      {{"o2", "login", ""}, false},
      {{"o2", "", "c2"}, true},  // the action is not used
  };
  for (const auto& [cells, taken] : rows) {
    common::LogOpRow row;
    EXPECT_EQ(common::ParseCells(cells, &row), taken) << cells[0] << "/" << cells[2];
  }
  CompanyCounts own;
  // Both c1 entries are unrepeated and count 2; c2 and c3 are repeats and must not even get a
  // record.
  CountMarked({"c1", "c2", "c1", "c3"}, {false, true, false, true}, &own);
  EXPECT_EQ(records(own), (std::vector<std::string>{"c1: 0 2 0 0 0"}));
}

TEST(OverviewRulesTest, ShortRowsAreRefusedNamingTheirTable) {
  const std::pair<db::Row, const char*> cases[] = {
      {{"u1", "n1", "pc"}, "user row has too few cells"},
      {{"o1", "a"}, "log_op row has too few cells"},
  };
  for (const auto& [cells, want] : cases) {
    try {
      // The number of cells tells which row type is meant: three for a user row, two for a log_op
      // row, each one short.
      if (cells.size() == 3) {
        common::UserRow row;
        common::ParseCells(cells, &row);
      } else {
        common::LogOpRow row;
        common::ParseCells(cells, &row);
      }
      // Reached only when the parse did not throw.
      ADD_FAILURE() << want;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
}

}  // namespace
}  // namespace statistics::biz_hour_root
