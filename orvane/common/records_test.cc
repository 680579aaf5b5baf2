// Answer records, cache keys, the zone text and the private caller check.
#include "orvane/common/records.h"

#include <gtest/gtest.h>

#include "orvane/common/common.h"
#include "orvane/common/define_cache_key.h"
#include "utils/testing/testing.h"

namespace orvane::common {
namespace {

// Pins the text the records encode to, the agreement between the two ways of reading it back, the
// cache keys with their zone text, and the address check. Enc turns a record into its text, which
// the encoding tests compare with literals; ExpectFastReadAgrees runs a text through ReadJson and,
// where that succeeds, through the Json tree, then compares both results. The literals fix key
// order as well as values, so a change to a field table has to be matched here. The address test
// changes the global PrivateAllow and puts it back.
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
  return utils::EncodeValue(v);
}

TEST(RecordsTest, KeysInOrderAndEmptyListsAsArrays) {
  // A std::string, since a raw literal and a const char* can't be joined with +.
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
  // The values follow the member order of OverView; as they all differ, a swapped pair of fields
  // would show in the text.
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
  auto back = utils::Json::parse(Enc(list.MorlaDataList)).get<std::vector<MorlaData>>();
  ASSERT_EQ(back.size(), 2u);
  // The records declare no operator==, so equality is checked on their encodings.
  EXPECT_EQ(Enc(back), Enc(list.MorlaDataList));

  auto partial = utils::Json::parse(R"({"ret":1})").get<AuthRsp>();
  EXPECT_EQ(partial.Ret, 1);
  EXPECT_EQ(partial.Error, 0);
  // 1.0 equals its truncation, so the integer Opt takes it as 1; 1.5 in the list below doesn't and
  // throws.
  EXPECT_EQ(utils::Json::parse(R"({"ret":1.0})").get<AuthRsp>().Ret, 1);
  // The first three fail on the value of ret; the array and the bare string fail earlier, in
  // RequireObject.
  for (const char* bad :
       {R"({"ret":"1"})", R"({"ret":true})", R"({"ret":1.5})", R"([1])", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(utils::Json::parse(bad).get<AuthRsp>());
  }
  // A wrong type inside a nested record or a list element fails the whole decode, not just that
  // field.
  EXPECT_ANY_THROW(utils::Json::parse(R"({"morla_data":{"dt":5}})").get<TotalRsp>());
  EXPECT_ANY_THROW(utils::Json::parse(R"({"over_view_list":[{"cnt_n":"1"}]})").get<OverViewS>());
}

// Escaped strings, extreme integers and the nesting of every answer, byte
// for byte.
TEST(RecordsTest, AnswersAndCachedValuesByteForByte) {
  MorlaData d;
  d.TrafficUp = INT64_MAX;
  d.TrafficDown = INT64_MIN;
  d.FileCntUpS9 = -1;
  d.UserId = "a\"b\\c\n\t\x01<>&";
  d.UserName = "用户\xE2\x80\xA8\xE2\x80\xA9\xff";  // U+2028, U+2029, an invalid byte
  d.Dt = "2021-09-01";
  // The length 8 is needed: without it the string would end at the NUL, after "nul".
  d.ProjectName = std::string("nul\0byte", 8);
  const std::string dtext =
      R"({"traffic_up":9223372036854775807,"traffic_down":-9223372036854775808,"period_up":0,)"
      R"("period_down":0,"max_bitrate_up":0,"max_bitrate_down":0,"min_bitrate_up":0,)"
      R"("min_bitrate_down":0,"file_cnt_up_s1":0,"file_cnt_up_s2":0,"file_cnt_up_s3":0,)"
      R"("file_cnt_up_s4":0,"file_cnt_up_s5":0,"file_cnt_up_s6":0,"file_cnt_up_s7":0,)"
      R"("file_cnt_up_s8":0,"file_cnt_up_s9":-1,"file_cnt_up":0,"file_cnt_down":0,)"
      R"("package_cnt_up":0,"package_cnt_down":0,"task_cnt_up":0,"task_cnt_down":0,"size":0,)"
      R"("user_id":"a\"b\\c\n\t\u0001\u003c\u003e\u0026",)"
      "\"user_name\":\"用户\\u2028\\u2029\xEF\xBF\xBD\","
      R"("dt":"2021-09-01","project_id":"","project_name":"nul\u0000byte"})";
  const std::string zero = kZeroMorlaData;
  OverView o{1, 2, 3, 4, 5, "2021-09-01", "公司"};
  const std::string otext = R"({"cnt_n":1,"cnt_a":2,"size":3,"traffic_up":4,"traffic_down":5,)"
                            R"("dt":"2021-09-01","company_id":"公司"})";
  TotalRsp total;
  total.MorlaData_ = d;
  total.DtStart = "2021-01-01";
  MorlaDataListRsp list;
  list.MorlaDataList = {d, MorlaData{}};
  OverViewListRsp overviews;
  overviews.OverViewList = {o, o};
  OverViewRsp overview;
  overview.OverView_ = o;
  MorlaDataRsp sum;
  sum.MorlaData_ = d;
  // A non-zero errno doesn't drop the record: answer() writes both.
  sum.Error = 7;
  RealTimeRsp rt;
  rt.RealTime_ = {1, -2, 3};
  OverViewS cached;
  cached.OverViewList = {o};

  EXPECT_EQ(Enc(d), dtext);
  EXPECT_EQ(Enc(o), otext);
  EXPECT_EQ(Enc(list.MorlaDataList), "[" + dtext + "," + zero + "]");
  EXPECT_EQ(Enc(std::vector<MorlaData>{}), "[]");
  EXPECT_EQ(Enc(total),
            R"({"errno":0,"morla_data":)" + dtext + R"(,"dt_start":"2021-01-01","dt_end":""})");
  EXPECT_EQ(Enc(list), R"({"errno":0,"morla_data_list":[)" + dtext + "," + zero + "]}");
  // The spliced answer must equal the full encoding, so a change to the keys or layout of the list
  // answer has to reach MorlaDataListAnswer too.
  EXPECT_EQ(MorlaDataListAnswer(Enc(list.MorlaDataList)), Enc(list));
  EXPECT_EQ(MorlaDataListAnswer("[]"), Enc(MorlaDataListRsp{}));
  EXPECT_EQ(Enc(overviews), R"({"errno":0,"over_view_list":[)" + otext + "," + otext + "]}");
  EXPECT_EQ(Enc(overview), R"({"errno":0,"over_view":)" + otext + "}");
  EXPECT_EQ(Enc(sum), R"({"errno":7,"morla_data":)" + dtext + "}");
  EXPECT_EQ(Enc(BaseRsp{7, {}}), R"({"errno":7})");
  EXPECT_EQ(Enc(BaseRsp{163, "ask \"this\""}), R"({"errno":163,"message":"ask \"this\""})");
  EXPECT_EQ(Enc(rt), R"({"errno":0,"real_time":{"traffic_up":1,"traffic_down":-2,"size":3}})");
  EXPECT_EQ(Enc(cached), R"({"over_view_list":[)" + otext + "]}");

