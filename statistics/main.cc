// Entry of the statistics job: parses the command line, loads the profile,
// sets up logging, MySQL and Redis, takes the single-instance lock, runs the
// drivers of the run type and releases everything on the way out.
//
// Other modes: -recompute -from A -to B recomputes past hours, at most 744
// unless -max_hours allows more (see jobops/recompute.h); -status reports
// progress and lock (jobops/job_status.h); -rollup [-from D -to D] builds the
// rollups from the stored hourly rows (rollup/build.h).
//
// Exit status: 0 after a normal run (caught up, nothing to do, or refused
// because another instance runs here or holds the lease); 1 when set-up
// failed, a driver stopped on a failure or the lease was lost; 2 for bad
// options or a refused -recompute; 3 when the run was fine but the metrics
// file could not be written (a warning in the log).
//
// SIGHUP is ignored: a hang-up or a reload signal sent to every morla
// process must not cut an hour short. SIGTERM and SIGINT end the run.
//
// Under systemd the hours being computed are reported as the unit's status
// (hourloop/hour_status.h).
// With metrics_file set, every run that got past the lock (failed or not)
// ends by replacing that file; a start refused by the lock leaves the
// holder's figures alone, and -status never writes it.
#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/fence.h"
#include "statistics/common/instance_lock.h"
#include "statistics/common/marks_policy.h"
#include "statistics/common/settings.h"
#include "statistics/jobops/hour_range.h"
#include "statistics/jobops/job_metrics.h"
#include "statistics/jobops/job_status.h"
#include "statistics/jobops/recompute.h"
#include "statistics/retention/partitions.h"
#include "statistics/retention/retention.h"
#include "statistics/rollup/build.h"
#include "utils/cache/redis.h"
#include "utils/config.h"
#include "utils/db/db_mysql.h"
#include "utils/db/load_rows.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/util.h"
#include "utils/version/version_flags.h"

namespace common = statistics::common;

namespace {

constexpr const char* kDayProfile = "/opt/quend/morla3/statistics/day/config/profile.ini";
constexpr const char* kHourProfile = "/opt/quend/morla3/statistics/hour/config/profile.ini";
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitMetricsFile = 3;

// What the set-up opened, so that the exit sequence closes only that.
struct Opened {
  bool redisPool = false;
  bool redisConn = false;
  bool redisConnUserInfoDt = false;
  common::InstanceLock instanceLock;
};

enum class Mode { kRun, kRecompute, kStatus, kRollup };

struct Args {
  std::string config;
  Mode mode = Mode::kRun;
  std::string from, to;
  bool rangeGiven = false;
  int64_t maxHours = statistics::jobops::kMaxRecomputeHours;
  bool maxHoursGiven = false;
  statistics::hourloop::HourRange range;  // checked, for kRecompute
};

// What the run reports in the metrics file, and whether it is due.
struct RunRecord {
  std::string metricsFile;
  bool metricsDue = false;
  statistics::jobops::JobFigures figures;
};

void usage(FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tprofile path (default: the fixed profile of the run type)\n"
               "  -max_hours int\n"
               "    \twith -recompute: the most hours it may cover (default 744, 31 days)\n"
               "  -recompute -from \"YYYY-MM-DD HH:00:00\" -to \"YYYY-MM-DD HH:00:00\"\n"
               "    \trecompute past hours [from, to) of both drivers (UTC)\n"
               "  -rollup [-from YYYY-MM-DD -to YYYY-MM-DD]\n"
               "    \tbuild the daily and monthly rollups from the stored hourly rows\n"
               "  -status\n"
               "    \tprint the progress rows and the lock; exit 0 when healthy\n"
               "  -type int\n"
               "    \trun by day(1) or hour(2), default is by hour (default 2)\n"
               "  --version, --help\n"
               "    \tprint the version or this text and exit\n",
               prog);
}

// Refuses a combination of modes and range options that does not fit.
std::optional<int> checkMode(Args* args) {
  std::string why;
  if (args->mode == Mode::kRecompute) {
    why = statistics::jobops::ParseHourRange(args->from, args->to, &args->range);
    if (why.empty()) why = statistics::jobops::CheckRangeSize(args->range, args->maxHours);
    if (why.empty() && common::RUN_TYPE != 2) why = "-recompute needs run type 2";
  } else if (args->mode == Mode::kRollup) {
    why = statistics::rollup::CheckDates(args->from, args->to);
    if (why.empty() && args->maxHoursGiven) why = "-max_hours goes only with -recompute";
    if (why.empty() && common::RUN_TYPE != 2) why = "-rollup needs run type 2";
  } else if (args->rangeGiven) {
    why = "-from and -to go only with -recompute or -rollup";
  } else if (args->maxHoursGiven) {
    why = "-max_hours goes only with -recompute";
  }
  if (why.empty()) return std::nullopt;
  std::fprintf(stderr, "%s\n", why.c_str());
  return kExitUsage;
}

