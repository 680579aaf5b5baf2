// Batches sent as multi-row inserts and queries read as streams, against the
// harness's MariaDB: what is stored, what is logged, and what a failure
// leaves behind must be those of one statement per row.
#include "utils/db/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/db/bulk_insert.h"
#include "utils/db/db_mysql.h"
#include "utils/db/row_stream.h"
#include "utils/testing/testing.h"

namespace {

using testing_util::Env;
using testing_util::LogCapture;
using testing_util::Sql;
using utils::LogLevel;

TEST(BulkInsertTest, OnlyPlainPlaceholderInsertsAreRepeated) {
  struct Case {
    const char* sql;
    const char* rows2;  // the text for two rows; nullptr: not repeated
  };
  const Case cases[] = {
      {"insert into t(a,b) values(?,?)", "insert into t(a,b) values(?,?),(?,?)"},
      {" INSERT INTO t (a, b) VALUES ( ?, ? ) ", "INSERT INTO t (a, b) VALUES ( ?, ? ),( ?, ? )"},
      {"insert into values_t(a)values(?)", "insert into values_t(a)values(?),(?)"},
      {"insert into t(a,b) values(?, 3)", nullptr},  // a literal in the row
      {"insert into t(a) values(?) on duplicate key update a=?", nullptr},
      {"insert into t(a) select ?", nullptr},
      {"insert into t(a) values('x')", nullptr},  // no placeholder
      {"replace into t(a) values(?)", nullptr},
      {"update t set a = ? where b in (?)", nullptr},
      {"insertx into t(a) values(?)", nullptr},
      {"insert into t(a) myvalues(?)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db::internal::InsertShape shape;
    bool ok = db::internal::ParseInsert(c.sql, &shape);
    ASSERT_EQ(ok, c.rows2 != nullptr);
    if (ok) {
      EXPECT_EQ(db::internal::MultiRowText(shape, 2), c.rows2);
    }
  }
}

TEST(BulkInsertTest, ChunksStayWithinRowsPlaceholdersAndBytes) {
  std::vector<db::Args> rows(2500, db::Args{int64_t{1}, std::string("abc")});
  EXPECT_EQ(db::internal::ChunkRows(rows, 2, 4 << 20), 1000u);
  EXPECT_EQ(db::internal::ChunkRows(std::span(rows).subspan(2000), 2, 4 << 20), 500u);
  std::vector<db::Args> wide(1000, db::Args(100, int64_t{7}));
  EXPECT_EQ(db::internal::ChunkRows(wide, 100, 4 << 20), 655u);  // 65,535 placeholders
  // 22 bytes per row (two types, eight bytes, a length prefix and three).
  EXPECT_EQ(db::internal::ChunkRows(rows, 2, 100), 4u);
  EXPECT_EQ(db::internal::ChunkRows(rows, 2, 1), 1u);  // a row larger than the limit goes alone
  rows[3] = db::Args{int64_t{1}};                      // a row of the wrong size ends the chunk
  EXPECT_EQ(db::internal::ChunkRows(rows, 2, 4 << 20), 3u);
  EXPECT_EQ(db::internal::ChunkRows(std::span(rows).subspan(3), 2, 4 << 20), 1u);
}

class BatchTest : public ::testing::Test {
 protected:
  static constexpr const char* kInsert = "INSERT INTO db_bulk_t (id, name) VALUES (?, ?)";
  // The same statement, written so that no two neighbours share a text: sent
  // one statement per row.
  static constexpr const char* kInsertAlone = "INSERT INTO db_bulk_t (id, name)  VALUES (?, ?)";

  void SetUp() override {
    Sql("morla_log",
        "DROP TABLE IF EXISTS db_bulk_t; CREATE TABLE db_bulk_t (seq BIGINT AUTO_INCREMENT "
        "PRIMARY KEY, id BIGINT NOT NULL UNIQUE, name VARCHAR(64) NOT NULL)");
    pool_ = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 2, 2);
  }
  void TearDown() override {
    if (pool_) db::CloseDB(pool_);
    Sql("morla_log", "DROP TABLE IF EXISTS db_bulk_t");
  }
  // n rows (i, "name i"), all with kInsert or alternating with kInsertAlone.
  void Build(size_t n, bool alone, std::vector<std::string>* sqls, std::vector<db::Args>* args) {
    for (size_t i = 0; i < n; ++i) {
      sqls->push_back(alone && i % 2 ? kInsertAlone : kInsert);
      args->push_back({int64_t(i), "name " + std::to_string(i)});
    }
  }
  static std::vector<std::string> TraceOf(const std::vector<std::string>& sqls,
                                          const std::vector<db::Args>& args, size_t n) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i)
      lines.push_back("[sql]: " + sqls[i] + " args:" + utils::Args2Str(args[i]));
    return lines;
  }
  static int64_t Executes() {
    return std::stoll(Sql("morla_log",
                          "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                          "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'")
                          .at(0));
  }

  LogCapture log_;
  db::PoolPtr pool_;
};

TEST_F(BatchTest, LargeRunIsStoredInOrderWithOneTraceLinePerRow) {
  std::vector<std::string> sqls;
  std::vector<db::Args> args;
  Build(2500, false, &sqls, &args);
  // A statement of another text between two runs keeps its place.
  sqls.insert(sqls.begin() + 1200, "UPDATE db_bulk_t SET name = ? WHERE id = ?");
  args.insert(args.begin() + 1200, db::Args{std::string("renamed"), int64_t{1199}});
  log_.Clear();
  const int64_t before = Executes();
  ASSERT_TRUE(db::DoExecBatch(*pool_, sqls, args).ok());
  EXPECT_LE(Executes() - before, 6);  // 1000 + 200 rows, the update, 1000 + 300 rows

  std::vector<std::string> stored = Sql("morla_log", "SELECT id, name FROM db_bulk_t ORDER BY seq");
  ASSERT_EQ(stored.size(), 2500u);
  for (size_t i = 0; i < 2500; ++i) {
    std::string name = i == 1199 ? "renamed" : "name " + std::to_string(i);
    ASSERT_EQ(stored[i], std::to_string(i) + "\t" + name) << i;
  }
  EXPECT_EQ(log_.Texts(LogLevel::kTrace), TraceOf(sqls, args, sqls.size()));
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
}

