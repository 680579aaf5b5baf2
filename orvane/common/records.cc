#include "orvane/common/records.h"

#include <cmath>

namespace orvane::common {

namespace {

// Reads j[key] into *field when the key is present and not null; a value of
// the wrong type throws (nlohmann::json::type_error).
template <class T>
void Opt(const utils::Json& j, const char* key, T* field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(*field);
}

// Integers: a JSON integer, or a number with no fractional part (1.0); other
// numbers (1.5) and other types throw.
void Opt(const utils::Json& j, const char* key, int64_t* field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) {
      throw utils::Json::type_error::create(302, std::string("number is not an integer: ") + key,
                                            &*it);
    }
    *field = static_cast<int64_t>(d);
    return;
  }
  it->get_to(*field);
}

void RequireObject(const utils::Json& j) {
  if (!j.is_object()) {
    throw utils::Json::type_error::create(
        302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
}

}  // namespace

void to_json(utils::Json& j, const BaseRsp& v) { j = utils::Json{{"errno", v.Error}}; }

void from_json(const utils::Json& j, BaseRsp& v) {
  RequireObject(j);
  Opt(j, "errno", &v.Error);
}

void to_json(utils::Json& j, const MorlaData& v) {
  j = utils::Json::object();
  j["traffic_up"] = v.TrafficUp;
  j["traffic_down"] = v.TrafficDown;
  j["period_up"] = v.PeriodUp;
  j["period_down"] = v.PeriodDown;
  j["max_bitrate_up"] = v.MaxBitrateUp;
  j["max_bitrate_down"] = v.MaxBitrateDown;
  j["min_bitrate_up"] = v.MinBitrateUp;
  j["min_bitrate_down"] = v.MinBitrateDown;
  j["file_cnt_up_s1"] = v.FileCntUpS1;
  j["file_cnt_up_s2"] = v.FileCntUpS2;
  j["file_cnt_up_s3"] = v.FileCntUpS3;
  j["file_cnt_up_s4"] = v.FileCntUpS4;
  j["file_cnt_up_s5"] = v.FileCntUpS5;
  j["file_cnt_up_s6"] = v.FileCntUpS6;
  j["file_cnt_up_s7"] = v.FileCntUpS7;
  j["file_cnt_up_s8"] = v.FileCntUpS8;
  j["file_cnt_up_s9"] = v.FileCntUpS9;
  j["file_cnt_up"] = v.FileCntUp;
  j["file_cnt_down"] = v.FileCntDown;
  j["package_cnt_up"] = v.PackageCntUp;
  j["package_cnt_down"] = v.PackageCntDown;
  j["task_cnt_up"] = v.TaskCntUp;
  j["task_cnt_down"] = v.TaskCntDown;
  j["size"] = v.Size;
  j["user_id"] = v.UserId;
  j["user_name"] = v.UserName;
  j["dt"] = v.Dt;
  j["project_id"] = v.ProjectId;
  j["project_name"] = v.ProjectName;
}

void from_json(const utils::Json& j, MorlaData& v) {
  RequireObject(j);
  Opt(j, "traffic_up", &v.TrafficUp);
  Opt(j, "traffic_down", &v.TrafficDown);
  Opt(j, "period_up", &v.PeriodUp);
  Opt(j, "period_down", &v.PeriodDown);
  Opt(j, "max_bitrate_up", &v.MaxBitrateUp);
  Opt(j, "max_bitrate_down", &v.MaxBitrateDown);
  Opt(j, "min_bitrate_up", &v.MinBitrateUp);
  Opt(j, "min_bitrate_down", &v.MinBitrateDown);
  Opt(j, "file_cnt_up_s1", &v.FileCntUpS1);
  Opt(j, "file_cnt_up_s2", &v.FileCntUpS2);
  Opt(j, "file_cnt_up_s3", &v.FileCntUpS3);
  Opt(j, "file_cnt_up_s4", &v.FileCntUpS4);
  Opt(j, "file_cnt_up_s5", &v.FileCntUpS5);
  Opt(j, "file_cnt_up_s6", &v.FileCntUpS6);
  Opt(j, "file_cnt_up_s7", &v.FileCntUpS7);
  Opt(j, "file_cnt_up_s8", &v.FileCntUpS8);
  Opt(j, "file_cnt_up_s9", &v.FileCntUpS9);
  Opt(j, "file_cnt_up", &v.FileCntUp);
  Opt(j, "file_cnt_down", &v.FileCntDown);
  Opt(j, "package_cnt_up", &v.PackageCntUp);
  Opt(j, "package_cnt_down", &v.PackageCntDown);
  Opt(j, "task_cnt_up", &v.TaskCntUp);
  Opt(j, "task_cnt_down", &v.TaskCntDown);
  Opt(j, "size", &v.Size);
  Opt(j, "user_id", &v.UserId);
  Opt(j, "user_name", &v.UserName);
  Opt(j, "dt", &v.Dt);
  Opt(j, "project_id", &v.ProjectId);
  Opt(j, "project_name", &v.ProjectName);
}

void to_json(utils::Json& j, const OverView& v) {
  j = utils::Json::object();
  j["cnt_n"] = v.CntN;
  j["cnt_a"] = v.CntA;
  j["size"] = v.Size;
  j["traffic_up"] = v.TrafficUp;
  j["traffic_down"] = v.TrafficDown;
  j["dt"] = v.Dt;
  j["company_id"] = v.CompanyId;
}

void from_json(const utils::Json& j, OverView& v) {
  RequireObject(j);
  Opt(j, "cnt_n", &v.CntN);
  Opt(j, "cnt_a", &v.CntA);
  Opt(j, "size", &v.Size);
  Opt(j, "traffic_up", &v.TrafficUp);
  Opt(j, "traffic_down", &v.TrafficDown);
  Opt(j, "dt", &v.Dt);
  Opt(j, "company_id", &v.CompanyId);
}

void to_json(utils::Json& j, const RealTime& v) {
  j = utils::Json::object();
  j["traffic_up"] = v.TrafficUp;
  j["traffic_down"] = v.TrafficDown;
  j["size"] = v.Size;
}

void from_json(const utils::Json& j, RealTime& v) {
  RequireObject(j);
  Opt(j, "traffic_up", &v.TrafficUp);
  Opt(j, "traffic_down", &v.TrafficDown);
  Opt(j, "size", &v.Size);
}

void to_json(utils::Json& j, const IndexRsp& v) { to_json(j, static_cast<const BaseRsp&>(v)); }

void to_json(utils::Json& j, const MorlaDataListRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  // An empty list is written as [], never null.
  utils::Json list = utils::Json::array();
  for (const auto& d : v.MorlaDataList) list.push_back(d);
  j["morla_data_list"] = std::move(list);
}

void from_json(const utils::Json& j, MorlaDataListRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "morla_data_list", &v.MorlaDataList);
}

