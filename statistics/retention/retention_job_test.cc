// Retention against the harness's servers and the refresh window: a late log
// row for an hour whose hourly rows were dropped is found by the re-check and
// skipped with one warning (the overview, whose rows carry the hour's end,
// keeps that hour); nothing is written below where the hourly rows begin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statistics/tests/job_env.h"
#include "utils/calendar.h"
#include "utils/dt.h"

namespace statistics {
namespace {

using testenv::HourStart;
using testenv::JobEnv;
using testenv::JobResult;
using testenv::LinesWith;
using testenv::Log;
using testenv::Report;
using testenv::ResetData;

std::string logRow(const std::string& user, const std::string& at, int traffic) {
  return "insert into log_task_hour(user_id,user_name,project_id,project_name,root_user_id,"
         "root_user_name,operation,max_bitrate,min_bitrate,traffic,size,start_at,finish_at) "
         "values ('" +
         user + "','n','p1','np','r1','nr',1,10,1," + std::to_string(traffic) + ",1,'" + at +
         "','" + at + "')";
}

TEST(RetentionJobTest, RefreshWindowSkipsHoursWhoseRowsAreGone) {
  JobEnv env;
  const int64_t now = utils::ParseDateTime(HourStart(0)).value();
  // keep_hourly_days = 1 drops the months before the one of a day ago; the
  // last hour before that month is inside a 744-hour window but one day in
  // the month.
  const int64_t keptFrom = utils::MonthStart(now - 86400);
  const std::string gone = utils::FormatDateTime(keptFrom - 3600);
  if (now - (keptFrom - 3600) > 700 * 3600) GTEST_SKIP() << "the first day of a month";
  ResetData(HourStart(0), HourStart(0));
  for (const char* t : {"cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview"})
    Report(std::string("alter table ") + t +
           " partition by range columns(dt) (partition p_future values less than (maxvalue))");
  Log("insert into company(id) values ('c1'); insert into project(id,company_id) values "
      "('p1','c1')");
  Log(logRow("u1", testenv::At(gone, 10, 0), 100));
  JobResult r = env.Run({"-recompute", "-from", gone, "-to", utils::AddOneHour(gone)});
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  r = env.Run({"-rollup"});
  ASSERT_EQ(r.status, 0) << r.log << r.err;

  env.profile = env.WriteProfile("keep.ini",
                                 "[morla_statistics]\nkeep_hourly_days = 1\nrefresh_hours = 744\n"
                                 "refresh_full_hours = 0\n");
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string start = utils::FormatDateTime(keptFrom);
  // The overview's row of that hour is dated at its end, in a month kept.
  EXPECT_EQ(Report("select status_id, gone_from, detail_start from cr_hourly_detail"),
            std::vector<std::string>{"002\t" + gone + "\t" + start});
  EXPECT_EQ(Report("select count(*) from cr_data_by_root_user_hour"),
            std::vector<std::string>{"0"});
  const auto rollups = Report("select * from cr_rollup_root_user order by grain, dt");
  ASSERT_FALSE(rollups.empty());

  Log(logRow("u2", testenv::At(gone, 20, 0), 5));
  r = env.Run({});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(LinesWith(r.log, "[refresh] 1 changed hours before " + start + " skipped").size(), 1u)
      << r.log;
  EXPECT_EQ(Report("select count(*) from cr_data_by_root_user_hour"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Report("select * from cr_rollup_root_user order by grain, dt"), rollups);
  EXPECT_EQ(Report("select dt from cr_overview"), std::vector<std::string>{start});

  // -recompute of that hour is refused for the per-user driver.
  r = env.Run({"-recompute", "-from", gone, "-to", start});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("before " + start + " are no longer kept"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace statistics
