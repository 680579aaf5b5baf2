// The silent checks of values read ahead must agree with the queries' own
// read (cache::DoGet) on every value: one that the check passes is answered
// on a socket thread without a chance to fall back to MySQL.
#include "orvane/models/cached_value.h"

#include <gtest/gtest.h>

#include "orvane/common/records.h"
#include "utils/cache/redis.h"

namespace orvane::models {
namespace {

template <class T>
bool readDecodes(const std::string& text) {
  const cache::Prefetched ahead{"k", true, text};
  cache::AheadScope scope(&ahead);  // the value stands in for GET
  T dest{};
  utils::Error err;
  return cache::DoGet("k", &dest, &err);
}

TEST(CachedValueTest, ChecksAgreeWithTheQueriesRead) {
  struct Kind {
    const char* name;
    bool (*check)(const std::string&);
    bool (*read)(const std::string&);
  } kinds[] = {
      {"daily", DailyValueDecodes, readDecodes<std::vector<common::MorlaData>>},
      {"sum", SumValueDecodes, readDecodes<common::MorlaData>},
      {"total", TotalValueDecodes, readDecodes<common::TotalRsp>},
      {"company daily", CompanyDailyValueDecodes, readDecodes<common::OverViewS>},
      {"company sum", CompanySumValueDecodes, readDecodes<common::OverView>},
  };
  common::MorlaData row;
  row.Dt = "2021-09-01";
  row.UserId = "<a&b>";  // escaped: decoded through the tree
  const std::string texts[] = {
      utils::EncodeValue(std::vector<common::MorlaData>{row}),
      utils::EncodeValue(row),
      R"({"errno":0,"morla_data":{},"dt_start":"","dt_end":""})",
      R"({"over_view_list":[{"dt":"2021-09-01","company_id":"7","cnt_n":1}]})",
      R"({"company_id":"7","traffic_up":12})",
      "[]",
      "{}",
      R"({"traffic_up":1.5})",
      R"({"traffic_up":"x"})",
      "not json",
      "",
      "null",
  };
  int passed = 0;
  for (const auto& kind : kinds) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(kind.name) + ": " + text);
      const bool check = kind.check(text);
      EXPECT_EQ(check, kind.read(text));
      passed += check;
    }
  }
  EXPECT_GT(passed, 5);  // the table holds values of every kind that decode
}

}  // namespace
}  // namespace orvane::models
