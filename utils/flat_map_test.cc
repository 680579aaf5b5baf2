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

// EmplaceEach in batches (a key repeated within a batch, the table growing
// in the middle of one) ends as TryEmplace key by key: each key added once,
// fn told so the first time, every later call given the same value.
template <class Hash>
void EmplaceEachAsOneByOne(size_t batch) {
  FlatMap<std::string, int, Hash> m;
  std::map<std::string, int> want;
  std::mt19937 rnd(11);
  std::vector<std::string> keys(batch);
  for (int round = 0; round < 40; ++round) {
    for (auto& k : keys) k = "k" + std::to_string(rnd() % 700);
    m.EmplaceEach(
        keys.size(), [&](size_t i) -> const std::string& { return keys[i]; },
        [&](size_t i, int& v, bool added) {
          ASSERT_EQ(added, !want.count(keys[i])) << keys[i];
          if (added) want[keys[i]] = 0;
          EXPECT_EQ(v, want[keys[i]]) << keys[i];
          v = ++want[keys[i]];
        });
  }
  ASSERT_EQ(m.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_EQ(*m.Find(k), v) << k;
}

TEST(FlatMap, EmplaceEachAsOneByOne) {
  for (size_t batch : {1, 7, 17, 600}) {
    EmplaceEachAsOneByOne<std::hash<std::string>>(batch);
    EmplaceEachAsOneByOne<Crowded>(batch);
  }
}

}  // namespace
}  // namespace utils
