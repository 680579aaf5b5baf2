#include "statistics/biz_hour_root/new_users.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace statistics::biz_hour_root {
namespace {

using User = std::tuple<std::string, std::string, std::string>;

std::vector<User> all(const NewUsers& u) {
  std::vector<User> out;
  u.ForEach([&](std::string_view id, std::string_view name, std::string_view code) {
    out.emplace_back(id, name, code);
    return true;
  });
  return out;
}

// Users come back byte for byte in the order added, across chunks, across
// workers' lists handed over, with empty fields, any bytes and a field
// larger than a chunk.
TEST(NewUsers, KeepsEveryUserExactlyInOrder) {
  std::vector<User> want;
  NewUsers a, b;
  for (int i = 0; i < 60000; ++i) {
    User u{"u" + std::to_string(i), i % 7 ? "name\t" + std::to_string(i) : "", "pc"};
    if (i == 100) std::get<1>(u) = std::string(3 << 20, 'x');
    if (i == 101) std::get<1>(u) = std::string("a\0b\n\\\xe4\xb8\xad", 8);
    a.Add(std::get<0>(u), std::get<1>(u), std::get<2>(u));
    want.push_back(u);
  }
  b.Add("", "", "");
  want.emplace_back("", "", "");
  a.Append(std::move(b));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(all(b).empty());
  EXPECT_EQ(a.size(), want.size());
  EXPECT_EQ(all(a), want);

  int seen = 0;
  EXPECT_FALSE(a.ForEach([&](auto, auto, auto) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
  a.Clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_TRUE(all(a).empty());
}

}  // namespace
}  // namespace statistics::biz_hour_root
