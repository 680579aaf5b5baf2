#include "utils/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "utils/log_flush.h"
#include "utils/testing/testing.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "log_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // Back to a console output on standard error for every level, as before.
  void TearDown() override {
    fs::path p = dir_ / "console.properties";
    std::ofstream(p) << "log4cplus.rootLogger=TRACE, C\n"
                        "log4cplus.appender.C=log4cplus::ConsoleAppender\n"
                        "log4cplus.appender.C.logToStdErr=true\n";
    EXPECT_TRUE(LoadLogConfig(p.string()).ok());
    fs::remove_all(dir_);
  }
  // Loads a configuration with one file output F at INFO writing the bare
  // messages to file, with the extra lines given.
  Error LoadFileConfig(const fs::path& file, const std::string& extra) {
    fs::path props = file.string() + ".properties";
    std::ofstream(props) << "log4cplus.rootLogger=INFO, F\n"
                            "log4cplus.appender.F=log4cplus::FileAppender\n"
                            "log4cplus.appender.F.File=" +
                                file.string() + "\n" + extra +
                                "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                                "log4cplus.appender.F.layout.ConversionPattern=%m%n\n";
    return LoadLogConfig(props.string());
  }
  fs::path dir_;
};

// Runs fn with standard error redirected to a file and returns what it wrote.
template <class Fn>
std::string CaptureStderr(const fs::path& file, Fn fn) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* f = std::fopen(file.c_str(), "w");
  dup2(fileno(f), STDERR_FILENO);
  fn();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(f);
  return ReadFile(file);
}

TEST_F(LogConfig, DefaultConsoleWritesEveryLevelToStandardError) {
  // Outcome of a failed load: the active (default) output stays.
  Error err = LoadLogConfig((dir_ / "missing.properties").string());
  ASSERT_FALSE(err.ok());
  std::string out = CaptureStderr(dir_ / "stderr.txt", [] {
    LogTrace("t-line");
    LogCritical("c-line");
  });
  EXPECT_NE(out.find("t-line"), std::string::npos) << out;
  EXPECT_NE(out.find("c-line"), std::string::npos) << out;
  EXPECT_TRUE(LogEnabled(LogLevel::kTrace));
}

// The service's sample: info and up to its file, warn and up to standard
// error; statement lines nowhere as shipped, and only to their own file once
// the "sql" logger is set to TRACE as the sample's comment says.
TEST_F(LogConfig, SampleSendsStatementLinesToTheirOwnFileOnlyWhenAsked) {
  const std::string shipped =
      ReadFile(fs::path(__FILE__).parent_path().parent_path() / "config/orvane-log.properties");
  ASSERT_FALSE(shipped.empty());
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "sql=TRACE" : "as shipped");
    std::string sample = shipped;
    const fs::path logs = dir_ / (traced ? "traced" : "shipped");
    for (size_t at; (at = sample.find("=/var/log/morla/")) != std::string::npos;)
      sample.replace(at, 16, "=" + logs.string() + "/");
    if (traced) {
      const std::string off = "log4cplus.logger.sql=INFO, TRACEFILE";
      ASSERT_NE(sample.find(off), std::string::npos);
      sample.replace(sample.find(off), off.size(), "log4cplus.logger.sql=TRACE, TRACEFILE");
    }
    fs::path props = logs.string() + ".properties";
    std::ofstream(props) << sample;
    ASSERT_TRUE(LoadLogConfig(props.string()).ok());

    std::string err_out = CaptureStderr(dir_ / "stderr.txt", [] {
      LogTrace("root-trace-line");
      LogSql("[sql]: select 2 args:");
      LogDebug("debug-line");
      LogInfo("info-line");
      LogError("error-line");
      LogCritical("critical-line");
      LogFlush();
    });
    std::string app = ReadFile(logs / "orvane.log");
    std::string trace = ReadFile(logs / "orvane-trace.log");
    for (const char* line : {"info-line", "error-line", "critical-line"})
      EXPECT_NE(app.find(line), std::string::npos) << line << "\n" << app;
    for (const char* line : {"[sql]", "debug-line", "root-trace-line"}) {
      EXPECT_EQ(app.find(line), std::string::npos) << line;
      EXPECT_EQ(err_out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(trace.find("[sql]: select 2 args:") != std::string::npos, traced) << trace;
    for (const char* line : {"root-trace-line", "debug-line", "info-line", "critical-line"})
      EXPECT_EQ(trace.find(line), std::string::npos) << line;
    EXPECT_NE(err_out.find("error-line"), std::string::npos) << err_out;
    EXPECT_EQ(err_out.find("info-line"), std::string::npos) << err_out;
  }
}

