// LocalCopy on its own: sessions, the tickets that keep a value read before
// an invalidation out, expiry and the memory bound.
#include "utils/cache/local_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cache::LocalCopy;
using namespace std::chrono_literals;

const auto kLater = LocalCopy::Clock::now() + 1h;

std::string Find(LocalCopy& copy, const std::string& key) {
  std::string text;
  return copy.Lookup(key, &text) ? text : "<none>";
}

TEST(LocalCopyTest, NothingIsKeptWithoutASession) {
  LocalCopy copy(1 << 20);
  copy.Store("k", "v", kLater, copy.Begin());
  EXPECT_EQ(Find(copy, "k"), "<none>");
  copy.Open(7);
  EXPECT_EQ(copy.Begin().client_id, 7);
  copy.Store("k", "v", kLater, copy.Begin());
  EXPECT_EQ(Find(copy, "k"), "v");
  copy.Close();
  EXPECT_EQ(Find(copy, "k"), "<none>") << "closing drops everything";
  EXPECT_EQ(copy.Begin().session, 0u);
}

// A value read before something changed is never kept after it.
TEST(LocalCopyTest, StaleTicketsKeepNothing) {
  struct Case {
    const char* name;
    void (*between)(LocalCopy&);  // runs after the ticket is taken
  };
  const Case cases[] = {
      {"invalidation of that key", [](LocalCopy& c) { c.Invalidate("k"); }},
      {"invalidation of another key", [](LocalCopy& c) { c.Invalidate("other"); }},
      {"flush", [](LocalCopy& c) { c.Flush(); }},
      {"new session", [](LocalCopy& c) { c.Open(8); }},
      {"session closed", [](LocalCopy& c) { c.Close(); }},
  };
  for (const Case& tc : cases) {
    LocalCopy copy(1 << 20);
    copy.Open(7);
    const LocalCopy::Ticket ticket = copy.Begin();
    tc.between(copy);
    copy.Store("k", "v", kLater, ticket);
    EXPECT_EQ(Find(copy, "k"), "<none>") << tc.name;
    copy.Store("k", "v2", kLater, copy.Begin());
    EXPECT_EQ(Find(copy, "k"), copy.Begin().session ? "v2" : "<none>") << tc.name;
  }
}

// An answer kept in a value's slot is found with that value only: a value
// stored again, even with the same text, starts with an empty slot.
TEST(LocalCopyTest, AnswerSlotGoesWithItsValue) {
  LocalCopy copy(1 << 20);
  copy.Open(7);
  copy.Store("k", "v", kLater, copy.Begin());
  std::string text;
  std::shared_ptr<cache::AnswerSlot> slot;
  ASSERT_TRUE(copy.Lookup("k", &text, &slot));
  const int route = 0, other = 0;
  slot->Set(&route, "answer from v");
  ASSERT_TRUE(copy.Lookup("k", &text, &slot));
  ASSERT_TRUE(slot->Get(&route));
  EXPECT_EQ(*slot->Get(&route), "answer from v");
  EXPECT_EQ(slot->Get(&other), nullptr) << "another route's answer is not this one's";
  slot->Set(&route, std::string(1 + 256 + 1, 'x'));
  EXPECT_EQ(*slot->Get(&route), "answer from v") << "an answer longer than the room kept";

  copy.Store("k", "v", kLater, copy.Begin());
  ASSERT_TRUE(copy.Lookup("k", &text, &slot));
  EXPECT_EQ(slot->Get(&route), nullptr);
}

TEST(LocalCopyTest, InvalidateAndFlushDropValues) {
  LocalCopy copy(1 << 20);
  copy.Open(1);
  copy.Store("a", "1", kLater, copy.Begin());
  copy.Store("b", "2", kLater, copy.Begin());
  copy.Invalidate("a");
  EXPECT_EQ(Find(copy, "a"), "<none>");
  EXPECT_EQ(Find(copy, "b"), "2");
  copy.Flush();
  EXPECT_EQ(Find(copy, "b"), "<none>");
  EXPECT_EQ(copy.Bytes(), 0u);
  copy.Store("b", "3", kLater, copy.Begin());
  EXPECT_EQ(Find(copy, "b"), "3") << "a flush keeps the session";
}

TEST(LocalCopyTest, ExpiredValueIsNotFound) {
  LocalCopy copy(1 << 20);
  copy.Open(1);
  copy.Store("k", "v", LocalCopy::Clock::now() - 1ms, copy.Begin());
  EXPECT_EQ(Find(copy, "k"), "<none>");
  EXPECT_EQ(copy.Count(), 0u) << "an expired value found is dropped";
}

TEST(LocalCopyTest, MemoryBoundDropsTheLeastRecentlyUsed) {
  const std::string value(1000, 'x');
  const size_t cost = LocalCopy::Cost("k0", value);  // keys "kN"
  LocalCopy copy(5 * cost);
  copy.Open(1);
  for (int i = 0; i < 5; ++i) copy.Store("k" + std::to_string(i), value, kLater, copy.Begin());
  EXPECT_EQ(copy.Count(), 5u);
  EXPECT_EQ(Find(copy, "k0"), value);  // k0 is now the most recently used
  copy.Store("k5", value, kLater, copy.Begin());
  copy.Store("k6", value, kLater, copy.Begin());
  EXPECT_EQ(copy.Count(), 5u);
  EXPECT_LE(copy.Bytes(), 5 * cost);
  EXPECT_EQ(Find(copy, "k1"), "<none>");
  EXPECT_EQ(Find(copy, "k2"), "<none>");
  EXPECT_EQ(Find(copy, "k0"), value);
  // Replacing a key counts it once; a value above the bound is not kept and
  // drops the older value of its key.
  copy.Store("k0", value, kLater, copy.Begin());
  EXPECT_EQ(copy.Count(), 5u);
  copy.Store("k0", std::string(6 * cost, 'y'), kLater, copy.Begin());
  EXPECT_EQ(Find(copy, "k0"), "<none>");
  EXPECT_LE(copy.Bytes(), 5 * cost);

  LocalCopy off(0);
  off.Open(1);
  off.Store("k", "v", kLater, off.Begin());
  EXPECT_EQ(off.Count(), 0u);
}

}  // namespace
