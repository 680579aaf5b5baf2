// The migration scripts of schema/ against the harness's MariaDB: tables made
// before (ids compared with padding, no lease table, no unique key on the
// overview, id-clustered hourly tables, no rollups, no monthly partitions)
// come out exactly as the
// schema files make them now, and running a
// script again changes nothing. A script that cannot apply fails and says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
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

// The report schema before the hours' fingerprints.
std::string WithoutFingerprint(std::string sql) {
  size_t from = sql.find("CREATE TABLE IF NOT EXISTS cr_source_fingerprint");
  if (from != std::string::npos) sql.erase(from, sql.find(';', from) + 1 - from);
  return sql;
}

// The report schema before the refresh window's watch.
std::string WithoutSourceWatch(std::string sql) {
  size_t from = sql.find("CREATE TABLE IF NOT EXISTS cr_source_watch");
  if (from != std::string::npos) sql.erase(from, sql.find(';', from) + 1 - from);
  return sql;
}

// The platform's user table before its rows were numbered.
std::string WithoutUserSeq(std::string sql) {
  for (const char* line : {"  seq          BIGINT       NOT NULL AUTO_INCREMENT,\n",
                           "  UNIQUE KEY uk_seq (seq, create_at),\n"}) {
    size_t at = sql.find(line);
    if (at != std::string::npos) sql.erase(at, std::string(line).size());
  }
  return sql;
}

// The overview as it was: a plain index where the unique key is now.
std::string WithoutOverviewKey(std::string sql) {
  const std::string from = "UNIQUE KEY uk_dt_company", to = "KEY idx_dt_company";
  size_t at = sql.find(from);
  if (at != std::string::npos) sql.replace(at, from.size(), to);
  return sql;
}

// The hourly tables as they were before their monthly partitions, and no
// record of where retention left them.
std::string Unpartitioned(std::string sql) {
  const std::string clause =
      "\n  PARTITION BY RANGE COLUMNS(dt) (PARTITION p_future VALUES LESS THAN (MAXVALUE))";
  for (size_t at = sql.find(clause); at != std::string::npos; at = sql.find(clause, at))
    sql.erase(at, clause.size());
  size_t from = sql.find("CREATE TABLE IF NOT EXISTS cr_hourly_detail");
  if (from != std::string::npos) sql.erase(from, sql.find(';', from) + 1 - from);
  return sql;
}

// The hourly tables as they were: clustered by id, the natural key unique
// (and so not partitioned).
std::string WithIdKeys(std::string sql) {
  sql = Unpartitioned(std::move(sql));
  const std::pair<std::string, std::string> keys[] = {
      {"  PRIMARY KEY (user_id, dt),\n  KEY idx_dt (dt),\n  KEY idx_id (id)",
       "  PRIMARY KEY (id),\n  UNIQUE KEY uk_user_dt (user_id, dt),\n  KEY idx_dt (dt)"},
      {"  PRIMARY KEY (project_id, user_id, dt),\n  KEY idx_user_dt (user_id, dt),\n"
       "  KEY idx_dt (dt),\n  KEY idx_id (id),\n  KEY idx_project_dt (project_id, dt)",
       "  PRIMARY KEY (id),\n  UNIQUE KEY uk_project_user_dt (project_id, user_id, dt),\n"
       "  KEY idx_user_dt (user_id, dt),\n  KEY idx_dt (dt)"},
      {"  PRIMARY KEY (company_id, dt),\n  UNIQUE KEY uk_dt_company (dt, company_id),\n"
       "  KEY idx_id (id)",
       "  PRIMARY KEY (id),\n  UNIQUE KEY uk_dt_company (dt, company_id),\n"
       "  KEY idx_company_dt (company_id, dt)"},
  };
  for (const auto& [now, was] : keys) {
    size_t at = sql.find(now);
    if (at == std::string::npos) return "-- layout not found: " + now;
    sql.replace(at, now.size(), was);
  }
  return sql;
}

std::string Same(std::string sql) { return sql; }

// The report schema before the rollups: their tables (the last ones) left out.
std::string WithoutRollups(std::string sql) {
  size_t from = sql.find("-- Rollups of the hourly tables");
  return from == std::string::npos ? "-- rollups not found" : sql.erase(from);
}