TEST_F(LogConfig, LogEnabledFollowsTheRootLevelUnlessCaptured) {
  fs::path props = dir_ / "info.properties";
  std::ofstream(props) << "log4cplus.rootLogger=INFO, N\n"
                          "log4cplus.appender.N=log4cplus::NullAppender\n";
  ASSERT_TRUE(LoadLogConfig(props.string()).ok());
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
  EXPECT_TRUE(LogEnabled(LogLevel::kInfo));
  EXPECT_TRUE(LogEnabled(LogLevel::kCritical));
  testing_util::LogCapture cap;
  EXPECT_TRUE(LogEnabled(LogLevel::kTrace));
  LogTrace("seen by the capture");
  EXPECT_TRUE(cap.Contains("seen by the capture"));
}

// A file output flushes every line by default. Ordinary threads keep that; a
// thread that defers its flush leaves its lines in the buffer until LogSync,
// and asks for a LogSync once per batch.
TEST_F(LogConfig, FileLinesAreFlushedAtOnceUnlessTheThreadDefers) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(LoadFileConfig(file, "").ok());
  LogInfo("plain one");
  EXPECT_EQ(ReadFile(file), "plain one\n");

  std::thread([&] {
    int scheduled = 0;
    LogDeferFlush([&] { ++scheduled; });
    EXPECT_FALSE(LogUnflushed());
    LogInfo("deferred one");
    LogInfo("deferred two");
    LogDebug("below the level");
    EXPECT_EQ(scheduled, 1);
    EXPECT_TRUE(LogUnflushed());
    EXPECT_EQ(ReadFile(file), "plain one\n");
    LogSync();
    EXPECT_FALSE(LogUnflushed());
    EXPECT_EQ(ReadFile(file), "plain one\ndeferred one\ndeferred two\n");
    LogInfo("deferred three");
    EXPECT_EQ(scheduled, 2) << "a new batch asks again";
    LogError("an error");
    EXPECT_EQ(ReadFile(file), "plain one\ndeferred one\ndeferred two\ndeferred three\nan error\n")
        << "an error line goes out at once, with the lines before it";
    LogInfo("deferred four");
    LogFlush();
    EXPECT_EQ(ReadFile(file),
              "plain one\ndeferred one\ndeferred two\ndeferred three\nan error\ndeferred four\n");
  }).join();

  // A line of another thread takes the deferred ones along, in their order.
  std::thread([&] {
    LogDeferFlush([] {});
    LogInfo("deferred five");
    std::thread([] { LogInfo("plain two"); }).join();
    EXPECT_FALSE(LogUnflushed());
  }).join();
  EXPECT_EQ(ReadFile(file),
            "plain one\ndeferred one\ndeferred two\ndeferred three\nan error\ndeferred four\n"
            "deferred five\nplain two\n");
}

// An output configured not to flush every line is left to its own rule.
TEST_F(LogConfig, OutputsThatBufferStayBuffered) {
  fs::path file = dir_ / "buffered.log";
  ASSERT_TRUE(LoadFileConfig(file, "log4cplus.appender.F.ImmediateFlush=false\n").ok());
  LogInfo("kept in the buffer");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(LogUnflushed());
}

TEST(LogCapture, KeepsLinesFromManyThreadsAndStopsWhenGone) {
  auto outer = std::make_unique<testing_util::LogCapture>();
  {
    testing_util::LogCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) LogDebug("thread " + std::to_string(t));
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(cap.Texts(LogLevel::kDebug).size(), 200u);
    EXPECT_TRUE(cap.Texts(LogLevel::kInfo).empty());
    cap.Clear();
    EXPECT_TRUE(cap.Lines().empty());
  }
  LogWarn("after");
  auto lines = outer->Lines();
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back().level, LogLevel::kWarn);
  EXPECT_EQ(lines.back().text, "after");
}

// A 0-7 severity read as a threshold keeps its meaning for lines at error,
// warning and debug (those a syslog-style setting is used for): a line
// passes when its severity is at most the setting's, out-of-range settings
// included.
TEST(LogLevelFromSyslogTest, ThresholdKeepsTheSeverityOrder) {
  for (int setting = -1; setting <= 9; ++setting) {
    for (int line : {3, 4, 7}) {
      EXPECT_EQ(LogLevelFromSyslog(line) >= LogLevelFromSyslog(setting), line <= setting)
          << "line " << line << ", setting " << setting;
    }
  }
  EXPECT_EQ(LogLevelFromSyslog(6), LogLevel::kInfo);  // the default setting
}

}  // namespace
}  // namespace utils
