// Reading [orvane]'s scope keys, and swapping the snapshot in force while
// readers hold the old one.
#include "orvane/common/tenant_scope.h"

#include <gtest/gtest.h>

namespace orvane::common {
namespace {

TEST(TenantScopeTest, ReadsTheKeys) {
  struct Case {
    std::map<std::string, std::string> keys;
    bool ok;
    ScopeMode mode;
    std::vector<std::string> operators;
    int64_t seconds;
  } cases[] = {
      {{}, true, ScopeMode::kCompany, {}, 60},
      {{{"tenant_scope", "company"}}, true, ScopeMode::kCompany, {}, 60},
      {{{"tenant_scope", "open"}, {"scope_cache_seconds", "0"}}, true, ScopeMode::kOpen, {}, 0},
      {{{"tenant_scope", "Open"}}, false, ScopeMode::kCompany, {}, 60},
      {{{"tenant_scope", "none"}}, false, ScopeMode::kCompany, {}, 60},
      {{{"operators", " r9 ,r1,, r5\t"}, {"scope_cache_seconds", "-3"}},
       true,
       ScopeMode::kCompany,
       {"r1", "r5", "r9"},
       60},
      {{{"operators", ","}, {"scope_cache_seconds", "x"}}, true, ScopeMode::kCompany, {}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    TenantScope s;
    s.operators = {"left over"};
    const utils::Error err = ReadTenantScope(utils::IniSection(c.keys), &s);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.operators, c.operators);
    EXPECT_EQ(s.cache_for.count(), c.seconds);
    for (const auto& op : c.operators) EXPECT_TRUE(s.IsOperator(op));
    EXPECT_FALSE(s.IsOperator(""));
    EXPECT_FALSE(s.IsOperator("r"));
  }
}

TEST(TenantScopeTest, SwapLeavesHeldSnapshotsAlone) {
  const auto before = Scope();
  TenantScope open;
  open.mode = ScopeMode::kOpen;
  open.operators = {"z", "a"};
  SetScope(open);
  EXPECT_EQ(before->mode, ScopeMode::kCompany);
  EXPECT_EQ(Scope()->mode, ScopeMode::kOpen);
  EXPECT_TRUE(Scope()->IsOperator("a")) << "kept sorted";
  SetScope(TenantScope{});
  EXPECT_EQ(Scope()->mode, ScopeMode::kCompany);
}

}  // namespace
}  // namespace orvane::common
