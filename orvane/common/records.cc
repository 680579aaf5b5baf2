#include "orvane/common/records.h"

#include <cmath>
#include <variant>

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

// The keys of a flat record, in the order they are written, and the members
// they stand for. One table drives all four conversions of the record.
template <class T>
struct Field {
  std::string_view key;
  std::variant<int64_t T::*, std::string T::*> member;
};

const Field<MorlaData> kMorlaDataFields[] = {
    {"traffic_up", &MorlaData::TrafficUp},
    {"traffic_down", &MorlaData::TrafficDown},
    {"period_up", &MorlaData::PeriodUp},
    {"period_down", &MorlaData::PeriodDown},
    {"max_bitrate_up", &MorlaData::MaxBitrateUp},
    {"max_bitrate_down", &MorlaData::MaxBitrateDown},
    {"min_bitrate_up", &MorlaData::MinBitrateUp},
    {"min_bitrate_down", &MorlaData::MinBitrateDown},
    {"file_cnt_up_s1", &MorlaData::FileCntUpS1},
    {"file_cnt_up_s2", &MorlaData::FileCntUpS2},
    {"file_cnt_up_s3", &MorlaData::FileCntUpS3},
    {"file_cnt_up_s4", &MorlaData::FileCntUpS4},
    {"file_cnt_up_s5", &MorlaData::FileCntUpS5},
    {"file_cnt_up_s6", &MorlaData::FileCntUpS6},
    {"file_cnt_up_s7", &MorlaData::FileCntUpS7},
    {"file_cnt_up_s8", &MorlaData::FileCntUpS8},
    {"file_cnt_up_s9", &MorlaData::FileCntUpS9},
    {"file_cnt_up", &MorlaData::FileCntUp},
    {"file_cnt_down", &MorlaData::FileCntDown},
    {"package_cnt_up", &MorlaData::PackageCntUp},
    {"package_cnt_down", &MorlaData::PackageCntDown},
    {"task_cnt_up", &MorlaData::TaskCntUp},
    {"task_cnt_down", &MorlaData::TaskCntDown},
    {"size", &MorlaData::Size},
    {"user_id", &MorlaData::UserId},
    {"user_name", &MorlaData::UserName},
    {"dt", &MorlaData::Dt},
    {"project_id", &MorlaData::ProjectId},
    {"project_name", &MorlaData::ProjectName},
};

const Field<OverView> kOverViewFields[] = {
    {"cnt_n", &OverView::CntN},
    {"cnt_a", &OverView::CntA},
    {"size", &OverView::Size},
    {"traffic_up", &OverView::TrafficUp},
    {"traffic_down", &OverView::TrafficDown},
    {"dt", &OverView::Dt},
    {"company_id", &OverView::CompanyId},
};

const Field<RealTime> kRealTimeFields[] = {
    {"traffic_up", &RealTime::TrafficUp},
    {"traffic_down", &RealTime::TrafficDown},
    {"size", &RealTime::Size},
};

template <class T, size_t N>
void toJson(utils::Json& j, const T& v, const Field<T> (&fields)[N]) {
  j = utils::Json::object();
  for (const auto& f : fields) {
    std::visit([&](auto member) { j[std::string(f.key)] = v.*member; }, f.member);
  }
}

template <class T, size_t N>
void fromJson(const utils::Json& j, T& v, const Field<T> (&fields)[N]) {
  RequireObject(j);
  for (const auto& f : fields) {
    const std::string key(f.key);
    std::visit([&](auto member) { Opt(j, key.c_str(), &(v.*member)); }, f.member);
  }
}

template <class T, size_t N>
void writeJson(utils::JsonWriter& w, const T& v, const Field<T> (&fields)[N]) {
  w.BeginObject();
  for (const auto& f : fields) {
    w.PlainKey(f.key);  // the tables' keys are plain
    if (auto num = std::get_if<int64_t T::*>(&f.member)) {
      w.Int(v.**num);
    } else {
      w.String(v.*std::get<std::string T::*>(f.member));
    }
  }
  w.EndObject();
}