  // A value the encoding escapes is read back through the tree decoding,
  // to the same bytes.
  EXPECT_EQ(Enc(utils::Json::parse(Enc(total)).get<TotalRsp>()), Enc(total));
  EXPECT_EQ(Enc(utils::Json::parse(Enc(list.MorlaDataList)).get<std::vector<MorlaData>>()),
            Enc(list.MorlaDataList));
}

// The fast reading of a cached value: where it takes the text, it gives
// what the tree decoding gives; where it gives up, the tree decides.
template <class T>
void ExpectFastReadAgrees(const std::string& text, bool fast_expected) {
  SCOPED_TRACE(text);
  T fast{};
  utils::JsonReader reader(text);
  // End() is part of success: in {"size":1}x the object itself reads well, and only the trailing x
  // makes the text fail.
  bool fast_ok = ReadJson(reader, &fast) && reader.End();
  EXPECT_EQ(fast_ok, fast_expected);
  EXPECT_EQ(reader.Failed(), !fast_ok);
  // After a refusal fast may be half filled, and the tree may either throw or accept the text, so
  // there is nothing to compare.
  if (!fast_ok) return;
  T tree = utils::Json::parse(text).get<T>();
  EXPECT_EQ(utils::EncodeValue(fast), utils::EncodeValue(tree));
}

