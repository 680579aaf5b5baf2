// The migration scripts of schema/ against the harness's MariaDB: tables made
// before (ids compared with padding, no lease table) come out exactly as the
// schema files make them now, and running a script again changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statistics/tests/job_env.h"
#include "utils/testing/testing.h"

namespace statistics {
namespace {

using testing_util::Env;
using testing_util::Sql;

constexpr char kScratch[] = "morla_schema_test";

std::string SchemaFile(const std::string& name) {
  return testenv::ReadFile(Env("MORLA_SOURCE_DIR") + "/schema/" + name);
}

// The scratch database made afresh from sql.
void Load(const std::string& sql) {
  Sql("morla_log", std::string("CREATE OR REPLACE DATABASE ") + kScratch +
                       " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  Sql(kScratch, sql);
}

// Every table's CREATE statement, in name order.
std::vector<std::string> Tables() {
  std::vector<std::string> out;
  for (const std::string& t : Sql(kScratch, "SHOW TABLES")) {
    auto rows = Sql(kScratch, "SHOW CREATE TABLE `" + t + "`");
    out.push_back(rows.empty() ? t : rows[0]);
  }
  return out;
}

// The text with every no-pad collation replaced by the padding one.
std::string Padded(std::string sql) {
  const std::string from = "utf8mb4_nopad_bin", to = "utf8mb4_bin";
  for (size_t i = sql.find(from); i != std::string::npos; i = sql.find(from, i + to.size())) {
    sql.replace(i, from.size(), to);
  }
  return sql;
}

// The text without the lease table's statement.
std::string WithoutLease(std::string sql) {
  size_t from = sql.find("CREATE TABLE IF NOT EXISTS job_lease");
  if (from != std::string::npos) sql.erase(from, sql.find(';', from) + 1 - from);
  return sql;
}

TEST(SchemaMigrationTest, OldTablesComeOutAsTheSchemaMakesThem) {
  const struct {
    const char* schema;
    const char* migration;
    std::string (*before)(std::string);  // the schema as it was
  } cases[] = {
      {"log.sql", "migrate-nopad-log.sql", Padded},
      {"report.sql", "migrate-nopad-report.sql", Padded},
      {"report.sql", "migrate-lease.sql", WithoutLease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.migration);
    const std::string create = SchemaFile(c.schema), migrate = SchemaFile(c.migration);
    ASSERT_FALSE(create.empty());
    ASSERT_FALSE(migrate.empty());
    Load(create);
    const std::vector<std::string> want = Tables();
    ASSERT_FALSE(want.empty());

    Load(c.before(create));
    EXPECT_NE(Tables(), want);
    Sql(kScratch, migrate);
    EXPECT_EQ(Tables(), want);
    Sql(kScratch, migrate);
    EXPECT_EQ(Tables(), want);
  }
  Sql("morla_log", std::string("DROP DATABASE IF EXISTS ") + kScratch);
}

}  // namespace
}  // namespace statistics
