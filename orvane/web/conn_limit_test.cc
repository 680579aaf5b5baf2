// The connection cap and the choice of the connection closed to make room.
#include "orvane/web/conn_limit.h"

#include <gtest/gtest.h>

namespace orvane::web {
namespace {

TEST(ConnectionCapTest, TheLowerLimitBinds) {
  struct {
    size_t max_conns;
    uint64_t soft;
    size_t cap;
    bool by_descriptors;
  } cases[] = {
      {10000, 1024, 960, true}, {10000, 65536, 10000, false}, {100, 164, 100, false},
      {100, 163, 99, true},     {10000, 10, 1, true},         {0, 1024, 1, false},
  };
  for (const auto& c : cases) {
    ConnectionCap got = ComputeCap(c.max_conns, c.soft, 64);
    EXPECT_EQ(got.cap, c.cap) << c.max_conns << " " << c.soft;
    EXPECT_EQ(got.by_descriptors, c.by_descriptors) << c.max_conns << " " << c.soft;
  }
}

// The authentication clients' share of the descriptors: the setting while
// the limit allows, a quarter of the budget under a low limit, one per loop
// at least; and what it leaves to client connections.
TEST(ConnectionCapTest, AuthConnectionsComeOutOfTheBudget) {
  struct {
    size_t auth_conns, loops;
    uint64_t soft;
    size_t per_loop, cap;
  } cases[] = {
      {1024, 2, 16384, 512, 10000},  // the service unit's limit: room for both
      {1024, 16, 16384, 64, 10000}, {1024, 2, 1024, 120, 720},  // a quarter of the 960 left
      {1024, 2, 128, 8, 48},        {3, 2, 16384, 1, 10000},
      {1024, 4, 70, 1, 2},  // nothing left to share: one each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.auth_conns) + " " + std::to_string(c.loops) + " " +
                 std::to_string(c.soft));
    const size_t per_loop = AuthConnsPerLoop(c.auth_conns, c.loops, c.soft, 64);
    EXPECT_EQ(per_loop, c.per_loop);
    EXPECT_EQ(ComputeCap(10000, c.soft, 64 + c.loops * per_loop).cap, c.cap);
  }
}

struct Conn : Evictable {
  void Evict() override { evicted = true; }
  bool evicted = false;
};

TEST(WaitingListTest, TakesTheLongestWaitingThatStillWaits) {
  WaitingList list;
  auto a = std::make_shared<Conn>(), b = std::make_shared<Conn>(), c = std::make_shared<Conn>();
  list.Enter(a);
  list.Enter(b);
  list.Enter(c);
  list.Enter(a);                             // still waiting: keeps its place
  EXPECT_TRUE(WaitingList::Leave(a.get()));  // got bytes: no longer a candidate
  b.reset();                                 // gone
  EXPECT_EQ(list.TakeOldest(), c);
  EXPECT_FALSE(WaitingList::Leave(c.get()));  // claimed: it must close
  EXPECT_EQ(list.TakeOldest(), nullptr);

  list.Enter(a);  // waits again (keep-alive), now as the youngest
  auto d = std::make_shared<Conn>();
  list.Enter(d);
  EXPECT_EQ(list.TakeOldest(), a);
  EXPECT_EQ(list.TakeOldest(), d);
  EXPECT_TRUE(WaitingList::Leave(std::make_shared<Conn>().get()));  // never waited
}

// Entries of connections that came and went are dropped as they pile up;
// those still waiting keep their order.
TEST(WaitingListTest, ManyShortWaits) {
  WaitingList list;
  auto first = std::make_shared<Conn>(), keep = std::make_shared<Conn>();
  list.Enter(first);
  for (int i = 0; i < 5000; ++i) {
    list.Enter(keep);
    WaitingList::Leave(keep.get());
    list.Enter(std::make_shared<Conn>());
  }
  auto last = std::make_shared<Conn>();
  list.Enter(last);
  EXPECT_EQ(list.TakeOldest(), first);
  EXPECT_EQ(list.TakeOldest(), last);
}

}  // namespace
}  // namespace orvane::web