// Sets the mode once; a second, different mode is refused.
bool setMode(Args* args, Mode mode) {
  if (args->mode != Mode::kRun && args->mode != mode) {
    std::fprintf(stderr, "-recompute, -rollup and -status exclude each other\n");
    return false;
  }
  args->mode = mode;
  return true;
}

// The value of an integer flag; false (with the parser's message and the
// usage printed) when it is not an integer from min to INT32_MAX.
bool parseInt(const char* prog, const char* flag, const char* text, long long min, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < min || v > INT32_MAX) {
    std::fprintf(stderr, "invalid value \"%s\" for flag -%s: parse error\n", text, flag);
    usage(stderr, prog);
    return false;
  }
  *out = v;
  return true;
}

// Fills RUN_TYPE and *args; an exit status when the process must stop.
std::optional<int> parseArgs(int argc, char** argv, Args* args) {
  // -run_type is the name the run-type error line suggests; it sets -type.
  // One option a line.
  // clang-format off
  static const option kOptions[] = {{"type", required_argument, nullptr, 't'},
                                    {"run_type", required_argument, nullptr, 't'},
                                    {"config", required_argument, nullptr, 'c'},
                                    {"recompute", no_argument, nullptr, 'r'},
                                    {"from", required_argument, nullptr, 'f'},
                                    {"to", required_argument, nullptr, 'o'},
                                    {"status", no_argument, nullptr, 's'},
                                    {"max_hours", required_argument, nullptr, 'm'},
                                    {"rollup", no_argument, nullptr, 'u'},
                                    {nullptr, 0, nullptr, 0}};
  // clang-format on
  opterr = 1;
  int c;
  while ((c = getopt_long_only(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 't': {
        long long v = 0;
        if (!parseInt(argv[0], "type", optarg, INT32_MIN, &v)) return kExitUsage;
        common::RUN_TYPE = static_cast<int>(v);
        break;
      }
      case 'm': {
        long long v = 0;
        if (!parseInt(argv[0], "max_hours", optarg, 1, &v)) return kExitUsage;
        args->maxHours = v;
        args->maxHoursGiven = true;
        break;
      }
      case 'c':
        args->config = optarg;
        break;
      case 'r':
      case 's':
        if (!setMode(args, c == 'r' ? Mode::kRecompute : Mode::kStatus)) return kExitUsage;
        break;
      case 'u':
        if (!setMode(args, Mode::kRollup)) return kExitUsage;
        break;
      case 'f':
      case 'o':
        (c == 'f' ? args->from : args->to) = optarg;
        args->rangeGiven = true;
        break;
      default:
        usage(stderr, argv[0]);
        return kExitUsage;
    }
  }
  return checkMode(args);
}

utils::Error setupMorlaStatistics(const utils::IniDoc& doc, std::string* metricsFile) {
  utils::IniSection sec;
  if (auto err = doc.Section("morla_statistics", &sec); !err.ok()) return err;
  bool debug = sec.Bool("debug_mode", false);
  std::string pidFile = sec.String("pid_file");
  if (pidFile.empty()) return utils::Error("pid file name can't be empty!");
  std::string logFile = sec.String("log_file");
  if (logFile.empty()) return utils::Error("log file name can't be empty!");
  common::DebugMode = debug;
  common::PidFile = pidFile;
  common::LogFile = logFile;
  *metricsFile = sec.String("metrics_file");
  int64_t refresh = sec.Int("refresh_hours", common::RefreshHours);
  if (refresh < 0 || refresh > 24 * 31) return utils::Error("refresh_hours must be 0 to 744");
  common::RefreshHours = refresh;
  int64_t full = sec.Int("refresh_full_hours", common::RefreshFullHours);
  if (full < 0 || full > 24 * 31) return utils::Error("refresh_full_hours must be 0 to 744");
  common::RefreshFullHours = full;
  int64_t keep = sec.Int("keep_hourly_days", common::KeepHourlyDays);
  if (keep < 0 || keep > 36500) return utils::Error("keep_hourly_days must be 0 to 36500");
  common::KeepHourlyDays = keep;
  utils::LogInfo(std::string("[setup morla statistics] debug_mode:") + (debug ? "true" : "false") +
                 " PidFile:" + pidFile);
  return {};
}

void initLog() {
  if (auto err = utils::LoadLogConfig(common::LogFile); !err.ok())
    std::fprintf(stderr, "%s file:%s\n", err.Text().c_str(), common::LogFile.c_str());
}

db::PoolPtr openPool(const utils::IniDoc& doc, const std::string& name) {
  utils::IniSection sec;
  utils::Fatal(doc.Section(name, &sec));
  return db::OpenDB(sec.String("url"), sec.Int("max_life_time", 0), sec.Int("max_open_conns", 0),
                    sec.Int("max_idle_conns", 0));
}

utils::Error setupDB(const utils::IniDoc& doc) {
  common::DBmysqlLog = openPool(doc, "db_log");
  common::DBmysqlReport = openPool(doc, "db_report");
  common::DBmysqlUser = openPool(doc, "db_user");
  common::LoadLocal = db::LocalInfileAccepted(*common::DBmysqlReport);
  utils::LogInfo(common::LoadLocal
                     ? "[report rows] loaded with LOAD DATA LOCAL INFILE"
                     : "[report rows] inserted (the report database refuses local infile)");
  return {};
}

// An error (already on standard error; the entry logs it) when the marks'
// Redis may evict them; a warning when its policy cannot be read.
utils::Error checkMarksPolicy(cache::Conn* conn) {
  std::string policy;
  utils::Fatal(common::ReadMaxmemoryPolicy(conn, &policy));
  if (policy.empty()) {
    utils::LogWarn(
        "[redis] maxmemory-policy cannot be read (CONFIG and INFO refused); the operator marks "
        "need noeviction or a volatile-* policy");
    return {};
  }
  std::string refusal = common::MarksPolicyRefusal(policy);
  if (refusal.empty()) return {};
  std::fprintf(stderr, "%s\n", refusal.c_str());
  return utils::Error(refusal);
}

utils::Error setupRedis(const utils::IniDoc& doc, Opened* opened) {
  utils::IniSection sec;
  if (auto err = doc.Section("redis", &sec); !err.ok()) return err;
  cache::Init(sec.String("url"), sec.Int("max_idles", 3), sec.Int("idle_timeout", 240),
              common::RedisDBIndex);
  opened->redisPool = true;
  utils::Fatal(cache::Ping());

  utils::Error err;
  common::RedisConn = cache::Get();
  opened->redisConn = true;
  common::RedisConn.Do({"select", std::to_string(common::RedisDBIndex)}, &err);
  utils::Fatal(err);
  if (utils::Error refused = checkMarksPolicy(&common::RedisConn); !refused.ok()) return refused;
  bool fenced = false;
  err = common::FlushMarks(&common::RedisConn, "", &fenced);
  if (fenced) return err;
  if (!err.ok()) throw utils::FatalError(err);  // reported by FlushMarks
  utils::LogInfo("[redis db]:" + std::to_string(common::RedisDBIndex));

  common::RedisConnUserInfoDt = cache::Get();
  opened->redisConnUserInfoDt = true;
  common::RedisConnUserInfoDt.Do({"select", "1"}, &err);
  utils::Fatal(err);
  utils::LogInfo("[redis db]:1");
  return {};
}

utils::Error setupApplication(const utils::IniDoc& doc, Opened* opened) {
  if (auto err = setupDB(doc); !err.ok()) return err;
  return setupRedis(doc, opened);
}

// Runs the drivers of the run type; false when one stopped on a failure. A
// run that lost its lease in the first driver touches nothing more. The
// months ahead are made before the hours and old ones dropped after them,
// outside every hour's transaction.
bool run(int runType, statistics::jobops::JobFigures* figures) {
  if (runType != 2) return true;
  statistics::retention::KeepMonthsAhead();
  bool hourOk = statistics::biz_hour::Start(&figures->hour);
  if (common::RunLease->Lost()) return false;
  bool rootOk = statistics::biz_hour_root::Start(&figures->overview);
  if (!hourOk || !rootOk || common::RunLease->Lost()) return false;
  return common::KeepHourlyDays == 0 || statistics::retention::DropOldHours(common::KeepHourlyDays);
}

void releaseResource(Opened* opened) {
  if (common::DBmysqlLog) db::CloseDB(common::DBmysqlLog);
  if (common::DBmysqlReport) db::CloseDB(common::DBmysqlReport);
  if (common::DBmysqlUser) db::CloseDB(common::DBmysqlUser);
  if (opened->redisConn) {
    common::RedisConn.Close();
    utils::LogInfo("[redis conn close]:" + std::to_string(common::RedisDBIndex));
  }
  if (opened->redisConnUserInfoDt) {
    common::RedisConnUserInfoDt.Close();
    utils::LogInfo("[redis conn close]:1");
  }
  if (opened->redisPool) cache::Close();
  common::RunLease = nullptr;
  opened->instanceLock.Release();  // frees the lease and the pid file only when held
}

void doPanic(const std::string& what) {
  if (!what.empty()) utils::LogCritical(what);
  utils::LogCritical(utils::StackTrace(false));
}

int body(const Args& args, Opened* opened, RunRecord* record) {
  utils::LogInfo("Run by type " + std::to_string(common::RUN_TYPE) + ". (1 for day, 2 for hour)");
  std::string profile =
      !args.config.empty() ? args.config : (common::RUN_TYPE == 1 ? kDayProfile : kHourProfile);
  utils::Config cfg = utils::NewConfig(profile);
  utils::IniDoc doc;
  if (auto err = cfg.Load(&doc); !err.ok()) {
    utils::LogCritical(err.Text());
    return kExitFailed;
  }
  utils::MakeDefaultConfig(cfg);
  if (auto err = setupMorlaStatistics(doc, &record->metricsFile); !err.ok()) {
    utils::LogCritical(err.Text());
    return kExitFailed;
  }
  initLog();

  if (common::RUN_TYPE == 1) {
    common::RedisDBIndex = 2;
  } else if (common::RUN_TYPE == 2) {
    common::RedisDBIndex = 3;
  } else {
    utils::LogError(
        "命令行参数错误，请传入正确的参数。eg. -run_type=1 (1：按天统计 2：按小时统计)");
    return kExitUsage;
  }
  utils::LogInfo(std::string("Start morla statistics, version:") + common::kVersion);
  if (args.mode == Mode::kStatus) {
    common::DBmysqlReport = openPool(doc, "db_report");
    return statistics::jobops::RunStatus(common::PidFile, stdout);
  }

  // Before any Redis set-up, so that a refused start never flushes the
  // running instance's index.
  record->metricsDue = true;
  common::LeaseSettings lease;
  utils::Error lockErr =
      common::ReadLeaseSettings(doc, common::LeaseName(common::RUN_TYPE), &lease);
  auto locked = !lockErr.ok() ? common::InstanceLock::Result::kError
                              : opened->instanceLock.Acquire(common::PidFile, lease, &lockErr);
  if (locked == common::InstanceLock::Result::kError) {
    utils::LogCritical(lockErr.Text());
    return kExitFailed;
  }
  if (locked != common::InstanceLock::Result::kAcquired) {
    std::string refusal = common::RefusalLine(locked, opened->instanceLock.holder());
    utils::LogInfo(refusal);
    if (locked == common::InstanceLock::Result::kHeldElsewhere)
      std::fprintf(stderr, "%s\n", refusal.c_str());
    record->metricsDue = false;
    if (args.mode == Mode::kRollup) {
      std::fprintf(stderr, "-rollup refused: another instance holds the lock\n");
      return kExitUsage;
    }
    if (args.mode != Mode::kRecompute) return kExitOk;
    std::fprintf(stderr, "-recompute refused: another instance holds the lock\n");
    return kExitUsage;
  }
  common::RunLease = &opened->instanceLock.lease();

  if (auto err = setupApplication(doc, opened); !err.ok()) {
    utils::LogCritical(err.Text());
    return kExitFailed;
  }
  if (args.mode == Mode::kRecompute) {
    int rc = statistics::jobops::RunRecompute(args.range, &record->figures);
    record->metricsDue = rc != kExitUsage;
    return rc == kExitOk && common::RunLease->Lost() ? kExitFailed : rc;
  }
  if (args.mode == Mode::kRollup) {
    record->metricsDue = false;
    int rc = statistics::rollup::RunRollup(args.from, args.to);
    return rc == kExitOk && common::RunLease->Lost() ? kExitFailed : rc;
  }
  bool ok = run(common::RUN_TYPE, &record->figures);
  return ok && !common::RunLease->Lost() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version =
      std::string("statistics ") + MORLA_VERSION + " (job version " + common::kVersion + ")";
  if (auto rc = utils::AnswerInfoFlags(argc, argv, version, usage)) return *rc;
  ::signal(SIGHUP, SIG_IGN);
  common::RUN_TYPE = 2;
  Args args;
  if (auto rc = parseArgs(argc, argv, &args)) return *rc;

  auto started = std::chrono::steady_clock::now();
  Opened opened;
  RunRecord record;
  int status = kExitOk;
  std::optional<std::string> failure;
  try {
    status = body(args, &opened, &record);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = std::string();
  }
  if (failure) status = kExitFailed;
  if (record.metricsDue && !record.metricsFile.empty()) {
    auto& f = record.figures;
    f.exitStatus = status;
    f.endedAtUnix = ::time(nullptr);
    f.durationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!statistics::jobops::WriteJobMetrics(record.metricsFile, f) && status == kExitOk) {
      status = kExitMetricsFile;
    }
  }
  releaseResource(&opened);
  if (failure) doPanic(*failure);
  utils::LogFlush();
  return status;
}
