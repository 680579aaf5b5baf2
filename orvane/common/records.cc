#include "orvane/common/records.h"

#include <cmath>
#include <variant>

namespace orvane::common {

namespace {

// Reads j[key] into *field when the key is present and not null; a value of
// the wrong type throws (nlohmann::json::type_error).
template <class T>
void Opt(const utils::Json& j, std::string_view key, T* field) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return;
  it->get_to(*field);
}

// Integers: a JSON integer, or a number with no fractional part (1.0); other
// numbers (1.5) and other types throw.
void Opt(const utils::Json& j, std::string_view key, int64_t* field) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) {
      throw utils::Json::type_error::create(302, "number is not an integer: " + std::string(key),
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

// The keys of the answers around the flat records, each named once.
constexpr std::string_view kErrno = "errno";
constexpr std::string_view kMorlaData = "morla_data";
constexpr std::string_view kMorlaDataList = "morla_data_list";
constexpr std::string_view kOverView = "over_view";
constexpr std::string_view kOverViewList = "over_view_list";
constexpr std::string_view kRealTime = "real_time";
constexpr std::string_view kDtStart = "dt_start";
constexpr std::string_view kDtEnd = "dt_end";
constexpr std::string_view kRet = "ret";

// The keys of a flat record, in the order they are written, and the members
// they stand for. One table drives the record's writing, its reading and its
// tree decoding.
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
void fromJson(const utils::Json& j, T& v, const Field<T> (&fields)[N]) {
  RequireObject(j);
  for (const auto& f : fields) {
    std::visit([&](auto member) { Opt(j, f.key, &(v.*member)); }, f.member);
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

// An answer: "errno", then the key of its record, whose value value() writes
// (more keys: value() writes them after the first).
template <class Value>
void answer(utils::JsonWriter& w, const BaseRsp& v, std::string_view key, Value value) {
  w.BeginObject();
  w.PlainKey(kErrno);
  w.Int(v.Error);
  w.PlainKey(key);
  value();
  w.EndObject();
}

}  // namespace

// The flat records and the cached list of them.
void WriteJson(utils::JsonWriter& w, const MorlaData& v) { writeJson(w, v, kMorlaDataFields); }
bool ReadJson(utils::JsonReader& r, MorlaData* v) { return readJson(r, v, kMorlaDataFields); }
void WriteJson(utils::JsonWriter& w, const OverView& v) { writeJson(w, v, kOverViewFields); }
bool ReadJson(utils::JsonReader& r, OverView* v) { return readJson(r, v, kOverViewFields); }
void WriteJson(utils::JsonWriter& w, const RealTime& v) { writeJson(w, v, kRealTimeFields); }
bool ReadJson(utils::JsonReader& r, RealTime* v) { return readJson(r, v, kRealTimeFields); }
void WriteJson(utils::JsonWriter& w, const std::vector<MorlaData>& v) {
  writeList(w, v, kMorlaDataFields);
}
bool ReadJson(utils::JsonReader& r, std::vector<MorlaData>* v) {
  return readList(r, v, kMorlaDataFields);
}

// The cached total, also its route's answer.
void WriteJson(utils::JsonWriter& w, const TotalRsp& v) {
  answer(w, v, kMorlaData, [&] {
    writeJson(w, v.MorlaData_, kMorlaDataFields);
    w.PlainKey(kDtStart);
    w.String(v.DtStart);
    w.PlainKey(kDtEnd);
    w.String(v.DtEnd);
  });
}

bool ReadJson(utils::JsonReader& r, TotalRsp* v) {
  static constexpr std::string_view kKeys[] = {kErrno, kMorlaData, kDtStart, kDtEnd};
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

// The cached company daily.
void WriteJson(utils::JsonWriter& w, const OverViewS& v) {
  w.BeginObject();
  w.PlainKey(kOverViewList);
  writeList(w, v.OverViewList, kOverViewFields);
  w.EndObject();
}

bool ReadJson(utils::JsonReader& r, OverViewS* v) {
  static constexpr std::string_view kKeys[] = {kOverViewList};
  return readObject(r, kKeys, [&](int) { return readList(r, &v->OverViewList, kOverViewFields); });
}

// The answers, only ever written.
void WriteJson(utils::JsonWriter& w, const BaseRsp& v) {
  w.BeginObject();
  w.PlainKey(kErrno);
  w.Int(v.Error);
  if (!v.Message.empty()) {
    w.PlainKey("message");
    w.String(v.Message);
  }
  w.EndObject();
}

void WriteJson(utils::JsonWriter& w, const IndexRsp& v) {
  WriteJson(w, static_cast<const BaseRsp&>(v));
}

void WriteJson(utils::JsonWriter& w, const MorlaDataListRsp& v) {
  answer(w, v, kMorlaDataList, [&] { writeList(w, v.MorlaDataList, kMorlaDataFields); });
}

std::string MorlaDataListAnswer(std::string_view list_text) {
  // The head of WriteJson's text for errno 0: {"errno":0,"morla_data_list":
  std::string out;
  out.reserve(kErrno.size() + kMorlaDataList.size() + 12 + list_text.size());
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.PlainKey(kErrno);
  w.Int(kErrOK);
  w.PlainKey(kMorlaDataList);
  out.append(list_text);
  out.push_back('}');
  return out;
}

void WriteJson(utils::JsonWriter& w, const MorlaDataRsp& v) {
  answer(w, v, kMorlaData, [&] { writeJson(w, v.MorlaData_, kMorlaDataFields); });
}

void WriteJson(utils::JsonWriter& w, const OverViewListRsp& v) {
  answer(w, v, kOverViewList, [&] { writeList(w, v.OverViewList, kOverViewFields); });
}

void WriteJson(utils::JsonWriter& w, const OverViewRsp& v) {
  answer(w, v, kOverView, [&] { writeJson(w, v.OverView_, kOverViewFields); });
}

void WriteJson(utils::JsonWriter& w, const RealTimeRsp& v) {
  answer(w, v, kRealTime, [&] { writeJson(w, v.RealTime_, kRealTimeFields); });
}

void WriteJson(utils::JsonWriter& w, const AuthRsp& v) {
  answer(w, v, kRet, [&] { w.Int(v.Ret); });
}

// Tree decoding: the fallback of the readers above, and the auth answer.
void from_json(const utils::Json& j, BaseRsp& v) {
  RequireObject(j);
  Opt(j, kErrno, &v.Error);
}

void from_json(const utils::Json& j, MorlaData& v) { fromJson(j, v, kMorlaDataFields); }
void from_json(const utils::Json& j, OverView& v) { fromJson(j, v, kOverViewFields); }
void from_json(const utils::Json& j, RealTime& v) { fromJson(j, v, kRealTimeFields); }

void from_json(const utils::Json& j, TotalRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, kMorlaData, &v.MorlaData_);
  Opt(j, kDtStart, &v.DtStart);
  Opt(j, kDtEnd, &v.DtEnd);
}

void from_json(const utils::Json& j, OverViewS& v) {
  RequireObject(j);
  Opt(j, kOverViewList, &v.OverViewList);
}

void from_json(const utils::Json& j, AuthRsp& v) {
  from_json(j, static_cast<BaseRsp&>(v));
  Opt(j, kRet, &v.Ret);
}

}  // namespace orvane::common
