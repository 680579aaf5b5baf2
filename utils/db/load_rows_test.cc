// Rows loaded from memory in a batch's transaction, against the harness's
// MariaDB: every byte of a text comes back as it went, NULL stays apart
// from empty text, and a row the server would change or skip fails the
// batch like a failed insert.
#include "utils/db/load_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/db/batch.h"
#include "utils/db/db_mysql.h"
#include "utils/testing/testing.h"

namespace {

using testing_util::Env;
using testing_util::Sql;

const std::string kLoad = std::string("LOAD DATA LOCAL INFILE 'rows' INTO TABLE db_load_t ") +
                          db::kLoadFormat + " (id, name)";

class LoadRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sql("morla_log",
        "DROP TABLE IF EXISTS db_load_t; CREATE TABLE db_load_t (seq BIGINT AUTO_INCREMENT "
        "PRIMARY KEY, id BIGINT NOT NULL UNIQUE, name VARCHAR(16) NULL) DEFAULT CHARSET "
        "utf8mb4");
    pool_ = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 2, 2);
  }
  void TearDown() override {
    if (pool_) db::CloseDB(pool_);
    Sql("morla_log", "DROP TABLE IF EXISTS db_load_t");
  }
  db::Rows Stored() {
    db::Rows rows;
    EXPECT_TRUE(
        db::Query(*pool_, "SELECT id, name, name IS NULL FROM db_load_t ORDER BY seq", {}, &rows)
            .ok());
    return rows;
  }
  db::PoolPtr pool_;
};

TEST_F(LoadRowsTest, EveryByteComesBackAndNullStaysNull) {
  ASSERT_TRUE(db::LocalInfileAccepted(*pool_));
  const std::vector<std::string> names = {
      "",
      "plain",
      "tab\there",
      "line\nbreak",
      "cr\rlf\r\n",
      "back\\slash",
      "\\N",
      "NULL",
      "\\",
      "ends\\",
      "名字 ✓",
      "emoji 😀",
      std::string("nul\0x", 5),
      "\t\n\\\t",
  };
  db::LoadRows rows;
  for (size_t i = 0; i < names.size(); ++i) {
    rows.Int(static_cast<int64_t>(i) - 3);
    rows.Text(names[i]);
    rows.EndRow();
  }
  rows.Int(100);
  rows.Null();
  rows.EndRow();
  db::Batch batch(*pool_);
  ASSERT_TRUE(batch.Load(kLoad, rows));
  ASSERT_TRUE(batch.Finish().ok());
  const db::Rows stored = Stored();
  ASSERT_EQ(stored.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i], (db::Row{std::to_string(static_cast<int64_t>(i) - 3), names[i], "0"}));
  }
  EXPECT_EQ(stored.back(), (db::Row{"100", "", "1"}));
}

TEST_F(LoadRowsTest, LoadsShareTheTransactionWithTheStatementsAround) {
  db::LoadRows rows;
  rows.Int(2);
  rows.Text("loaded");
  rows.EndRow();
  {
    db::Batch batch(*pool_);
    ASSERT_TRUE(batch.Add("INSERT INTO db_load_t (id, name) VALUES (?, ?)",
                          {int64_t{1}, std::string("inserted")}));
    ASSERT_TRUE(batch.Load(kLoad, rows));
    ASSERT_TRUE(batch.Add("UPDATE db_load_t SET name = ? WHERE id = ?",
                          {std::string("updated"), int64_t{2}}));
    ASSERT_TRUE(batch.Finish().ok());
  }
  EXPECT_EQ(Stored(), (db::Rows{{"1", "inserted", "0"}, {"2", "updated", "0"}}));

  // A name too long for its column would be cut, a duplicate id skipped:
  // either fails the batch, and nothing of it stays.
  struct Case {
    const char* what;
    int64_t id;
    std::string name;
  } cases[] = {{"truncated", 3, std::string(17, 'x')}, {"duplicate", 1, "again"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db::LoadRows bad;
    bad.Int(c.id);
    bad.Text(c.name);
    bad.EndRow();
    db::Batch batch(*pool_);
    ASSERT_TRUE(batch.Add("INSERT INTO db_load_t (id, name) VALUES (?, ?)",
                          {int64_t{9}, std::string("before")}));
    EXPECT_FALSE(batch.Load(kLoad, bad));
    EXPECT_FALSE(batch.Finish().ok());
    EXPECT_EQ(Stored().size(), 2u);
  }
}

}  // namespace
