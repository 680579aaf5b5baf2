// Integration-test helpers: a private directory with a profile, a logging
// configuration and a pid file for the built job; running the job (to its end,
// or started and collected later); resetting the harness's log and report
// tables.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "utils/dt.h"
#include "utils/testing/testing.h"

namespace statistics::testenv {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Start of the hour that began `back` hours before the current hour.
inline std::string HourStart(int back) {
  std::string hour = utils::GetNowUTC(utils::kDateTimeForm).substr(0, 13) + ":00:00";
  return utils::AddMinute(hour, -60 * back);
}

// The tests name their hours relative to the current one, so an hour that
// turns while a test runs would shift them under it. A test that starts
// close to the turn waits for it; every test takes well under the margin.
inline void WaitPastTheHourTurn() {
  constexpr int64_t kMargin = 150;  // seconds
  const std::string now = utils::GetNowUTC(utils::kDateTimeForm);
  const int64_t left =
      *utils::ParseDateTime(utils::AddMinute(HourStart(0), 60)) - *utils::ParseDateTime(now);
  if (left < kMargin) sleep(static_cast<unsigned>(left + 1));
}

inline std::string At(const std::string& hourStart, int minute, int second) {
  return utils::FormatDateTime(*utils::ParseDateTime(hourStart) + minute * 60 + second);
}

// The lines of log that hold part, in order.
inline std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

struct JobResult {
  int status = -1;
  std::string log;
  std::string out;
  std::string err;
};

class JobEnv {
 public:
  JobEnv() {
    WaitPastTheHourTurn();
    char tmpl[] = "/tmp/statistics-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    pidFile = dir_ + "/statistics.pid";
    logFile = dir_ + "/job.log";
    logConfig = dir_ + "/log.properties";
    std::ofstream(logConfig) << "log4cplus.rootLogger=INFO, F\n"
                                "log4cplus.appender.F=log4cplus::FileAppender\n"
                                "log4cplus.appender.F.File="
                             << logFile
                             << "\n"
                                "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                                "log4cplus.appender.F.layout.ConversionPattern=[%p] %m%n\n";
    profile = WriteProfile("profile.ini", "");
  }
  ~JobEnv() { std::filesystem::remove_all(dir_); }

  // A complete profile; extra replaces nothing, it is appended.
  std::string WriteProfile(const std::string& name, const std::string& extra) {
    using testing_util::Env;
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "[morla_statistics]\ndebug_mode = true\npid_file = " << pidFile
                        << "\nlog_file = " << logConfig << "\n"
                        << "[db_log]\nurl = " << Env("MORLA_DSN_LOG") << "\nmax_open_conns = 8\n"
                        << "[db_report]\nurl = " << Env("MORLA_DSN_REPORT") << "\n"
                        << "[db_user]\nurl = " << Env("MORLA_DSN_USER") << "\n"
                        << "[redis]\nurl = " << Env("MORLA_REDIS_URL") << "\n"
                        << extra;
    return path;
  }

  // Runs the job with args (the profile is added unless args hold -config).
  JobResult Run(std::vector<std::string> args) { return Wait(Start(std::move(args))); }

  // Starts the job as Run does and returns at once; Wait collects it.
  pid_t Start(std::vector<std::string> args) {
    bool hasConfig = false;
    for (const auto& a : args) hasConfig |= a.rfind("-config", 0) == 0;
    if (!hasConfig) {
      args.push_back("-config");
      args.push_back(profile);
    }
    std::filesystem::remove(logFile);
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(STATISTICS_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(STATISTICS_BIN, argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for a job started by Start; status -1 when a signal ended it.
  JobResult Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    JobResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.log = ReadFile(logFile);
    r.out = ReadFile(dir_ + "/stdout");
    r.err = ReadFile(dir_ + "/stderr");
    return r;
  }

  std::string pidFile, logFile, logConfig, profile;

 private:
  std::string dir_;
};

inline std::vector<std::string> Log(const std::string& sql) {
  return testing_util::Sql("morla_log", sql);
}
inline std::vector<std::string> Report(const std::string& sql) {
  return testing_util::Sql("morla_report", sql);
}

// A report row as Report gives it: the cells joined by tabs.
inline std::string row(std::initializer_list<std::string> cells) {
  std::string s;
  bool first = true;
  for (const auto& c : cells) {
    s += (first ? "" : "\t") + c;
    first = false;
  }
  return s;
}

// Empties every log and report table and sets both progress rows to "OK" at
// the given hours.
inline void ResetData(const std::string& hourly, const std::string& overview) {
  Log("truncate log_task_hour; truncate log_file; truncate log_package; truncate log_task;"
      "truncate log_op; truncate user; truncate company; truncate project;");
  Report(
      "truncate cr_data_by_root_user_hour; truncate cr_data_by_project_user_hour;"
      "truncate cr_overview; truncate user_info_dt; truncate cr_source_fingerprint;"
      "truncate cr_rollup_span; truncate cr_rollup_root_user; truncate cr_rollup_project;"
      "truncate cr_rollup_user; truncate cr_rollup_company; truncate cr_rollup_overview;"
      "truncate cr_source_watch; truncate cr_hourly_detail;"
      "delete from cr_report_status;"
      "insert into cr_report_status(status_id,status_code,status_dt,status_dt_tmp) values"
      "('002','OK','" +
      hourly + "',NULL),('003','OK','" + overview + "',NULL);");
}

// "status_code status_dt status_dt_tmp" of a progress row.
inline std::string Status(const std::string& id) {
  auto rows = Report(
      "select concat_ws(' ', status_code, status_dt, ifnull(status_dt_tmp,'NULL')) "
      "from cr_report_status where status_id='" +
      id + "'");
  return rows.empty() ? "" : rows[0];
}

}  // namespace statistics::testenv
