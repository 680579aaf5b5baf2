#include "utils/flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace utils {
namespace {

// A hash that sends every key to a handful of slots: lookups must walk past
// other keys, and across the table's end.
struct Crowded {
  size_t operator()(const std::string& k) const { return ~size_t{0} - k.size() % 3; }
};

// Against std::map on random keys, through many doublings: every key found
// with its value, absent keys not found, insertion order kept, references
// to values stable.
template <class Hash>
void CompareWithStdMap(int keys, int alphabet) {
  FlatMap<std::string, int, Hash> m;
  std::map<std::string, int> want;
  std::vector<std::string> order;
  std::mt19937 rnd(7);
  const int* first = nullptr;
  for (int i = 0; i < keys; ++i) {
    const std::string k = "k" + std::to_string(rnd() % alphabet);
    auto [v, added] = m.TryEmplace(k, i);
    EXPECT_EQ(added, !want.count(k)) << k;
    if (added) {
      want[k] = i;
      order.push_back(k);
    }
    EXPECT_EQ(*v, want[k]) << k;
    if (!first) first = v;
  }
  EXPECT_EQ(first, m.Find(order[0])) << "values never move";
  ASSERT_EQ(m.size(), want.size());
  for (const auto& [k, v] : want) {
    ASSERT_NE(m.Find(k), nullptr) << k;
    EXPECT_EQ(*m.Find(k), v);
  }
  EXPECT_EQ(m.Find("absent"), nullptr);
  size_t at = 0;
  for (const auto& [k, v] : m) EXPECT_EQ(k, order[at++]);
}

TEST(FlatMap, AgreesWithStdMap) {
  CompareWithStdMap<std::hash<std::string>>(20000, 5000);
  CompareWithStdMap<Crowded>(300, 200);
}

TEST(FlatMap, IndexAddsDefaultValues) {
  FlatMap<std::string, std::string> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.Find(""), nullptr);
  m["a"] += "x";
  m["a"] += "y";
  m[""] = "empty key";
  EXPECT_EQ(m["a"], "xy");
  EXPECT_EQ(*m.Find(""), "empty key");
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace utils
