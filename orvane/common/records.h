// Answer records of the service, their JSON keys and the error numbers.
//
// Each record has one encoding, a pair of functions: WriteJson streams it
// (utils::JsonWriter) with its keys in the documented order, "errno" always
// first; ReadJson streams a cached value back (utils::JsonReader), keeping
// the default of a missing or null key. ReadJson gives up on anything outside
// the reader's shapes or on a repeated key; the caller then decodes the text
// through a Json tree with from_json, which decides alone whether an odd
// value is taken (a key of the wrong type fails it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/json_reader.h"

namespace orvane::common {

// Error numbers and their HTTP statuses.
inline constexpr int64_t kErrOK = 0;
inline constexpr int64_t kErrAuth = 101;      // 400; 401 on the public real-time route
inline constexpr int64_t kErrScope = 103;     // 403: not allowed for this token
inline constexpr int64_t kErrParam = 158;     // 400
inline constexpr int64_t kErrInternal = 182;  // 500 unless a status was set before
inline constexpr int64_t kErrQuery = 199;     // 500
// 410: the answer needs hourly rows that retention dropped; "message" says
// what to ask instead.
inline constexpr int64_t kErrDetailGone = 163;

struct BaseRsp {
  int64_t Error = 0;    // "errno"
  std::string Message;  // "message", written only when set
};

struct MorlaData {
  int64_t TrafficUp = 0, TrafficDown = 0, PeriodUp = 0, PeriodDown = 0;
  int64_t MaxBitrateUp = 0, MaxBitrateDown = 0, MinBitrateUp = 0, MinBitrateDown = 0;
  int64_t FileCntUpS1 = 0, FileCntUpS2 = 0, FileCntUpS3 = 0, FileCntUpS4 = 0, FileCntUpS5 = 0,
          FileCntUpS6 = 0, FileCntUpS7 = 0, FileCntUpS8 = 0, FileCntUpS9 = 0;
  int64_t FileCntUp = 0, FileCntDown = 0, PackageCntUp = 0, PackageCntDown = 0;
  int64_t TaskCntUp = 0, TaskCntDown = 0, Size = 0;
  std::string UserId, UserName, Dt, ProjectId, ProjectName;
};

struct OverView {
  int64_t CntN = 0, CntA = 0, Size = 0, TrafficUp = 0, TrafficDown = 0;
  std::string Dt, CompanyId;
};

struct RealTime {
  int64_t TrafficUp = 0, TrafficDown = 0, Size = 0;
};

struct IndexRsp : BaseRsp {};

// Daily series of a root user, project or user: "morla_data_list".
struct MorlaDataListRsp : BaseRsp {
  std::vector<MorlaData> MorlaDataList;
};
using GetRootDailyRsp = MorlaDataListRsp;
using GetProjectDailyRsp = MorlaDataListRsp;
using GetUserDailyRsp = MorlaDataListRsp;

// Range sum: "morla_data".
struct MorlaDataRsp : BaseRsp {
  MorlaData MorlaData_;  // "morla_data"
};
using GetRootSumRsp = MorlaDataRsp;
using GetProjectSumRsp = MorlaDataRsp;
using GetUserSumRsp = MorlaDataRsp;

// All-time total: "morla_data", "dt_start", "dt_end".
struct TotalRsp : BaseRsp {
  MorlaData MorlaData_;  // "morla_data"
  std::string DtStart, DtEnd;
};
using GetRootTotalRsp = TotalRsp;
using GetProjectTotalRsp = TotalRsp;
using GetUserTotalRsp = TotalRsp;

// Overview and company daily: "over_view_list".
struct OverViewListRsp : BaseRsp {
  std::vector<OverView> OverViewList;
};
using GetOverViewDailyRsp = OverViewListRsp;
using GetCompanyDailyRsp = OverViewListRsp;

// Overview and company sum: "over_view".
struct OverViewRsp : BaseRsp {
  OverView OverView_;  // "over_view"
};
using GetOverViewSumRsp = OverViewRsp;
using GetCompanySumRsp = OverViewRsp;

// Real time: "real_time".
struct RealTimeRsp : BaseRsp {
  RealTime RealTime_;  // "real_time"
};
using GetRootRealTimeRsp = RealTimeRsp;
using PrivateGetRootRealTimeRsp = RealTimeRsp;

// Answer of the authentication service: "errno", "ret".
struct AuthRsp : BaseRsp {
  int64_t Ret = 0;
};

// Cached value of the company daily query: "over_view_list" only.
struct OverViewS {
  std::vector<OverView> OverViewList;
};

// The encoding of each record: WriteJson puts it, ReadJson gets it back
// (only the records that are cached are read).
void WriteJson(utils::JsonWriter& w, const BaseRsp& v);
void WriteJson(utils::JsonWriter& w, const MorlaData& v);
void WriteJson(utils::JsonWriter& w, const OverView& v);
void WriteJson(utils::JsonWriter& w, const RealTime& v);
void WriteJson(utils::JsonWriter& w, const std::vector<MorlaData>& v);
void WriteJson(utils::JsonWriter& w, const IndexRsp& v);
void WriteJson(utils::JsonWriter& w, const MorlaDataListRsp& v);
void WriteJson(utils::JsonWriter& w, const MorlaDataRsp& v);
void WriteJson(utils::JsonWriter& w, const TotalRsp& v);
void WriteJson(utils::JsonWriter& w, const OverViewListRsp& v);
void WriteJson(utils::JsonWriter& w, const OverViewRsp& v);
void WriteJson(utils::JsonWriter& w, const RealTimeRsp& v);
void WriteJson(utils::JsonWriter& w, const AuthRsp& v);
void WriteJson(utils::JsonWriter& w, const OverViewS& v);

bool ReadJson(utils::JsonReader& r, MorlaData* v);
bool ReadJson(utils::JsonReader& r, OverView* v);
bool ReadJson(utils::JsonReader& r, RealTime* v);
bool ReadJson(utils::JsonReader& r, std::vector<MorlaData>* v);
bool ReadJson(utils::JsonReader& r, TotalRsp* v);
bool ReadJson(utils::JsonReader& r, OverViewS* v);

// The encoding of a MorlaDataListRsp without error whose list encodes as
// list_text (the EncodeValue of the rows), spliced without encoding again.
std::string MorlaDataListAnswer(std::string_view list_text);

// Tree decoding, kept for the texts ReadJson gives up on (cache::Decode
// falls back to it) and for the authentication service's answer, which
// arrives as a tree.
void from_json(const utils::Json& j, BaseRsp& v);
void from_json(const utils::Json& j, MorlaData& v);
void from_json(const utils::Json& j, OverView& v);
void from_json(const utils::Json& j, RealTime& v);
void from_json(const utils::Json& j, TotalRsp& v);
void from_json(const utils::Json& j, OverViewS& v);
void from_json(const utils::Json& j, AuthRsp& v);

}  // namespace orvane::common
