// Answer records, cache keys, the zone text and the private caller check.
#include "orvane/common/records.h"

#include <gtest/gtest.h>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "utils/testing/testing.h"

namespace orvane::common {
namespace {

const char* kZeroMorlaData =
    R"({"traffic_up":0,"traffic_down":0,"period_up":0,"period_down":0,"max_bitrate_up":0,)"
    R"("max_bitrate_down":0,"min_bitrate_up":0,"min_bitrate_down":0,"file_cnt_up_s1":0,)"
    R"("file_cnt_up_s2":0,"file_cnt_up_s3":0,"file_cnt_up_s4":0,"file_cnt_up_s5":0,)"
    R"("file_cnt_up_s6":0,"file_cnt_up_s7":0,"file_cnt_up_s8":0,"file_cnt_up_s9":0,)"
    R"("file_cnt_up":0,"file_cnt_down":0,"package_cnt_up":0,"package_cnt_down":0,)"
    R"("task_cnt_up":0,"task_cnt_down":0,"size":0,"user_id":"","user_name":"","dt":"",)"
    R"("project_id":"","project_name":""})";

template <class T>
std::string Enc(const T& v) {
  return utils::JsonEncode(utils::Json(v));
}

TEST(RecordsTest, KeysInOrderAndEmptyListsAsArrays) {
  std::string zero = kZeroMorlaData;
  EXPECT_EQ(Enc(IndexRsp{}), R"({"errno":0})");
  EXPECT_EQ(Enc(MorlaDataRsp{}), R"({"errno":0,"morla_data":)" + zero + "}");
  EXPECT_EQ(Enc(TotalRsp{}),
            R"({"errno":0,"morla_data":)" + zero + R"(,"dt_start":"","dt_end":""})");
  EXPECT_EQ(Enc(MorlaDataListRsp{}), R"({"errno":0,"morla_data_list":[]})");
  EXPECT_EQ(Enc(OverViewListRsp{}), R"({"errno":0,"over_view_list":[]})");
  EXPECT_EQ(Enc(OverViewS{}), R"({"over_view_list":[]})");
  EXPECT_EQ(Enc(RealTimeRsp{}),
            R"({"errno":0,"real_time":{"traffic_up":0,"traffic_down":0,"size":0}})");
  OverViewRsp o;
  o.OverView_ = {1, 2, 3, 4, 5, "2021-09-01", "7"};
  EXPECT_EQ(Enc(o), R"({"errno":0,"over_view":{"cnt_n":1,"cnt_a":2,"size":3,"traffic_up":4,)"
                    R"("traffic_down":5,"dt":"2021-09-01","company_id":"7"}})");
  AuthRsp a;
  a.Ret = 1;
  EXPECT_EQ(Enc(a), R"({"errno":0,"ret":1})");
}

TEST(RecordsTest, DecodingKeepsDefaultsAndRefusesWrongTypes) {
  MorlaDataListRsp list;
  MorlaData d;
  d.TrafficUp = 5;
  d.Dt = "2021-09-01";
  d.FileCntUpS9 = 9;
  list.MorlaDataList = {d, MorlaData{}};
  auto back = utils::Json::parse(Enc(list)).get<MorlaDataListRsp>();
  ASSERT_EQ(back.MorlaDataList.size(), 2u);
  EXPECT_EQ(Enc(back), Enc(list));

  auto partial = utils::Json::parse(R"({"ret":1})").get<AuthRsp>();
  EXPECT_EQ(partial.Ret, 1);
  EXPECT_EQ(partial.Error, 0);
  for (const char* bad : {R"({"ret":"1"})", R"({"ret":true})", R"([1])", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(utils::Json::parse(bad).get<AuthRsp>());
  }
  EXPECT_ANY_THROW(utils::Json::parse(R"({"morla_data":{"dt":5}})").get<MorlaDataRsp>());
}

TEST(CacheKeyTest, ZoneTextAndKeys) {
  struct {
    int64_t tz;
    const char* text;
  } zones[] = {{0, "+00:00"},   {-8, "+08:00"}, {5, "-05:00"}, {12, "-12:00"},
               {-12, "+12:00"}, {13, ""},       {-13, ""}};
  testing_util::LogCapture log;
  for (const auto& z : zones) EXPECT_EQ(GetZoneStr(z.tz), z.text) << z.tz;
  EXPECT_EQ(log.Texts(utils::LogLevel::kError),
            (std::vector<std::string>{"GetZoneStr()：参数错误。timezone:13",
                                      "GetZoneStr()：参数错误。timezone:-13"}));

  log.Clear();
  EXPECT_EQ(GetKeyRootDaily("2021-09-01", "2021-09-08", "1001", -8),
            "qx_rd__2021-09-01_2021-09-08_1001_-8");
  EXPECT_EQ(GetKeyRootSum("a", "b", "1", 0), "qx_rs__a_b_1_0");
  EXPECT_EQ(GetKeyProjectDaily("a", "b", "p", 3), "qx_pd__a_b_p_3");
  EXPECT_EQ(GetKeyProjectSum("a", "b", "p", 3), "qx_ps__a_b_p_3");
  EXPECT_EQ(GetKeyUserDaily("a", "b", "", 0), "qx_ud__a_b__0");
  EXPECT_EQ(GetKeyUserSum("a", "b", "u", 12), "qx_us__a_b_u_12");
  LogCacheKey("qx_rt__1001");
  auto traces = log.Texts(utils::LogLevel::kTrace);
  ASSERT_EQ(traces.size(), 7u);
  EXPECT_EQ(traces.front(), "[cache key]：qx_rd__2021-09-01_2021-09-08_1001_-8");
  EXPECT_EQ(traces.back(), "[cache key]：qx_rt__1001");
}

TEST(PrivateCallerTest, DefaultRangesAndReplacement) {
  auto saved = PrivateAllow;
  struct {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateCaller(c.ip), c.allowed) << c.ip;

  std::vector<std::string> ranges;
  ASSERT_FALSE(ParseAllowList(" 10.0.0.0/8 , 203.0.113.7", &ranges));
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.0.0.0/8", "203.0.113.7"}));
  PrivateAllow = ranges;
  EXPECT_FALSE(IsPrivateCaller("127.0.0.1"));
  EXPECT_TRUE(IsPrivateCaller("203.0.113.7"));
  EXPECT_FALSE(IsPrivateCaller("203.0.113.8"));
  PrivateAllow = saved;

  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "::/129", "10.0.0.0/", "x"}) {
    EXPECT_TRUE(ParseAllowList(bad, &ranges)) << bad;
  }
}

}  // namespace
}  // namespace orvane::common