TEST_F(BatchTest, FailingRowInAChunkFailsAsIfSentAlone) {
  struct Outcome {
    std::string err;
    std::vector<std::string> trace, errors, critical;
  };
  auto run = [&](bool alone) {
    std::vector<std::string> sqls;
    std::vector<db::Args> args;
    Build(2500, alone, &sqls, &args);
    args[1500] = {int64_t{10}, std::string("again")};  // id 10 is taken
    log_.Clear();
    utils::Error err = db::DoExecBatch(*pool_, sqls, args);
    EXPECT_TRUE(Sql("morla_log", "SELECT id FROM db_bulk_t").empty());
    EXPECT_EQ(log_.Texts(LogLevel::kTrace), TraceOf(sqls, args, 1501));
    EXPECT_EQ(log_.Texts(LogLevel::kError), std::vector<std::string>{"[sql]:" + sqls[1500]});
    return Outcome{err.Text(), log_.Texts(LogLevel::kTrace), log_.Texts(LogLevel::kError),
                   log_.Texts(LogLevel::kCritical)};
  };
  Outcome bulk = run(false);
  Outcome alone = run(true);
  EXPECT_NE(bulk.err.find("Duplicate entry '10'"), std::string::npos) << bulk.err;
  EXPECT_EQ(bulk.err, alone.err);
  // The same located message (and stack trace, but for this test's lines).
  ASSERT_FALSE(bulk.critical.empty());
  EXPECT_EQ(bulk.critical.size(), alone.critical.size());
  EXPECT_EQ(bulk.critical[0], alone.critical[0]);

  // The connection went back clean: the next batch is not inside the old one.
  ASSERT_TRUE(db::DoExecBatch(*pool_, {kInsert, kInsert},
                              {{int64_t{1}, std::string("a")}, {int64_t{2}, std::string("b")}})
                  .ok());
  EXPECT_EQ(Sql("morla_log", "SELECT id FROM db_bulk_t ORDER BY seq"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(BatchTest, StatementsAddedOneByOneFormOneTransaction) {
  {
    db::Batch batch(*pool_);
    for (int64_t i = 0; i < 1500; ++i) ASSERT_TRUE(batch.Add(kInsert, {i, std::string("x")}));
    // Abandoned without Finish: the 1000 rows already sent are rolled back.
  }
  EXPECT_TRUE(Sql("morla_log", "SELECT id FROM db_bulk_t").empty());
  db::Batch batch(*pool_);
  for (int64_t i = 0; i < 1500; ++i) ASSERT_TRUE(batch.Add(kInsert, {i, std::string("x")}));
  ASSERT_TRUE(batch.Add(kInsert, {int64_t{3}, std::string("dup")}));  // held, not sent yet
  log_.Clear();
  utils::Error err = batch.Finish();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(batch.Add(kInsert, {int64_t{9999}, std::string("after")}));
  EXPECT_TRUE(Sql("morla_log", "SELECT id FROM db_bulk_t").empty());
  // The batch logs nothing itself; its report is the caller's, located there.
  EXPECT_TRUE(log_.Texts(LogLevel::kError).empty());
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
  int line = __LINE__ + 1;
  db::ReportFailure(batch);
  EXPECT_EQ(log_.Texts(LogLevel::kError),
            std::vector<std::string>{"[sql]:" + std::string(kInsert)});
  auto critical = log_.Texts(LogLevel::kCritical);
  ASSERT_EQ(critical.size(), 2u);  // the located message and the stack trace
  EXPECT_EQ(critical[0], err.Text() + " -- " + __FILE__ + ":" + std::to_string(line));
}

TEST_F(BatchTest, RowStreamReadsRowsOneByOne) {
  ASSERT_TRUE(db::DoExecBatch(*pool_, {kInsert, kInsert, kInsert},
                              {{int64_t{1}, std::string("a")},
                               {int64_t{2}, std::string("b")},
                               {int64_t{3}, std::string("c")}})
                  .ok());
  db::PoolPtr one = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1);
  const std::string select = "SELECT id, name FROM db_bulk_t WHERE id >= ? ORDER BY id";
  {
    db::Rows rows;
    db::RowStream q(*one, select, {int64_t{2}});
    for (; q.Valid(); q.Next()) rows.push_back(q.row());
    EXPECT_TRUE(q.status().ok());
    EXPECT_EQ(rows, (db::Rows{{"2", "b"}, {"3", "c"}}));
  }
  {
    // Left after its first row: the only connection of the pool comes back.
    db::RowStream q(*one, select, {int64_t{1}});
    ASSERT_TRUE(q.Valid());
    EXPECT_EQ(q.row(), (db::Row{"1", "a"}));
  }
  db::Rows rows;
  EXPECT_TRUE(db::DoQuery(*one, select, {int64_t{3}}, &rows).ok());
  EXPECT_EQ(rows, (db::Rows{{"3", "c"}}));

  log_.Clear();
  db::RowStream bad(*one, "SELECT nothing FROM db_bulk_t", {});
  EXPECT_FALSE(bad.Valid());
  EXPECT_FALSE(bad.status().ok());
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());  // the caller reports it
  db::CloseDB(one);
}

}  // namespace
