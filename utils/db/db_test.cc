/*
 * Checks the database layer in two parts: the DsnTest cases only parse or redact strings, while
 * the DbTest cases run statements on a live server reached through the MORLA_ environment
 * variables. Each DbTest case gets a new db_test_t table and a pool, with the log captured so that
 * lines can be compared word for word. Statements under test go through a pool; Sql takes no pool
 * and serves to prepare tables, read back what was stored and kill connections. The table and
 * sequence names are fixed, so two runs against one server at once would disturb each other. Some
 * cases rely on MariaDB features such as sequences, seq_ tables and max_statement_time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "utils/db/db_mysql.h"
#include "utils/db/dsn.h"
#include "utils/db/pool.h"
#include "utils/testing/testing.h"

namespace {

using testing_util::Env;
using testing_util::LogCapture;
using testing_util::Sql;
using utils::LogLevel;

// ---- data source names --------------------------------------------------

TEST(DsnTest, Parses) {
  // One DSN and the fields it must yield. Timeouts are whole seconds: 1m30s gives 60 + 30 = 90, 1h
  // gives 3600, a bare 60 stays 60, and 500ms becomes 1, because 0 would read as no limit.
  struct Case {
    std::string text;
    std::string user, password, host;
    unsigned port;
    std::string socket, dbname;
    int connect_timeout, read_timeout, write_timeout;
  };
  // The rows also fix the defaults: port 3306 when none is given, even for a unix socket, where
  // the host stays empty, and a connect timeout of 5. The brackets around an IPv6 address are not
  // part of the host.
  const Case cases[] = {
      // No read or write limit unless asked for.
      {"u:p@tcp(db.example:3307)/stats", "u", "p", "db.example", 3307, "", "stats", 5, 0, 0},
      {"u:p@tcp(10.0.0.1)/stats", "u", "p", "10.0.0.1", 3306, "", "stats", 5, 0, 0},
      {"u:@tcp(h:1)/d", "u", "", "h", 1, "", "d", 5, 0, 0},
      {"u@tcp(h:1)/d", "u", "", "h", 1, "", "d", 5, 0, 0},
      // The password keeps ":" and "@"; the split is at the last "@" before tcp(.
      {"u:a:b@c@tcp(h:1)/d", "u", "a:b@c", "h", 1, "", "d", 5, 0, 0},
      {"u:p@tcp([::1]:3310)/d", "u", "p", "::1", 3310, "", "d", 5, 0, 0},
      {"u:p@unix(/run/my.sock)/d", "u", "p", "", 3306, "/run/my.sock", "d", 5, 0, 0},
      {"u:p@tcp(h:1)/d?readTimeout=10s", "u", "p", "h", 1, "", "d", 5, 10, 0},
      {"u:p@tcp(h:1)/d?charset=utf8mb4&timeout=3s&readTimeout=60&writeTimeout=7s", "u", "p", "h", 1,
       "", "d", 3, 60, 7},
      {"u:p@tcp(h:1)/d?timeout=500ms&readTimeout=1m30s&writeTimeout=1h", "u", "p", "h", 1, "", "d",
       1, 90, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    db::Dsn d;
    // The second parse runs only when the assertion fails, to supply the message.
    ASSERT_TRUE(db::ParseDsn(c.text, &d).ok()) << db::ParseDsn(c.text, &d).Text();
    EXPECT_EQ(d.user, c.user);
    EXPECT_EQ(d.password, c.password);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.socket, c.socket);
    EXPECT_EQ(d.dbname, c.dbname);
    EXPECT_EQ(d.connect_timeout, c.connect_timeout);
    EXPECT_EQ(d.read_timeout, c.read_timeout);
    EXPECT_EQ(d.write_timeout, c.write_timeout);
  }
}

TEST(DsnTest, RejectsMalformedWithoutRevealingThePassword) {
  // Most rows break one part each: no tcp( or unix( form, no /dbname, a port that is not a number
  // or is above 65535, and timeouts with no number, an unknown unit or no value.
  const char* bad[] = {
      "",
      "u:secret@localhost:3306/d",
      "u:secret@tcp(h:1)",
      "u:secret@tcp(h:notaport)/d",
      "u:secret@tcp(h:70000)/d",
      "u:secret@tcp(h:1)/d?timeout=soon",
      "u:secret@tcp(h:1)/d?readTimeout=5x",
      "u:secret@tcp(h:1)/d?readTimeout=",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    db::Dsn d;
    utils::Error err = db::ParseDsn(text, &d);
    ASSERT_FALSE(err.ok());
    // The password sits in the text being parsed, so an error that quoted its input whole would
    // show up here.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

TEST(DsnTest, TlsOptions) {
  // For accepted options, tls and ca are the expected result. Naming a tlsCA alone already turns
  // verification on; an explicit tls value overrides that mode but keeps the CA, as in the row
  // with both.
  struct Case {
    const char* options;
    bool ok;
    db::TlsMode tls;
    const char* ca;
  } cases[] = {
      {"", true, db::TlsMode::kOff, ""},
      {"?tls=true", true, db::TlsMode::kVerify, ""},
      {"?tls=false", true, db::TlsMode::kOff, ""},
      {"?tls=skip-verify", true, db::TlsMode::kSkipVerify, ""},
      {"?tlsCA=/etc/morla/ca.pem", true, db::TlsMode::kVerify, "/etc/morla/ca.pem"},
      {"?tlsCA=/ca.pem&tls=skip-verify", true, db::TlsMode::kSkipVerify, "/ca.pem"},
      {"?tls=yes", false, db::TlsMode::kOff, ""},
      {"?tlsCA=", false, db::TlsMode::kOff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    db::Dsn d;
    utils::Error err = db::ParseDsn(std::string("u:secret@tcp(h:1)/d") + c.options, &d);
    ASSERT_EQ(err.ok(), c.ok) << err.Text();
    // A rejected DSN promises nothing about the contents of d, so the tls and ca of such rows are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(d.tls, c.tls);
    EXPECT_EQ(d.tls_ca, c.ca);
  }
}

// What is masked runs from the first ":" to the last "@" before the address, so "u:a:b@c@tcp(h:1)"
// becomes "u:***@tcp(h:1)". Text that ParseDsn would reject must be masked as well, and a DSN
// without a password stays as it is.
TEST(DsnTest, Redacts) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:p@tcp(h:1)/d", "u:***@tcp(h:1)/d"}, {"u:a:b@c@tcp(h:1)/d?x=1", "u:***@tcp(h:1)/d?x=1"},
      {"u:p@unix(/s)/d", "u:***@unix(/s)/d"}, {"u@tcp(h:1)/d", "u@tcp(h:1)/d"},
      {"u:secret@garbage", "u:***@garbage"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(db::RedactDsn(in), want) << in;
}

// ---- statements against the harness ------------------------------------

std::string Password() { return Env("MORLA_MYSQL_PASSWORD"); }

// The capture log_ is constructed before SetUp opens the pool and is still there when TearDown
// closes it, so the pool's opening and closing lines are both captured. Tests that index into the
// lines count on "[db opened]" being the first.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sql("morla_log",
        "DROP TABLE IF EXISTS db_test_t; CREATE TABLE db_test_t (id BIGINT PRIMARY KEY, "
        "name VARCHAR(64) NULL, dt DATETIME NULL, d DATE NULL, amount DECIMAL(20,2) NULL)");
    // The numbers are the lifetime in seconds, the most connections open at once and the most kept
    // idle. A lifetime of 0 does not retire a connection on its next use.
    pool_ = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 4, 2);
  }
  void TearDown() override {
    // pool_ is still null if OpenDB threw in SetUp, since GoogleTest calls TearDown in that case
    // too.
    if (pool_) db::CloseDB(pool_);
    Sql("morla_log", "DROP TABLE IF EXISTS db_test_t");
    // This comes after CloseDB so that the closing line is searched as well. The password variable
    // must not be empty: find of an empty text returns 0 and each line would fail.
    for (const auto& line : log_.Lines()) {
      EXPECT_EQ(line.text.find(Password()), std::string::npos) << line.text;
    }
  }
  // Reads outside the pool, so rows of a transaction that was not committed do not appear. The
  // order is numeric, as id is a BIGINT.
  std::vector<std::string> Ids() {
    return Sql("morla_log", "SELECT id FROM db_test_t ORDER BY id");
  }

  LogCapture log_;
  db::PoolPtr pool_;
};

TEST_F(DbTest, CellsReadAsText) {
  // The first row takes the largest signed 64-bit id, four-byte characters and a decimal with
  // fewer digits than its column; the second is NULL wherever the table allows it.
  ASSERT_TRUE(db::DoExec(*pool_,
                         "INSERT INTO db_test_t VALUES (?, ?, ?, ?, ?), (?, NULL, NULL, NULL, "
                         "NULL)",
                         {int64_t{9223372036854775807}, std::string("统计 ✓ 😀"),
                          std::string("2026-12-15 10:00:00"), std::string("2026-02-28"),
                          std::string("12.5"), int64_t{-7}})
                  .ok());
  db::Rows rows;
  ASSERT_TRUE(db::DoQuery(*pool_, "SELECT id, name, dt, d, amount, NULL FROM db_test_t ORDER BY id",
                          {}, &rows)
                  .ok());
  // Sorted by id, so -7 comes first. NULL reads as an empty cell, the same as an empty string, and
  // 12.5 comes back as 12.50 because the column has two decimals.
  db::Rows want = {
      {"-7", "", "", "", "", ""},
      {"9223372036854775807", "统计 ✓ 😀", "2026-12-15 10:00:00", "2026-02-28", "12.50", ""},
  };
  EXPECT_EQ(rows, want);

  // The same check for computed columns, which have no table column behind them. SUM skips the
  // NULL amount and gives 12.50, and the last value is 2^64 - 1, which does not fit a signed
  // 64-bit integer.
  ASSERT_TRUE(db::DoQuery(*pool_,
                          "SELECT SUM(amount), COUNT(*), MAX(dt) + INTERVAL 1 SECOND, "
                          "CAST('2026-01-02 03:04:05.25' AS DATETIME(2)), TIME('-838:59:59'), "
                          "18446744073709551615 FROM db_test_t",
                          {}, &rows)
                  .ok());
  EXPECT_EQ(rows, (db::Rows{{"12.50", "2", "2026-12-15 10:00:01", "2026-01-02 03:04:05.25",
                             "-838:59:59", "18446744073709551615"}}));
}

TEST_F(DbTest, MidnightKeepsItsTimeOfDay) {
  // The server sends a date-time at midnight without its time part; the cell
  // must still have the date-time form (progress rows and hours depend on it).
  ASSERT_TRUE(
      db::DoExec(*pool_, "INSERT INTO db_test_t (id, dt, d) VALUES (?, ?, ?)",
                 {int64_t{1}, std::string("2026-12-15 00:00:00"), std::string("2026-12-15")})
          .ok());
  db::Rows rows;
  // Each source of a date-time is covered: a column, an aggregate, a cast and a function result.
  // Adding and then removing 8 hours lands on midnight again. DATETIME(2) must keep its ".00",
  // while the DATE column d must not gain a time part, so the form follows the type and not the
  // value.
  ASSERT_TRUE(db::DoQuery(*pool_,
                          "SELECT dt, d, MIN(dt), CAST('2026-12-15' AS DATETIME(2)), "
                          "CONVERT_TZ(dt, '+00:00', '+08:00') - INTERVAL 8 HOUR "
                          "FROM db_test_t WHERE dt = ? GROUP BY dt, d",
                          {std::string("2026-12-15 00:00:00")}, &rows)
                  .ok());
  EXPECT_EQ(rows, (db::Rows{{"2026-12-15 00:00:00", "2026-12-15", "2026-12-15 00:00:00",
                             "2026-12-15 00:00:00.00", "2026-12-15 00:00:00"}}));
}

TEST_F(DbTest, IntegerCellsInTheirTextForm) {
  // The values sit at the edges of their types, and ZEROFILL with width 5 must turn 42 into 00042.
  Sql("morla_log",
      "CREATE TABLE db_test_ints (z INT(5) ZEROFILL, u TINYINT UNSIGNED, t TINYINT, "
      "m MEDIUMINT, y YEAR, ub BIGINT UNSIGNED); "
      "INSERT INTO db_test_ints VALUES (42, 255, -128, -8388608, 2026, 18446744073709551615)");
  db::Rows rows;
  utils::Error err = db::DoQuery(*pool_, "SELECT * FROM db_test_ints", {}, &rows);
  // Dropped before the assertions, because a failed ASSERT returns at once and a table left behind
  // would make the next run's CREATE fail.
  Sql("morla_log", "DROP TABLE db_test_ints");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(rows, (db::Rows{{"00042", "255", "-128", "-8388608", "2026", "18446744073709551615"}}));
}

TEST_F(DbTest, LongValuesAreReadWhole) {
  db::Rows rows;
  // "ab" repeated 5000 times is 10000 bytes. The short second row comes after it, so leftovers of
  // the long value would show in that row.
  ASSERT_TRUE(db::DoQuery(*pool_, "SELECT REPEAT(?, 5000), 'short' UNION ALL SELECT 'x', 'y'",
                          {std::string("ab")}, &rows)
                  .ok());
  ASSERT_EQ(rows.size(), 2u);
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "ab";
  EXPECT_EQ(rows[0][0], want);
  EXPECT_EQ(rows[0][1], "short");
  EXPECT_EQ(rows[1], (db::Row{"x", "y"}));  // the grown buffer still reads short values
}

TEST_F(DbTest, EmptyResultWritesOnlyTheTraceLine) {
  // The stale row shows that the output is emptied even when the statement returns nothing, rather
  // than appended to or left alone.
  db::Rows rows = {{"stale"}};
  utils::Error err = db::DoQuery(*pool_, "SELECT id, name FROM db_test_t WHERE id = ? AND name = ?",
                                 {int64_t{42}, std::string("o'brien")}, &rows);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(rows.empty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);  // "[db opened]" and the trace line
  EXPECT_EQ(lines[1].level, LogLevel::kTrace);
  // Arguments are logged in order with a comma after each, including the last, and without
  // quoting: o'brien appears as it was passed.
  EXPECT_EQ(lines[1].text,
            "[sql]: SELECT id, name FROM db_test_t WHERE id = ? AND name = ? args:42,o'brien,");
}

// A file that cannot be opened reads as an empty string, so a log that was not written shows up as
// a mismatch in the comparison.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The statement lines travel on their own logger, so that a configuration can
// send them to a file of their own.
TEST_F(DbTest, TraceLinesGoToTheSqlLogger) {
  // The process id keeps the directories of parallel runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("db_test_log_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto config = dir / "log.properties";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // LoadLogConfig reads it. With additivity off, sql lines do not also reach the root logger's
  // MAIN file, and the %m%n pattern leaves bare messages that can be compared exactly.
  std::ofstream(config) << "log4cplus.rootLogger=TRACE, MAIN\n"
                           "log4cplus.logger.sql=TRACE, SQL\n"
                           "log4cplus.additivity.sql=false\n"
                           "log4cplus.appender.MAIN=log4cplus::FileAppender\n"
                           "log4cplus.appender.MAIN.File="
                        << (dir / "app.log").string()
                        << "\nlog4cplus.appender.MAIN.layout=log4cplus::PatternLayout\n"
                           "log4cplus.appender.MAIN.layout.ConversionPattern=%m%n\n"
                           "log4cplus.appender.SQL=log4cplus::FileAppender\n"
                           "log4cplus.appender.SQL.File="
                        << (dir / "sql.log").string()
                        << "\nlog4cplus.appender.SQL.layout=log4cplus::PatternLayout\n"
                           "log4cplus.appender.SQL.layout.ConversionPattern=%m%n\n";
  ASSERT_TRUE(utils::LoadLogConfig(config.string()).ok());
  // A pool of its own, opened after the new configuration is loaded, so that its opening line
  // lands in app.log. It is closed before the files are read because the closing line is expected
  // there too.
  db::PoolPtr p = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1);
  db::Rows rows;
  ASSERT_TRUE(db::DoQuery(*p, "SELECT ?", {std::string("x")}, &rows).ok());
  db::CloseDB(p);
  utils::LogFlush();
  EXPECT_EQ(ReadFile(dir / "sql.log"), "[sql]: SELECT ? args:x,\n");
  EXPECT_EQ(ReadFile(dir / "app.log"), "[db opened]\n[db closed] mysql\n");
  std::filesystem::remove_all(dir);
}

TEST_F(DbTest, ExecOfAnUpdateMatchingNothingSucceeds) {
  log_.Clear();
  EXPECT_TRUE(db::DoExec(*pool_, "UPDATE db_test_t SET name = 'x' WHERE id = -1", {}).ok());
  EXPECT_EQ(log_.Texts(LogLevel::kTrace),
            std::vector<std::string>{"[sql]: UPDATE db_test_t SET name = 'x' WHERE id = -1 args:"});
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
}

// Query and Exec only hand the error back and leave reporting to their caller; the Do forms add
// the critical lines, as the next test shows. Trace lines are not checked here.
TEST_F(DbTest, QueryAndExecReturnFailuresWithoutLogging) {
  db::Rows rows = {{"stale"}};
  utils::Error err = db::Query(*pool_, "SELECT * FROM db_test_missing", {}, &rows);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("db_test_missing"), std::string::npos) << err.Text();
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(db::Exec(*pool_, "INSERT INTO db_test_t (id) VALUES (?)", {}).ok());
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
  EXPECT_TRUE(log_.Texts(LogLevel::kError).empty());
}

// DoQuery and DoExec report once, located at their caller.
TEST_F(DbTest, DoFormsReportFailuresOnceAtTheirCaller) {
  db::Rows rows = {{"stale"}};
  // The call must stay on the line directly after this one. Anything put between them, even a
  // comment, makes the expected location wrong; the same holds for exec_line below.
  const int query_line = __LINE__ + 1;
  utils::Error err = db::DoQuery(*pool_, "SELECT * FROM db_test_missing", {}, &rows);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(rows.empty());
  const int exec_line = __LINE__ + 1;
  utils::Error exec_err = db::DoExec(*pool_, "INSERT INTO db_test_t (id) VALUES (?)", {});
  ASSERT_FALSE(exec_err.ok());  // placeholder without an argument

  // Builds the located form of a message: the error text, then " -- ", the file and the line of
  // the call.
  auto at = [](const utils::Error& e, int line) {
    return e.Text() + " -- " + __FILE__ + ":" + std::to_string(line);
  };
  auto critical = log_.Texts(LogLevel::kCritical);
  ASSERT_EQ(critical.size(), 4u);  // each: the located message, then the stack trace
  EXPECT_EQ(critical[0], at(err, query_line));
  EXPECT_EQ(critical[2], at(exec_err, exec_line));
  EXPECT_TRUE(Ids().empty());
}

TEST_F(DbTest, BatchStoresAllInOrder) {
  const std::string insert = "INSERT INTO db_test_t (id, name) VALUES (?, ?)";
  // Statement i runs with argument list i. The UPDATE changes the row inserted just before it, so
  // running it out of order would leave "b" in place of "b2".
  ASSERT_TRUE(db::DoExecBatch(
                  *pool_, {insert, insert, "UPDATE db_test_t SET name = ? WHERE id = ?", insert},
                  {{int64_t{1}, std::string("a")},
                   {int64_t{2}, std::string("b")},
                   {std::string("b2"), int64_t{2}},
                   {int64_t{3}, std::string("c")}})
                  .ok());
  // Sql returns one string per row with a tab between the columns.
  EXPECT_EQ(Sql("morla_log", "SELECT id, name FROM db_test_t ORDER BY id"),
            (std::vector<std::string>{"1\ta", "2\tb2", "3\tc"}));
  EXPECT_EQ(log_.Texts(LogLevel::kTrace).size(), 4u);
}

TEST_F(DbTest, BatchFailureStoresNothing) {
  const std::string insert = "INSERT INTO db_test_t (id) VALUES (?)";
  const std::string third = "INSERT INTO db_test_t (id, name) VALUES (3, 'third')";
  log_.Clear();
  // The second insert repeats id 1 and breaks the primary key. The first insert had succeeded by
  // then, so the empty table afterwards shows that it was rolled back.
  utils::Error err =
      db::DoExecBatch(*pool_, {insert, insert, third}, {{int64_t{1}}, {int64_t{1}}, {}});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("Duplicate entry"), std::string::npos) << err.Text();
  EXPECT_TRUE(Ids().empty());
  // The error line names the failing statement without its arguments and has no space after
  // "[sql]:", unlike the trace lines.
  EXPECT_EQ(log_.Texts(LogLevel::kError), std::vector<std::string>{"[sql]:" + insert});
  // The third statement never ran.
  EXPECT_EQ(
      log_.Texts(LogLevel::kTrace),
      (std::vector<std::string>{"[sql]: " + insert + " args:1,", "[sql]: " + insert + " args:1,"}));
  EXPECT_FALSE(log_.Texts(LogLevel::kCritical).empty());

  // The connection went back clean: the next batch is not inside the old one.
  ASSERT_TRUE(db::DoExecBatch(*pool_, {insert}, {{int64_t{5}}}).ok());
  EXPECT_EQ(Ids(), std::vector<std::string>{"5"});
}

TEST_F(DbTest, EmptyBatchSucceeds) {
  EXPECT_TRUE(db::DoExecBatch(*pool_, {}, {}).ok());
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
}

// The server's id of the connection running the statement text, waiting up to
// 30 s for it to show; empty when it never did.
std::string RunningStatement(const std::string& text) {
  std::vector<std::string> ids;
  testing_util::WaitUntil(
      [&] {
        // The match is on the whole statement text, so this query does not find itself: its own
        // text is longer. The text goes between single quotes as it is and must not contain one.
        ids = Sql("morla_log",
                  "SELECT id FROM information_schema.processlist WHERE info = '" + text + "'");
        return !ids.empty();
      },
      std::chrono::seconds(30));
  return ids.empty() ? "" : ids[0];
}

TEST_F(DbTest, CallerWaitsWhileMaxOpenAreBusy) {
  db::PoolPtr one = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1);
  // Taken before the holder starts, so the measured wait spans its whole one-second sleep; 950 ms
  // leaves a little room for timing differences.
  auto start = std::chrono::steady_clock::now();
  std::thread holder([&] {
    db::Rows rows;
    EXPECT_TRUE(db::DoQuery(*one, "SELECT SLEEP(1)", {}, &rows).ok());
  });
  // Without this wait the query below could get the connection first and finish at once, with
  // nothing to wait for.
  EXPECT_NE(RunningStatement("SELECT SLEEP(1)"), "") << "the holder has the connection";
  db::Rows rows;
  EXPECT_TRUE(db::DoQuery(*one, "SELECT 7", {}, &rows).ok());
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_EQ(rows, db::Rows{{"7"}});
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  db::CloseDB(one);
}

// With a read limit in the DSN, waiting for a free connection is bounded by
// it too: a pool held by slow statements fails the caller instead of
// queueing it for as long as they run.
TEST_F(DbTest, WaitForAFreeConnectionEndsWithTheReadLimit) {
  // The option is appended as text, so MORLA_DSN_LOG itself must carry no options.
  db::PoolPtr one = db::OpenDB(Env("MORLA_DSN_LOG") + "?readTimeout=2s", 0, 1, 1);
  // Holds the one connection for about 9 s, each statement within the limit.
  std::thread holder([&] {
    // Six sleeps of 1.5 s make 9 s in all. The batch keeps its connection from the first to the
    // last, while no single statement reaches the 2 s read limit.
    const std::vector<std::string> sleeps(6, "DO SLEEP(1.5)");
    EXPECT_TRUE(db::DoExecBatch(*one, sleeps, std::vector<db::Args>(6)).ok());
  });
  EXPECT_NE(RunningStatement("DO SLEEP(1.5)"), "") << "the holder has the connection";
  // Started only once the holder is known to be running, unlike in the test above, because here
  // the length of the wait itself is measured against the limit.
  auto start = std::chrono::steady_clock::now();
  db::Rows rows;
  utils::Error err = db::DoQuery(*one, "SELECT 7", {}, &rows);
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("no free connection within 2s"), std::string::npos) << err.Text();
  EXPECT_GE(waited, std::chrono::milliseconds(1800));
  // The holder lets go 7.5 s from now at the soonest.
  EXPECT_LT(waited, std::chrono::seconds(6));
  rows.clear();
  EXPECT_TRUE(db::DoQuery(*one, "SELECT 7", {}, &rows).ok());  // free again afterwards
  EXPECT_EQ(rows, db::Rows{{"7"}});
  db::CloseDB(one);
}

// Which connection a statement ran on, by the server's connection id.
std::string ConnectionId(db::Pool& pool) {
  db::Rows rows;
  EXPECT_TRUE(db::DoQuery(pool, "SELECT CONNECTION_ID()", {}, &rows).ok());
  // Empty after a failure, which the expectation above has already recorded.
  return rows.empty() ? "" : rows[0][0];
}

TEST_F(DbTest, ConcurrentCallersShareAtMostMaxOpenConnections) {
  db::PoolPtr three = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 3, 3);
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        db::Rows rows;
        // Each thread sends its own number and must get it back; another thread's number would
        // mean that results were mixed up between connections.
        utils::Error err =
            db::DoQuery(*three, "SELECT CONNECTION_ID(), ?, SLEEP(0.01)", {int64_t{t}}, &rows);
        EXPECT_TRUE(err.ok()) << err.Text();
        if (rows.size() != 1 || rows[0][1] != std::to_string(t)) {
          ADD_FAILURE() << "wrong result";
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(rows[0][0]);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Ids are collected over all 60 statements. The idle limit equals the maximum, so connections
  // are kept when returned and the count reflects how many were open; a lower idle limit would let
  // closed and reopened ones add new ids.
  EXPECT_LE(ids.size(), 3u);
  db::CloseDB(three);
}

TEST_F(DbTest, LifetimeAndIdleLimits) {
  // max_life is in seconds and sleep_ms is the pause between two statements: 1100 ms is past a
  // lifetime of 1. With max_idle 0 the connection is closed when it is returned, so the second
  // statement must get a new one.
  struct Case {
    const char* name;
    int64_t max_life, max_idle;
    int sleep_ms;
    bool same_connection;
  };
  const Case cases[] = {
      {"kept idle", 0, 1, 0, true},
      {"no idle kept", 0, 0, 0, false},
      {"replaced when as old as the lifetime", 1, 1, 1100, false},
      {"reused within the lifetime", 10, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::PoolPtr p = db::OpenDB(Env("MORLA_DSN_LOG"), c.max_life, 2, c.max_idle);
    std::string first = ConnectionId(*p);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_ms));
    std::string second = ConnectionId(*p);
    EXPECT_EQ(first == second, c.same_connection) << first << " " << second;
    db::CloseDB(p);
  }
}

TEST_F(DbTest, SessionIsUtcAndUtf8mb4) {
  db::Rows rows;
  ASSERT_TRUE(
      db::DoQuery(*pool_, "SELECT @@session.time_zone, @@character_set_client", {}, &rows).ok());
  EXPECT_EQ(rows, (db::Rows{{"+00:00", "utf8mb4"}}));
}

TEST_F(DbTest, WrongCredentialsFailAtTheFirstStatement) {
  std::string dsn = Env("MORLA_DSN_LOG");
  // Keeps the real address and swaps only the credentials. The cut is at the first "@", so the
  // password in MORLA_DSN_LOG must not contain one.
  std::string bad = "morla:not-the-pw-5150" + dsn.substr(dsn.find('@'));
  db::PoolPtr p = db::OpenDB(bad, 0, 2, 2);  // does not connect
  db::Rows rows;
  utils::Error err = db::DoQuery(*p, "SELECT 1", {}, &rows);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("Access denied"), std::string::npos) << err.Text();
  EXPECT_FALSE(log_.Contains("not-the-pw-5150"));
  db::CloseDB(p);

  // A DSN that does not parse is refused when the pool is opened, by an exception, while wrong
  // credentials come back as an Error from the first statement. Neither may log the password.
  EXPECT_THROW(db::OpenDB("morla:not-the-pw-5150@nowhere", 0, 1, 1), utils::FatalError);
  EXPECT_FALSE(log_.Contains("not-the-pw-5150"));
  // The last info line is still the one from closing p, so the refused open added none.
  EXPECT_EQ(log_.Texts(LogLevel::kInfo).back(), "[db closed] mysql");
}

TEST_F(DbTest, KilledIdleConnectionIsReplacedOnce) {
  const std::string insert = "INSERT INTO db_test_t (id) VALUES (?)";
  struct Case {
    const char* name;
    std::function<utils::Error(db::Pool&)> run;
    bool ping_first = false;  // the pool pings it too, as after a long idle time
    bool warm = false;        // the statement was prepared on the connection before
  };
  // Wrong rows are turned into an Error so that a query fits the same signature as the exec and
  // batch runners.
  auto select_one = [](db::Pool& p) {
    db::Rows rows;
    utils::Error err = db::DoQuery(p, "SELECT 1", {}, &rows);
    if (err.ok() && rows != db::Rows{{"1"}}) return utils::Error("unexpected rows");
    return err;
  };
  const Case cases[] = {
      {"query", select_one},
      {"query on a statement prepared before", select_one, false, true},
      {"exec", [&](db::Pool& p) { return db::DoExec(p, insert, {int64_t{1}}); }},
      {"batch", [&](db::Pool& p) { return db::DoExecBatch(p, {insert}, {{int64_t{2}}}); }},
      {"exec on a connection also pinged",
       [&](db::Pool& p) { return db::DoExec(p, insert, {int64_t{3}}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With one connection at most, the one whose id is read and killed is also the one the next
    // statement would be given.
    db::PoolPtr p = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1);
    // With a threshold of 0 seconds any idle connection counts as idle for long.
    if (c.ping_first) p->SetPingAfterIdleForTest(std::chrono::seconds(0));
    if (c.warm) {
      ASSERT_TRUE(c.run(*p).ok());
    }
    std::string id = ConnectionId(*p);
    Sql("morla_log", "KILL CONNECTION " + id);
    log_.Clear();
    utils::Error err = c.run(*p);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
    // A different id shows that the statement succeeded on a new connection.
    EXPECT_NE(ConnectionId(*p), id);
    db::CloseDB(p);
  }
  // One id from each of the three inserting cases, so none of the inserts was lost along with the
  // killed connection.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(DbTest, StatementLostInFlightIsNotRetried) {
  // Kills the connection only once the server shows the statement running. If it does not show up,
  // nothing is killed and the query sleeps to its end, which fails the test below.
  std::thread killer([] {
    std::string id = RunningStatement("SELECT SLEEP(60)");
    if (!id.empty()) Sql("morla_log", "KILL CONNECTION " + id);
  });
  auto start = std::chrono::steady_clock::now();
  db::Rows rows;
  utils::Error err = db::DoQuery(*pool_, "SELECT SLEEP(60)", {}, &rows);
  killer.join();
  EXPECT_FALSE(err.ok());
  // Finding the statement may take up to 30 s, and a second run would add another 60 s, so 45 s
  // lies between the two outcomes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45)) << "run again";
  EXPECT_EQ(log_.Texts(LogLevel::kTrace).size(), 1u);
}

// The job's slice queries and commits may take minutes: only the DSN sets a
// limit on how long a statement may run.
TEST_F(DbTest, StatementHasNoTimeLimitUnlessTheDsnSetsOne) {
  db::Rows rows;
  utils::Error err = db::DoQuery(*pool_, "SELECT SLEEP(35)", {}, &rows);
  EXPECT_TRUE(err.ok()) << err.Text();
  // SLEEP returns 0 when it ran to its end and 1 when it was interrupted.
  EXPECT_EQ(rows, db::Rows{{"0"}});
}

// Runs "SELECT NEXTVAL(db_test_seq), SLEEP(seconds)" through each runner:
// every run takes one number of the sequence before it sleeps.
const char kCountedSleep[] = "SELECT NEXTVAL(db_test_seq), SLEEP(?)";

// These three share one signature so that the table in the next test can hold them as plain
// function pointers.
utils::Error QuerySleep(db::Pool& p, int64_t seconds) {
  db::Rows rows;
  return db::DoQuery(p, kCountedSleep, {seconds}, &rows);
}
utils::Error ExecSleep(db::Pool& p, int64_t seconds) {
  return db::DoExec(p, kCountedSleep, {seconds});
}
utils::Error BatchSleep(db::Pool& p, int64_t seconds) {
  return db::DoExecBatch(p, {kCountedSleep}, {{seconds}});
}

// A statement cut by the DSN's read limit fails once, after about that limit,
// and is never run a second time.
TEST_F(DbTest, TimedOutStatementFailsOnceAndIsNotRepeated) {
  // NOCACHE makes next_not_cached_value move by one for each NEXTVAL; with a cache it would jump
  // by a whole block. OR REPLACE copes with a sequence left by a run that stopped early.
  Sql("morla_log", "CREATE OR REPLACE SEQUENCE db_test_seq NOCACHE");
  struct Case {
    const char* name;
    utils::Error (*run)(db::Pool&, int64_t);
  };
  // Each runner first runs the statement quickly, so that a query finds it
  // kept prepared: the execution is then the first packet of the slow run.
  const Case cases[] = {
      {"query on a kept statement", QuerySleep}, {"exec", ExecSleep}, {"batch", BatchSleep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::PoolPtr p = db::OpenDB(Env("MORLA_DSN_LOG") + "?readTimeout=2s", 0, 1, 1);
    ASSERT_TRUE(c.run(*p, 0).ok());
    const std::string sequence = "SELECT next_not_cached_value FROM db_test_seq";
    // Read after the quick run, which takes a number of its own.
    const int64_t before = std::stoll(Sql("morla_log", sequence).at(0));
    auto start = std::chrono::steady_clock::now();
    utils::Error err = c.run(*p, 10);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err.ok());
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LE(took, std::chrono::seconds(8));  // cut by the limit, not at the statement's end
    // A statement repeated after its 2 s limit would end after about 4 s, still within the 8 s
    // above, so only this count reveals a second run. Sequence numbers are not given back on
    // rollback, so the batch is counted too.
    EXPECT_EQ(std::stoll(Sql("morla_log", sequence).at(0)) - before, 1);  // one run only
    db::CloseDB(p);
  }
  Sql("morla_log", "DROP SEQUENCE db_test_seq");
}

// A reader's pool has the server stop what the client gave up on: after the
// read limit no statement is left running, so a retry does not run beside it.
TEST_F(DbTest, ReaderStatementEndsInTheServerAtTheReadLimit) {
  // Minutes of work for the server, checked for its end row by row.
  const std::string text = "SELECT MAX(MD5(seq)) FROM seq_1_to_100000000000";
  // Unlike OpenDB, this also sets the limit in the server session: readTimeout=2s shows up as a
  // max_statement_time of 2 seconds further down.
  db::PoolPtr p = db::OpenReaderDB(Env("MORLA_DSN_LOG") + "?readTimeout=2s", 0, 1, 1);
  auto start = std::chrono::steady_clock::now();
  db::Rows rows;
  EXPECT_FALSE(db::Query(*p, text, {}, &rows).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Without the limit the statement would run on for minutes.
  const std::string left =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE info = '" + text + "'";
  bool gone = false;
  // The server may need a moment to notice the limit, so this polls for at least 200 x 50 ms = 10
  // s before giving up.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = Sql("morla_log", left).at(0) == "0";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // The limit is the reader pool's own: a plain pool lets a statement run.
  db::Rows limit;
  ASSERT_TRUE(db::Query(*p, "SELECT @@max_statement_time", {}, &limit).ok());
  EXPECT_EQ(limit, db::Rows{{"2.000000"}});
  ASSERT_TRUE(db::Query(*pool_, "SELECT @@max_statement_time", {}, &limit).ok());
  EXPECT_EQ(limit, db::Rows{{"0.000000"}});
  db::CloseDB(p);
}

TEST_F(DbTest, StatementsSucceedAfterTheServerRestarts) {
  db::PoolPtr p = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 4, 4);
  // Leave two idle connections in the pool.
  std::thread t([&] { ConnectionId(*p); });
  ConnectionId(*p);
  t.join();
  // One statement in flight while the server goes down: it fails (once), and
  // without a time limit it does not hang either.
  log_.Clear();
  // Written by the sleeper thread and read only after join, so it needs no lock.
  utils::Error in_flight;
  std::thread sleeper([&] {
    db::Rows rows;
    in_flight = db::DoQuery(*p, "SELECT SLEEP(60)", {}, &rows);
  });
  // The restart must hit a statement that has already reached the server, so wait until it is
  // listed as running.
  const std::string running = RunningStatement("SELECT SLEEP(60)");
  EXPECT_NE(running, "");
  // Found relative to this source file, so the source tree must still be where it was compiled.
  std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "../../scripts/test-env.sh";
  std::string cmd = script.string() + " restart-mysql '" + Env("MORLA_TEST_ENV") + "' >/dev/null";
  const int restarted = std::system(cmd.c_str());
  // If the restart failed, the statement is still sleeping; killing its connection saves join from
  // waiting out the 60 s.
  if (restarted != 0 && !running.empty()) Sql("morla_log", "KILL CONNECTION " + running);
  sleeper.join();
  // Checked only after join: a failed ASSERT returns from the test, and destroying a thread that
  // was not joined ends the whole program.
  ASSERT_EQ(restarted, 0);
  EXPECT_FALSE(in_flight.ok());
  EXPECT_EQ(log_.Texts(LogLevel::kTrace),
            std::vector<std::string>{"[sql]: SELECT SLEEP(60) args:"});
  log_.Clear();

  // The idle connections keep the statement prepared before the restart.
  EXPECT_NE(ConnectionId(*p), "");
  db::Rows rows;
  EXPECT_TRUE(db::DoQuery(*p, "SELECT 1", {}, &rows).ok());
  EXPECT_EQ(rows, db::Rows{{"1"}});
  EXPECT_TRUE(db::DoExecBatch(*p, {"INSERT INTO db_test_t (id) VALUES (?)"}, {{int64_t{8}}}).ok());
  EXPECT_TRUE(db::DoExec(*p, "UPDATE db_test_t SET name = 'r' WHERE id = 8", {}).ok());
  // Replacing the dead idle connections is not a failure for the callers, so nothing critical may
  // be logged.
  EXPECT_TRUE(log_.Texts(LogLevel::kCritical).empty());
  EXPECT_EQ(Ids(), std::vector<std::string>{"8"});
  db::CloseDB(p);
}

// The DSN's tls options reach the client: the harness's server has a
// certificate from an authority of its own (MORLA_MYSQL_TLS_CA).
TEST_F(DbTest, TlsAsTheDsnSays) {
  const std::string dsn = Env("MORLA_DSN_LOG");
  const std::string ca = Env("MORLA_MYSQL_TLS_CA");
  // connects says whether the first statement gets through and tls whether the session is
  // encrypted; tls has no meaning for a row that does not connect.
  struct Case {
    std::string options;
    bool connects;
    bool tls;
  } cases[] = {
      {"", true, false},
      {"?tls=true&tlsCA=" + ca, true, true},
      {"?tlsCA=" + ca, true, true},
      {"?tls=skip-verify", true, true},
      // The system's authorities do not know the harness's.
      {"?tls=true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    db::PoolPtr p = db::OpenDB(dsn + c.options, 0, 1, 1);
    db::Rows rows;
    // The connection is made here and not in OpenDB, so a refused certificate appears as this
    // statement's error. The server reports an empty Ssl_version for a session without TLS.
    utils::Error err = db::Query(*p, "SHOW SESSION STATUS LIKE 'Ssl_version'", {}, &rows);
    ASSERT_EQ(err.ok(), c.connects) << err.Text();
    if (c.connects) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(!rows[0][1].empty(), c.tls) << rows[0][1];
    }
    db::CloseDB(p);
  }
}

}  // namespace