void to_json(utils::Json& j, const MorlaDataRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  j["morla_data"] = v.MorlaData_;
}

void from_json(const utils::Json& j, MorlaDataRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "morla_data", &v.MorlaData_);
}

void to_json(utils::Json& j, const TotalRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  j["morla_data"] = v.MorlaData_;
  j["dt_start"] = v.DtStart;
  j["dt_end"] = v.DtEnd;
}

void from_json(const utils::Json& j, TotalRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "morla_data", &v.MorlaData_);
  Opt(j, "dt_start", &v.DtStart);
  Opt(j, "dt_end", &v.DtEnd);
}

void to_json(utils::Json& j, const OverViewListRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  utils::Json list = utils::Json::array();
  for (const auto& o : v.OverViewList) list.push_back(o);
  j["over_view_list"] = std::move(list);
}

void from_json(const utils::Json& j, OverViewListRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "over_view_list", &v.OverViewList);
}

void to_json(utils::Json& j, const OverViewRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  j["over_view"] = v.OverView_;
}

void from_json(const utils::Json& j, OverViewRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "over_view", &v.OverView_);
}

void to_json(utils::Json& j, const RealTimeRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  j["real_time"] = v.RealTime_;
}

void from_json(const utils::Json& j, RealTimeRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "real_time", &v.RealTime_);
}

void to_json(utils::Json& j, const AuthRsp& v) {
  to_json(j, static_cast<const BaseRsp&>(v));
  j["ret"] = v.Ret;
}

void from_json(const utils::Json& j, AuthRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, "ret", &v.Ret);
}

void to_json(utils::Json& j, const OverViewS& v) {
  utils::Json list = utils::Json::array();
  for (const auto& o : v.OverViewList) list.push_back(o);
  j = utils::Json::object();
  j["over_view_list"] = std::move(list);
}

void from_json(const utils::Json& j, OverViewS& v) {
  RequireObject(j);
  Opt(j, "over_view_list", &v.OverViewList);
}

}  // namespace orvane::common
