#include "orvane/controllers/biz/args_memo.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::biz {
namespace {

RouteArgs argsFor(const std::string& id) {
  RouteArgs a;
  a.range.Id = id;
  a.range.DtStart = "2021-03-01";
  a.range.DtEnd = "2021-03-31";
  a.range.TimeZone = 8;
  return a;
}

// A kept entry is found only under the same route, root user and query;
// a different one of any of the three is a miss, never another's arguments.
TEST(ArgsMemo, FoundOnlyUnderItsOwnRouteCallerAndQuery) {
  const int routes[2] = {};
  const std::string q = "dt_start=2021-03-01&dt_end=2021-03-31&time_zone=8";
  KeepArgs(&routes[0], "u1", q, argsFor("u1"), "key-u1");
  const KeptArgs* k = FindArgs(&routes[0], "u1", q);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->args.range.Id, "u1");
  EXPECT_EQ(k->args.range.TimeZone, 8);
  EXPECT_EQ(k->key, "key-u1");
  EXPECT_EQ(FindArgs(&routes[1], "u1", q), nullptr);
  EXPECT_EQ(FindArgs(&routes[0], "u2", q), nullptr);
  EXPECT_EQ(FindArgs(&routes[0], "u1", q + "&x=1"), nullptr);
  EXPECT_EQ(FindArgs(&routes[0], "", q), nullptr);

  // Many more entries than slots: each lookup gives its own entry or none.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "u" + std::to_string(i);
    KeepArgs(&routes[i % 2], id, q, argsFor(id), "key-" + id);
  }
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "u" + std::to_string(i);
    if (const KeptArgs* e = FindArgs(&routes[i % 2], id, q)) {
      ++found;
      EXPECT_EQ(e->args.range.Id, id);
      EXPECT_EQ(e->key, "key-" + id);
    }
  }
  EXPECT_GT(found, 0);
  EXPECT_LE(found, 256);

  // Each thread keeps its own.
  const int route = 0;
  KeepArgs(&route, "u1", q, argsFor("u1"), "key-u1");
  std::thread([&] { EXPECT_EQ(FindArgs(&route, "u1", q), nullptr); }).join();
  EXPECT_NE(FindArgs(&route, "u1", q), nullptr);
}

}  // namespace
}  // namespace orvane::biz