// Reads an object into v through its table. Keys come in table order when
// the system wrote the text, so the search starts after the last key found.
// A key seen twice gives up (the general decoder keeps the last value).
template <class T, size_t N>
bool readJson(utils::JsonReader& r, T* v, const Field<T> (&fields)[N]) {
  static_assert(N <= 64);
  if (!r.BeginObject()) return false;
  uint64_t seen = 0;
  size_t next = 0;
  std::string_view key;
  while (r.NextKey(&key)) {
    size_t i = next;
    size_t tries = 0;
    while (tries < N && fields[i].key != key) {
      i = (i + 1) % N;
      ++tries;
    }
    if (tries == N) {  // a key of no field
      if (!r.SkipScalar()) return false;
      continue;
    }
    if (seen & (uint64_t{1} << i)) return r.GiveUp();
    seen |= uint64_t{1} << i;
    next = (i + 1) % N;
    if (r.Null()) continue;
    if (auto num = std::get_if<int64_t T::*>(&fields[i].member)) {
      if (!r.Int(&(v->**num))) return false;
    } else {
      std::string_view s;
      if (!r.String(&s)) return false;
      (v->*std::get<std::string T::*>(fields[i].member)).assign(s);
    }
  }
  return !r.Failed();
}

// A list of flat records: an array of objects.
template <class T, size_t N>
bool readList(utils::JsonReader& r, std::vector<T>* list, const Field<T> (&fields)[N]) {
  if (!r.BeginArray()) return false;
  while (r.NextItem()) {
    T item;
    if (!readJson(r, &item, fields)) return false;
    list->push_back(std::move(item));
  }
  return !r.Failed();
}

template <class T, size_t N>
void writeList(utils::JsonWriter& w, const std::vector<T>& list, const Field<T> (&fields)[N]) {
  // Each item: its keys (about 16 bytes each with quotes, colon and comma)
  // and a short value each; the rest grows as needed.
  w.Reserve(list.size() * N * 24);
  w.BeginArray();
  for (const auto& item : list) writeJson(w, item, fields);
  w.EndArray();
}

}  // namespace

void to_json(utils::Json& j, const BaseRsp& v) { j = utils::Json{{"errno", v.Error}}; }

void from_json(const utils::Json& j, BaseRsp& v) {
  RequireObject(j);
  Opt(j, "errno", &v.Error);
}

void to_json(utils::Json& j, const MorlaData& v) { toJson(j, v, kMorlaDataFields); }
void from_json(const utils::Json& j, MorlaData& v) { fromJson(j, v, kMorlaDataFields); }
void to_json(utils::Json& j, const OverView& v) { toJson(j, v, kOverViewFields); }
void from_json(const utils::Json& j, OverView& v) { fromJson(j, v, kOverViewFields); }
void to_json(utils::Json& j, const RealTime& v) { toJson(j, v, kRealTimeFields); }
void from_json(const utils::Json& j, RealTime& v) { fromJson(j, v, kRealTimeFields); }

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