TEST(RecordsTest, FastReadingAgreesWithTheTreeOrGivesUp) {
  MorlaData d;
  d.TrafficUp = INT64_MAX;
  d.TrafficDown = INT64_MIN;
  // Non-ASCII letters and a space aren't escaped, so this record stays on the fast path; a quote
  // in the name would send it to the tree.
  d.UserName = "用户 名";
  d.Dt = "2021-09-01";
  TotalRsp total;
  total.MorlaData_ = d;
  total.DtEnd = "2021-09-30";
  OverViewS cached;
  cached.OverViewList = {OverView{1, 2, 3, 4, 5, "2021-09-01", "7"}, OverView{}};

  // What the system itself stores is read the fast way, unless a text holds
  // a byte that the encoding escapes.
  ExpectFastReadAgrees<MorlaData>(utils::EncodeValue(d), true);
  ExpectFastReadAgrees<std::vector<MorlaData>>(utils::EncodeValue(std::vector<MorlaData>{d, d}),
                                               true);
  ExpectFastReadAgrees<std::vector<MorlaData>>("[]", true);
  ExpectFastReadAgrees<TotalRsp>(utils::EncodeValue(total), true);
  ExpectFastReadAgrees<OverViewS>(utils::EncodeValue(cached), true);
  ExpectFastReadAgrees<OverView>(utils::EncodeValue(cached.OverViewList[0]), true);
  ExpectFastReadAgrees<RealTime>(utils::EncodeValue(RealTime{1, 2, 3}), true);

  struct {
    const char* text;
    bool fast;
  } sums[] = {
      {R"({})", true},
      {R"( {"size" : 5 , "dt":"x"} )", true},            // whitespace
      {R"({"dt":"x","size":5,"traffic_up":-0})", true},  // another key order, -0
      {R"({"size":null,"user_id":null})", true},         // null keeps the default
      {R"({"other":"x","more":1,"none":null,"size":2})", true},
      {"{\"user_name\":\"\xE4\xB8\xAD\"}", true},  // valid UTF-8
      {R"({"size":9223372036854775807})", true},
      {R"({"size":9223372036854775808})", false},  // beyond int64: the tree wraps it
      {R"({"size":1.0})", false},                  // fractions and exponents
      {R"({"size":1e3})", false},
      {R"({"size":true})", false},
      {R"({"size":"5"})", false},
      {R"({"dt":5})", false},
      {R"({"dt":"a\"b"})", false},  // escapes
      {R"({"dt":"\u003c"})", false},
      {R"({"size":1,"size":2})", false},  // a repeated key
      {R"({"other":[1]})", false},        // a nested value under another key
      {R"({"size":01})", false},          // malformed numbers
      {R"({"size":-})", false},
      {R"({"size":1}x)", false},  // trailing bytes
      {R"({"size":1,})", false},
      {R"({"size" 1})", false},
      {R"({"size":1)", false},
      {"{\"dt\":\"\xff\"}", false},   // invalid UTF-8
      {"{\"dt\":\"a\x01\"}", false},  // a control byte
      {R"([])", false},
      {R"(null)", false},
      {"", false},
  };
  // The row with dt before size makes the key search in readJson wrap: dt is entry 26 of the 29
  // fields, so the next search starts at 27, passes 28 and goes on from 0 until it finds size at
  // 23.
  for (const auto& c : sums) {
    ExpectFastReadAgrees<MorlaData>(c.text, c.fast);
  }
  ExpectFastReadAgrees<std::vector<MorlaData>>(R"([{"size":1},{}])", true);
  ExpectFastReadAgrees<std::vector<MorlaData>>(R"([{"size":1} {}])", false);
  ExpectFastReadAgrees<std::vector<MorlaData>>(R"([null])", false);
  ExpectFastReadAgrees<std::vector<MorlaData>>(R"({})", false);
  // readObject searches its keys from the first one each time, so errno may come last; the null
  // skips the nested read and leaves the record at its defaults.
  ExpectFastReadAgrees<TotalRsp>(R"({"morla_data":null,"dt_start":"a","errno":0})", true);
  ExpectFastReadAgrees<TotalRsp>(R"({"morla_data":{},"morla_data":{}})", false);
  ExpectFastReadAgrees<TotalRsp>(R"({"morla_data":{"size":1},"dt_end":7})", false);
  ExpectFastReadAgrees<OverViewS>(R"({"over_view_list":null})", true);
  // x is no key of OverViewS: its scalar value is skipped, where a nested one would make the
  // reader give up.
  ExpectFastReadAgrees<OverViewS>(R"({"over_view_list":[{"cnt_n":1}],"x":2})", true);
  ExpectFastReadAgrees<OverViewS>(R"({"over_view_list":{}})", false);
}

