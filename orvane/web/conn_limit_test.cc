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