// Runs the script file on the scratch database through the mariadb client as
// an operator would; *output gets what it printed, both streams.
int RunScript(const std::string& name, std::string* output) {
  std::string cmd = "mariadb --no-defaults --socket=" + Env("MORLA_MYSQL_SOCKET") + " -uroot " +
                    kScratch + " < " + Env("MORLA_SOURCE_DIR") + "/schema/" + name + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SchemaMigrationTest, OldTablesComeOutAsTheSchemaMakesThem) {
  const struct {
    const char* schema;
    const char* migration;
    std::string (*before)(std::string);  // the schema as it was
    std::string (*layout)(std::string);  // the keys the migration leaves
  } cases[] = {
      {"log.sql", "migrate-nopad-log.sql", Padded, Same},
      {"report.sql", "migrate-nopad-report.sql", Padded, WithoutRollups},
      {"report.sql", "migrate-lease.sql", WithoutLease, Same},
      {"report.sql", "migrate-overview-key.sql", WithoutOverviewKey, WithIdKeys},
      {"report.sql", "migrate-fingerprint.sql", WithoutFingerprint, Same},
      {"report.sql", "migrate-natural-key.sql", WithIdKeys, Unpartitioned},
      {"report.sql", "migrate-rollup.sql", WithoutRollups, Same},
      {"report.sql", "migrate-source-watch.sql", WithoutSourceWatch, Same},
      {"log.sql", "migrate-user-seq.sql", WithoutUserSeq, Same},
      {"report.sql", "migrate-partitions.sql", Unpartitioned, Same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.migration);
    const std::string create = c.layout(SchemaFile(c.schema)), migrate = SchemaFile(c.migration);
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

// Two rows for one company and hour cannot take the unique key: the script
// names every such pair, fails, and leaves the table as it was.
TEST(SchemaMigrationTest, OverviewKeyRefusesDuplicatesAndNamesThem) {
  Load(WithoutOverviewKey(WithIdKeys(SchemaFile("report.sql"))));
  Sql(kScratch,
      "insert into cr_overview(dt,company_id,cnt_a) values "
      "('2021-03-01 11:00:00','c1',1),('2021-03-01 11:00:00','c1',1),"
      "('2021-03-01 11:00:00','c2',1),('2021-03-01 12:00:00','c1',1),"
      "('2021-03-01 12:00:00','',1),('2021-03-01 12:00:00','',1),('2021-03-01 12:00:00','',1)");
  const std::vector<std::string> before = Tables();
  std::string out;
  EXPECT_EQ(RunScript("migrate-overview-key.sql", &out), 1) << out;
  for (const char* named : {"2 (dt, company_id) pairs with more than one row",
                            "2021-03-01 11:00:00 c1 (2 rows); 2021-03-01 12:00:00  (3 rows)",
                            "2021-03-01 11:00:00\tc1\t2\n", "2021-03-01 12:00:00\t\t3\n"})
    EXPECT_NE(out.find(named), std::string::npos) << named << " / in: " << out;
  EXPECT_EQ(out.find("c2"), std::string::npos) << out;
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Sql(kScratch, "select count(*) from cr_overview"), std::vector<std::string>{"7"});

  // Once the doubled hours are recomputed (one row each), it goes through.
  Sql(kScratch, "delete from cr_overview where id in (2, 6, 7)");
  out.clear();
  EXPECT_EQ(RunScript("migrate-overview-key.sql", &out), 0) << out;
  EXPECT_EQ(Sql(kScratch,
                "select non_unique, group_concat(column_name order by seq_in_index) "
                "from information_schema.statistics where table_schema = database() and "
                "table_name = 'cr_overview' and index_name = 'uk_dt_company' group by non_unique"),
            std::vector<std::string>{"0\tdt,company_id"});
  Sql("morla_log", std::string("DROP DATABASE IF EXISTS ") + kScratch);
}

// A report database of the id-clustered layout, with rows, comes out
// clustered on the natural key with every row and id kept; ids go on from
// where they were.
TEST(SchemaMigrationTest, NaturalKeyKeepsEveryRowAndId) {
  Load(WithIdKeys(SchemaFile("report.sql")));
  Sql(kScratch,
      "insert into cr_data_by_root_user_hour(user_id,dt,traffic_up,min_bitrate_up) values "
      "('u2','2021-03-01 10:00:00',5,3),('u1','2021-03-01 10:00:00',7,0),"
      "('u1','2021-03-01 09:00:00',1,2);"
      "insert into cr_data_by_project_user_hour(project_id,user_id,dt,size) values "
      "('p1','u2','2021-03-01 10:00:00',9),('p1','u1','2021-03-01 10:00:00',4);"
      "insert into cr_overview(dt,company_id,cnt_n) values "
      "('2021-03-01 11:00:00','c2',1),('2021-03-01 11:00:00','c1',2)");
  const std::string rows[] = {
      "select id, user_id, dt, traffic_up, min_bitrate_up from cr_data_by_root_user_hour "
      "order by id",
      "select id, project_id, user_id, dt, size from cr_data_by_project_user_hour order by id",
      "select id, company_id, dt, cnt_n from cr_overview order by id"};
  std::vector<std::vector<std::string>> before;
  for (const std::string& q : rows) before.push_back(Sql(kScratch, q));
  std::string out;
  ASSERT_EQ(RunScript("migrate-natural-key.sql", &out), 0) << out;
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(Sql(kScratch, rows[i]), before[i]);
  const std::string primary =
      "select table_name, group_concat(column_name order by seq_in_index) "
      "from information_schema.statistics where table_schema = database() and "
      "index_name = 'PRIMARY' and table_name in "
      "('cr_data_by_root_user_hour','cr_data_by_project_user_hour','cr_overview') "
      "group by table_name order by table_name";
  EXPECT_EQ(Sql(kScratch, primary),
            (std::vector<std::string>{"cr_data_by_project_user_hour\tproject_id,user_id,dt",
                                      "cr_data_by_root_user_hour\tuser_id,dt",
                                      "cr_overview\tcompany_id,dt"}));
  Sql(kScratch,
      "insert into cr_data_by_root_user_hour(user_id,dt) values ('u3','2021-03-01 10:00:00')");
  EXPECT_EQ(Sql(kScratch, "select max(id) from cr_data_by_root_user_hour"),
            std::vector<std::string>{"4"});
  Sql("morla_log", std::string("DROP DATABASE IF EXISTS ") + kScratch);
}

// Tables of hourly rows made before the partitions, with rows, come out with
// one partition per month from the first row's to the last row's, then
// p_future, every row and id kept; an empty table gets p_future alone.
TEST(SchemaMigrationTest, PartitionsByMonthKeepEveryRow) {
  Load(Unpartitioned(SchemaFile("report.sql")));
  Sql(kScratch,
      "insert into cr_data_by_root_user_hour(user_id,dt,traffic_up) values "
      "('u1','2025-11-30 23:00:00',1),('u1','2026-02-01 00:00:00',2),('u2','2025-12-15 "
      "10:00:00',3);"
      "insert into cr_overview(dt,company_id,cnt_n) values ('2026-01-01 00:00:00','c1',4)");
  const std::string rows[] = {
      "select id, user_id, dt, traffic_up from cr_data_by_root_user_hour order by id",
      "select id, company_id, dt, cnt_n from cr_overview order by id"};
  std::vector<std::vector<std::string>> before;
  for (const std::string& q : rows) before.push_back(Sql(kScratch, q));
  std::string out;
  ASSERT_EQ(RunScript("migrate-partitions.sql", &out), 0) << out;
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(Sql(kScratch, rows[i]), before[i]);
  const std::string parts =
      "select table_name, partition_name, partition_description, table_rows "
      "from information_schema.partitions where table_schema = database() and table_name in "
      "('cr_data_by_root_user_hour','cr_data_by_project_user_hour','cr_overview') "
      "order by table_name, partition_ordinal_position";
  const std::vector<std::string> want = {
      "cr_data_by_project_user_hour\tp_future\tMAXVALUE\t0",
      "cr_data_by_root_user_hour\tp202511\t'2025-12-01 00:00:00'\t1",
      "cr_data_by_root_user_hour\tp202512\t'2026-01-01 00:00:00'\t1",
      "cr_data_by_root_user_hour\tp202601\t'2026-02-01 00:00:00'\t0",
      "cr_data_by_root_user_hour\tp202602\t'2026-03-01 00:00:00'\t1",
      "cr_data_by_root_user_hour\tp_future\tMAXVALUE\t0",
      "cr_overview\tp202601\t'2026-02-01 00:00:00'\t1",
      "cr_overview\tp_future\tMAXVALUE\t0"};
  Sql(kScratch, "analyze table cr_data_by_root_user_hour, cr_overview");
  EXPECT_EQ(Sql(kScratch, parts), want);
  out.clear();
  ASSERT_EQ(RunScript("migrate-partitions.sql", &out), 0) << out;
  EXPECT_EQ(Sql(kScratch, parts), want);
  Sql("morla_log", std::string("DROP DATABASE IF EXISTS ") + kScratch);
}

}  // namespace
}  // namespace statistics