namespace orvane::common {
namespace {

// Reads an object of nested values: read(i) reads the value of keys[i] when
// it is not null; other keys must have a null, integer or string value. A key
// seen twice gives up.
template <size_t N, class Read>
bool readObject(utils::JsonReader& r, const std::string_view (&keys)[N], Read read) {
  if (!r.BeginObject()) return false;
  uint64_t seen = 0;
  std::string_view key;
  while (r.NextKey(&key)) {
    size_t i = 0;
    while (i < N && keys[i] != key) ++i;
    if (i == N) {
      if (!r.SkipScalar()) return false;
      continue;
    }
    if (seen & (uint64_t{1} << i)) return r.GiveUp();
    seen |= uint64_t{1} << i;
    if (r.Null()) continue;
    if (!read(static_cast<int>(i))) return false;
  }
  return !r.Failed();
}

}  // namespace

void WriteJson(utils::JsonWriter& w, const BaseRsp& v) {
  w.BeginObject();
  w.Key("errno");
  w.Int(v.Error);
  w.EndObject();
}

void WriteJson(utils::JsonWriter& w, const MorlaData& v) { writeJson(w, v, kMorlaDataFields); }
void WriteJson(utils::JsonWriter& w, const OverView& v) { writeJson(w, v, kOverViewFields); }
void WriteJson(utils::JsonWriter& w, const RealTime& v) { writeJson(w, v, kRealTimeFields); }
void WriteJson(utils::JsonWriter& w, const std::vector<MorlaData>& v) {
  writeList(w, v, kMorlaDataFields);
}
void WriteJson(utils::JsonWriter& w, const IndexRsp& v) {
  WriteJson(w, static_cast<const BaseRsp&>(v));
}

// The answers: "errno", then one key of the record (more keys: write them
// in value() after the first).
namespace {
template <class Value>
void answer(utils::JsonWriter& w, const BaseRsp& v, std::string_view key, Value value) {
  w.BeginObject();
  w.Key("errno");
  w.Int(v.Error);
  w.Key(key);
  value();
  w.EndObject();
}
}  // namespace

void WriteJson(utils::JsonWriter& w, const MorlaDataListRsp& v) {
  answer(w, v, "morla_data_list", [&] { writeList(w, v.MorlaDataList, kMorlaDataFields); });
}

std::string MorlaDataListAnswer(std::string_view list_text) {
  constexpr std::string_view kHead = R"({"errno":0,"morla_data_list":)";
  std::string out;
  out.reserve(kHead.size() + list_text.size() + 1);
  out.append(kHead);
  out.append(list_text);
  out.push_back('}');
  return out;
}

void WriteJson(utils::JsonWriter& w, const MorlaDataRsp& v) {
  answer(w, v, "morla_data", [&] { writeJson(w, v.MorlaData_, kMorlaDataFields); });
}

void WriteJson(utils::JsonWriter& w, const TotalRsp& v) {
  answer(w, v, "morla_data", [&] {
    writeJson(w, v.MorlaData_, kMorlaDataFields);
    w.Key("dt_start");
    w.String(v.DtStart);
    w.Key("dt_end");
    w.String(v.DtEnd);
  });
}

void WriteJson(utils::JsonWriter& w, const OverViewListRsp& v) {
  answer(w, v, "over_view_list", [&] { writeList(w, v.OverViewList, kOverViewFields); });
}

void WriteJson(utils::JsonWriter& w, const OverViewRsp& v) {
  answer(w, v, "over_view", [&] { writeJson(w, v.OverView_, kOverViewFields); });
}

void WriteJson(utils::JsonWriter& w, const RealTimeRsp& v) {
  answer(w, v, "real_time", [&] { writeJson(w, v.RealTime_, kRealTimeFields); });
}

void WriteJson(utils::JsonWriter& w, const AuthRsp& v) {
  answer(w, v, "ret", [&] { w.Int(v.Ret); });
}

void WriteJson(utils::JsonWriter& w, const OverViewS& v) {
  w.BeginObject();
  w.Key("over_view_list");
  writeList(w, v.OverViewList, kOverViewFields);
  w.EndObject();
}

bool ReadJson(utils::JsonReader& r, MorlaData* v) { return readJson(r, v, kMorlaDataFields); }
bool ReadJson(utils::JsonReader& r, OverView* v) { return readJson(r, v, kOverViewFields); }
bool ReadJson(utils::JsonReader& r, RealTime* v) { return readJson(r, v, kRealTimeFields); }
bool ReadJson(utils::JsonReader& r, std::vector<MorlaData>* v) {
  return readList(r, v, kMorlaDataFields);
}

bool ReadJson(utils::JsonReader& r, TotalRsp* v) {
  static constexpr std::string_view kKeys[] = {"errno", "morla_data", "dt_start", "dt_end"};
  return readObject(r, kKeys, [&](int i) {
    std::string_view text;
    switch (i) {
      case 0:
        return r.Int(&v->Error);
      case 1:
        return readJson(r, &v->MorlaData_, kMorlaDataFields);
      default:
        if (!r.String(&text)) return false;
        (i == 2 ? v->DtStart : v->DtEnd).assign(text);
        return true;
    }
  });
}

bool ReadJson(utils::JsonReader& r, OverViewS* v) {
  static constexpr std::string_view kKeys[] = {"over_view_list"};
  return readObject(r, kKeys, [&](int) { return readList(r, &v->OverViewList, kOverViewFields); });
}

}  // namespace orvane::common
