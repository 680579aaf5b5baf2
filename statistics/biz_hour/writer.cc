// The two writers of the hourly driver: the deletion of the hour's old rows,
// then one row per record, into the hour's transaction: loaded from memory
// with LOAD DATA LOCAL INFILE where the server allows it (common::LoadLocal),
// else as single-row inserts (which the batch sends as multi-row ones). The
// rows are handed to the batch as they are made, so that they go to the
// server in chunks and are never all held. They
// go in the order of the table's unique key (bytes, as the nopad_bin
// collation compares), so that the server fills that index from one end
// instead of at random places: for 100,000 project users the save took
// 2.4 s in hash order.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/common/row_sink.h"
#include "statistics/common/settings.h"
#include "utils/db/batch.h"
#include "utils/log.h"

namespace statistics::biz_hour {

namespace {

const std::string kInsertRoot =
    "insert into "
    "cr_data_by_root_user_hour(traffic_up,traffic_down,period_up,period_down,max_bitrate_up,"
    "max_bitrate_down,min_bitrate_up,min_bitrate_down,file_cnt_up_s1,file_cnt_up_s2,file_cnt_"
    "up_s3,file_cnt_up_s4,file_cnt_up_s5,file_cnt_up_s6,file_cnt_up_s7,file_cnt_up_s8,file_cnt_"
    "up_s9,file_cnt_up,file_cnt_down,package_cnt_up,package_cnt_down,task_cnt_up,task_cnt_down,"
    "size,user_id,user_name,dt) "
    "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const std::string kInsertProject =
    "insert into "
    "cr_data_by_project_user_hour(traffic_up,traffic_down,period_up,period_down,max_bitrate_up,"
    "max_bitrate_down,min_bitrate_up,min_bitrate_down,file_cnt_up_s1,file_cnt_up_s2,file_cnt_"
    "up_s3,file_cnt_up_s4,file_cnt_up_s5,file_cnt_up_s6,file_cnt_up_s7,file_cnt_up_s8,file_cnt_"
    "up_s9,file_cnt_up,file_cnt_down,package_cnt_up,package_cnt_down,task_cnt_up,task_cnt_down,"
    "size,user_id,user_name,project_id,project_name,dt) "
    "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The columns of the inserts above, for the loads.
const std::string kCounterColumns =
    "traffic_up,traffic_down,period_up,period_down,max_bitrate_up,max_bitrate_down,min_bitrate_"
    "up,min_bitrate_down,file_cnt_up_s1,file_cnt_up_s2,file_cnt_up_s3,file_cnt_up_s4,file_cnt_"
    "up_s5,file_cnt_up_s6,file_cnt_up_s7,file_cnt_up_s8,file_cnt_up_s9,file_cnt_up,file_cnt_"
    "down,package_cnt_up,package_cnt_down,task_cnt_up,task_cnt_down,size";
const std::string kLoadRoot =
    common::LoadStatement("cr_data_by_root_user_hour", kCounterColumns + ",user_id,user_name,dt");
const std::string kLoadProject =
    common::LoadStatement("cr_data_by_project_user_hour",
                          kCounterColumns + ",user_id,user_name,project_id,project_name,dt");

// Columns 1 to 24 of both tables.
template <class Rec>
std::array<int64_t, 24> counters(const Rec& r) {
  return {r.TrafficUp,
          r.TrafficDown,
          int64_t{r.PeriodStrUp.Count()},
          int64_t{r.PeriodStrDown.Count()},
          r.MaxBitrateUp,
          r.MaxBitrateDown,
          r.MinBitrateUp,
          r.MinBitrateDown,
          r.FileCntUpS1,
          r.FileCntUpS2,
          r.FileCntUpS3,
          r.FileCntUpS4,
          r.FileCntUpS5,
          r.FileCntUpS6,
          r.FileCntUpS7,
          r.FileCntUpS8,
          r.FileCntUpS9,
          r.FileCntUp,
          r.FileCntDown,
          r.PackageCntUp,
          r.PackageCntDown,
          r.TaskCntUp,
          r.TaskCntDown,
          r.Size};
}

// The entries of a map in the order of their keys.
template <class Map>
std::vector<const typename Map::value_type*> ByKey(const Map& map) {
  std::vector<const typename Map::value_type*> sorted;
  sorted.reserve(map.size());
  for (const auto& entry : map) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return sorted;
}

}  // namespace

bool DataByRootUserHourSave(HourState* st, db::Batch* batch) {
  HourData& d = *st->data;
  // Every name is looked up before anything is sent.
  std::string missing;
  for (const auto& [key, rec] : d.hmDataByRootUserHour) {
    if (d.hmRootUserName.Get(key)) continue;
    std::string line = "username is null,userId:" + key;
    utils::LogError(line);
    if (missing.empty()) missing = line;
  }
  if (!missing.empty()) throw std::runtime_error(missing);
  if (!batch->Add("delete from cr_data_by_root_user_hour where dt = ?", {st->window.workDtStart}))
    return false;
  common::RowSink sink(batch, kInsertRoot, kLoadRoot);
  for (const auto* entry : ByKey(d.hmDataByRootUserHour)) {
    const auto& [key, rec] = *entry;
    for (int64_t v : counters(rec)) sink.Int(v);
    sink.Text(key);
    sink.Text(d.hmRootUserName.Get(key).value_or(std::string()));
    sink.Text(st->window.workDtStart);
    if (!sink.EndRow()) return false;
  }
  return sink.Flush();
}

bool DataByProjectUserHourSave(HourState* st, db::Batch* batch) {
  HourData& d = *st->data;
  // Every name is looked up before anything is sent.
  std::string missing;
  for (const auto& [key, rec] : d.hmDataByProjectUserHour) {
    const auto& [projectId, userId] = key;
    const bool hasUser = d.hmUserName.Get(userId).has_value();
    const bool hasProject = d.hmProjectName.Get(projectId).has_value();
    if (hasUser && hasProject) continue;
    std::string lines;
    if (!hasUser) {
      utils::LogError("username is null,userId:" + userId);
      lines = "username is null,userId:" + userId;
    }
    if (!hasProject) {
      utils::LogError("projectName is null,projectId:" + projectId);
      if (lines.empty()) lines = "projectName is null,projectId:" + projectId;
    }
    if (missing.empty()) missing = lines;
  }
  if (!missing.empty()) throw std::runtime_error(missing);
  if (!batch->Add("delete from cr_data_by_project_user_hour where dt = ?",
                  {st->window.workDtStart}))
    return false;
  common::RowSink sink(batch, kInsertProject, kLoadProject);
  for (const auto* entry : ByKey(d.hmDataByProjectUserHour)) {
    const auto& [key, rec] = *entry;
    const auto& [projectId, userId] = key;
    for (int64_t v : counters(rec)) sink.Int(v);
    sink.Text(userId);
    sink.Text(d.hmUserName.Get(userId).value_or(std::string()));
    sink.Text(projectId);
    sink.Text(d.hmProjectName.Get(projectId).value_or(std::string()));
    sink.Text(st->window.workDtStart);
    if (!sink.EndRow()) return false;
  }
  return sink.Flush();
}

}  // namespace statistics::biz_hour