TEST(CacheKeyTest, ZoneTextAndKeys) {
  struct {
    int64_t tz;
    const char* text;
  } zones[] = {{0, "+00:00"},   {-8, "+08:00"}, {5, "-05:00"}, {12, "-12:00"},
               {-12, "+12:00"}, {13, ""},       {-13, ""}};
  testing_util::LogCapture log;
  for (const auto& z : zones) EXPECT_EQ(GetZoneStr(z.tz), z.text) << z.tz;
  // Exactly two lines: the five zones in range, with 12 and -12 at the edges, must log no error.
  EXPECT_EQ(log.Texts(utils::LogLevel::kError),
            (std::vector<std::string>{"GetZoneStr()：参数错误。timezone:13",
                                      "GetZoneStr()：参数错误。timezone:-13"}));

  log.Clear();
  EXPECT_EQ(GetKeyRootDaily("2021-09-01", "2021-09-08", "1001", -8),
            "qx_rd__2021-09-01_2021-09-08_1001_-8");
  EXPECT_EQ(GetKeyRootSum("a", "b", "1", 0), "qx_rs__a_b_1_0");
  EXPECT_EQ(GetKeyProjectDaily("a", "b", "p", 3), "qx_pd__a_b_p_3");
  EXPECT_EQ(GetKeyProjectSum("a", "b", "p", 3), "qx_ps__a_b_p_3");
  // An empty id keeps its place between two underscores, so the other parts don't shift.
  EXPECT_EQ(GetKeyUserDaily("a", "b", "", 0), "qx_ud__a_b__0");
  EXPECT_EQ(GetKeyUserSum("a", "b", "u", 12), "qx_us__a_b_u_12");
  LogCacheKey("qx_rt__1001");
  auto traces = log.Texts(utils::LogLevel::kTrace);
  // Six key builders and LogCacheKey log once each. This is an ASSERT because front() and back()
  // below need a non-empty vector.
  ASSERT_EQ(traces.size(), 7u);
  EXPECT_EQ(traces.front(), "[cache key]：qx_rd__2021-09-01_2021-09-08_1001_-8");
  EXPECT_EQ(traces.back(), "[cache key]：qx_rt__1001");
}

TEST(PrivateCallerTest, DefaultRangesAndReplacement) {
  // PrivateAllow is shared by the whole process, so the starting list is kept here and restored
  // after the replacement checks.
  auto saved = PrivateAllow;
  struct {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      // loopback only: the private networks are not trusted unless listed
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"128.0.0.1", false},
      {"8.8.8.8", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateCaller(c.ip), c.allowed) << c.ip;

  std::vector<std::string> ranges;
  ASSERT_TRUE(ParseAllowList(" 10.0.0.0/8 , 203.0.113.7", &ranges).ok());
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.0.0.0/8", "203.0.113.7"}));
  PrivateAllow = ranges;
  // The new list replaces the old one rather than adding to it, so loopback is refused once it
  // isn't listed.
  EXPECT_FALSE(IsPrivateCaller("127.0.0.1"));
  EXPECT_TRUE(IsPrivateCaller("203.0.113.7"));
  // Without a slash the range is a single address: the prefix is 32 + 96 = 128, so the last byte
  // counts in full and 8 differs from 7.
  EXPECT_FALSE(IsPrivateCaller("203.0.113.8"));
  PrivateAllow = saved;

  // In turn: a prefix over 32, an address of three parts, a prefix over 128, no digits after the
  // slash, and no address at all.
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "::/129", "10.0.0.0/", "x"}) {
    EXPECT_FALSE(ParseAllowList(bad, &ranges).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvane::common
