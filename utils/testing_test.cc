/*
 * Checks that Env and Sql return what they promise and that their errors surface as non-fatal
 * gtest failures; the Sql cases need the harness's database.
 */
#include "utils/testing/testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testing_util {
namespace {

TEST(TestingHelpers, EnvFailsTheTestWhenUnset) {
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(Env("MORLA_SURELY_UNSET_VARIABLE"), ""),
                          "MORLA_SURELY_UNSET_VARIABLE");
}

TEST(TestingHelpers, SqlReturnsTabSeparatedRowsAndFailsOnError) {
  EXPECT_EQ(Sql("morla_log", "SELECT 1, 'a b' UNION ALL SELECT 2, NULL"),
            (std::vector<std::string>{"1\ta b", "2\tNULL"}));
  // A statement without a result set prints nothing, hence no rows.
  EXPECT_TRUE(Sql("morla_log", "DO 1").empty());
  EXPECT_NONFATAL_FAILURE(Sql("morla_log", "SELECT * FROM no_such_table"),
                          "SQL on morla_log failed");
}

}  // namespace
}  // namespace testing_util
