// The "[sql]" statement lines follow the logging configuration: a real
// properties file, real statements against the harness's MariaDB, and the
// log file they produce. No log capture is installed here, since a capture
// lets every level through and would hide the configured levels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "utils/db/db_mysql.h"
#include "utils/log.h"
#include "utils/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_util::Env;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SqlTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sql_trace_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Back to every level on standard error, the output the other tests expect.
  void TearDown() override {
    fs::path p = dir_ / "console.properties";
    std::ofstream(p) << "log4cplus.rootLogger=TRACE, C\n"
                        "log4cplus.appender.C=log4cplus::ConsoleAppender\n"
                        "log4cplus.appender.C.logToStdErr=true\n";
    EXPECT_TRUE(utils::LoadLogConfig(p.string()).ok());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(SqlTraceTest, LinesFollowTheSqlLoggerLevelElseTheRoot) {
  struct Case {
    const char* root;
    const char* sql;  // level of log4cplus.logger.sql; empty: not set
    bool written;
  };
  const Case cases[] = {
      {"INFO", "TRACE", true}, {"TRACE", "", true}, {"TRACE", "TRACE", true},
      {"INFO", "INFO", false}, {"INFO", "", false}, {"TRACE", "INFO", false},
  };
  db::PoolPtr pool = db::OpenDB(Env("MORLA_DSN_LOG"), 0, 1, 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("root ") + c.root + ", sql " + (*c.sql ? c.sql : "unset"));
    const fs::path log = dir_ / ("case" + std::to_string(++n) + ".log");
    const fs::path props = dir_ / ("case" + std::to_string(n) + ".properties");
    {
      std::ofstream out(props);
      out << "log4cplus.rootLogger=" << c.root << ", F\n";
      if (*c.sql) out << "log4cplus.logger.sql=" << c.sql << "\n";
      out << "log4cplus.appender.F=log4cplus::FileAppender\n"
             "log4cplus.appender.F.File="
          << log.string()
          << "\nlog4cplus.appender.F.layout=log4cplus::PatternLayout\n"
             "log4cplus.appender.F.layout.ConversionPattern=%p %m%n\n";
    }
    ASSERT_TRUE(utils::LoadLogConfig(props.string()).ok());
    db::Rows rows;
    ASSERT_TRUE(db::DoQuery(*pool, "SELECT ?", {std::string("x")}, &rows).ok());
    EXPECT_EQ(rows, (db::Rows{{"x"}}));
    ASSERT_TRUE(db::DoExec(*pool, "DO ?", {int64_t{7}}).ok());
    utils::LogInfo("case done");
    utils::LogFlush();

    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("INFO case done\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("TRACE [sql]: SELECT ? args:x,\n") != std::string::npos, c.written) << text;
    EXPECT_EQ(text.find("TRACE [sql]: DO ? args:7,\n") != std::string::npos, c.written) << text;
    EXPECT_EQ(text.find(Env("MORLA_MYSQL_PASSWORD")), std::string::npos) << text;
  }
  db::CloseDB(pool);
}

}  // namespace
