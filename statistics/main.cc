// Entry of the statistics job: parses the command line, loads the profile,
// sets up logging, MySQL and Redis, takes the single-instance lock, runs the
// drivers of the run type and releases everything on the way out.
//
// Exit status: 0 after a normal run (caught up, nothing to do, or refused
// because another instance runs here or holds the lease); 1 when set-up
// failed, a driver stopped on a failure or the lease was lost; 2 for a bad
// -type value.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "statistics/biz_hour/report_biz_hour.h"
#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/instance_lock.h"
#include "statistics/common/settings.h"
#include "utils/cache/redis.h"
#include "utils/config.h"
#include "utils/db/db_mysql.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/util.h"

namespace common = statistics::common;

namespace {

constexpr const char* kDayProfile = "/opt/quend/morla3/statistics/day/config/profile.ini";
constexpr const char* kHourProfile = "/opt/quend/morla3/statistics/hour/config/profile.ini";
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

// What the set-up opened, so that the exit sequence closes only that.
struct Opened {
  bool redisPool = false;
  bool redisConn = false;
  bool redisConnUserInfoDt = false;
  common::InstanceLock instanceLock;
};

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tprofile path (default: the fixed profile of the run type)\n"
               "  -type int\n"
               "    \trun by day(1) or hour(2), default is by hour (default 2)\n",
               prog);
}

// Fills RUN_TYPE and *config; an exit status when the process must stop.
std::optional<int> parseArgs(int argc, char** argv, std::string* config) {
  static const option kOptions[] = {{"type", required_argument, nullptr, 't'},
                                    {"config", required_argument, nullptr, 'c'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 1;
  int c;
  while ((c = getopt_long_only(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 't': {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
          std::fprintf(stderr, "invalid value \"%s\" for flag -type: parse error\n", optarg);
          usage(argv[0]);
          return kExitUsage;
        }
        common::RUN_TYPE = static_cast<int>(v);
        break;
      }
      case 'c':
        *config = optarg;
        break;
      default:
        usage(argv[0]);
        return kExitUsage;
    }
  }
  return std::nullopt;
}

utils::Error setupMorlaStatistics(const utils::IniDoc& doc) {
  utils::IniSection sec;
  if (auto err = doc.Section("morla_statistics", &sec)) return err;
  bool debug = sec.Bool("debug_mode", false);
  std::string pidFile = sec.String("pid_file");
  if (pidFile.empty()) return utils::Error("pid file name can't be empty!");
  std::string logFile = sec.String("log_file");
  if (logFile.empty()) return utils::Error("log file name can't be empty!");
  common::DebugMode = debug;
  common::PidFile = pidFile;
  common::LogFile = logFile;
  utils::LogInfo(std::string("[setup morla statistics] debug_mode:") + (debug ? "true" : "false") +
                 " PidFile:" + pidFile);
  return {};
}

void initLog() {
  if (auto err = utils::LoadLogConfig(common::LogFile))
    std::fprintf(stderr, "%s file:%s\n", err.Text().c_str(), common::LogFile.c_str());
}

db::PoolPtr openPool(const utils::IniDoc& doc, const std::string& name) {
  utils::IniSection sec;
  utils::CheckErr(doc.Section(name, &sec), 1);
  return db::OpenDB(sec.String("url"), sec.Int("max_life_time", 0), sec.Int("max_open_conns", 0),
                    sec.Int("max_idle_conns", 0));
}

utils::Error setupDB(const utils::IniDoc& doc) {
  common::DBmysqlLog = openPool(doc, "db_log");
  common::DBmysqlReport = openPool(doc, "db_report");
  common::DBmysqlUser = openPool(doc, "db_user");
  return {};
}

utils::Error setupRedis(const utils::IniDoc& doc, Opened* opened) {
  utils::IniSection sec;
  if (auto err = doc.Section("redis", &sec)) return err;
  cache::Init(sec.String("url"), sec.Int("max_idles", 3), sec.Int("idle_timeout", 240),
              common::RedisDBIndex);
  opened->redisPool = true;
  utils::CheckErr(cache::Ping(), 1);

  utils::Error err;
  common::RedisConn = cache::Get();
  opened->redisConn = true;
  common::RedisConn.Do({"select", std::to_string(common::RedisDBIndex)}, &err);
  utils::CheckErr(err, 1);
  common::RedisConn.Do({"flushdb"}, &err);
  utils::CheckErr(err, 1);
  utils::LogInfo("[redis db]:" + std::to_string(common::RedisDBIndex));

  common::RedisConnUserInfoDt = cache::Get();
  opened->redisConnUserInfoDt = true;
  common::RedisConnUserInfoDt.Do({"select", "1"}, &err);
  utils::CheckErr(err, 1);
  utils::LogInfo("[redis db]:1");
  return {};
}

utils::Error setupApplication(const utils::IniDoc& doc, Opened* opened) {
  if (auto err = setupDB(doc)) return err;
  return setupRedis(doc, opened);
}

// Runs the drivers of the run type; false when one stopped on a failure.
bool run(int runType) {
  if (runType != 2) return true;
  bool hourOk = statistics::biz_hour::Start();
  bool rootOk = statistics::biz_hour_root::Start();
  return hourOk && rootOk;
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

int body(const std::string& configPath, Opened* opened) {
  utils::LogInfo("Run by type " + std::to_string(common::RUN_TYPE) + ". (1 for day, 2 for hour)");
  std::string profile =
      !configPath.empty() ? configPath : (common::RUN_TYPE == 1 ? kDayProfile : kHourProfile);
  utils::Config cfg = utils::NewConfig(profile);
  utils::IniDoc doc;
  if (auto err = cfg.Load(&doc)) {
    utils::LogCritical(err.Text());
    return kExitFailed;
  }
  utils::MakeDefaultConfig(cfg);
  if (auto err = setupMorlaStatistics(doc)) {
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

  // Before any Redis set-up, so that a refused start never flushes the
  // running instance's index.
  common::LeaseSettings lease;
  utils::Error lockErr =
      common::ReadLeaseSettings(doc, common::LeaseName(common::RUN_TYPE), &lease);
  auto locked = lockErr ? common::InstanceLock::Result::kError
                        : opened->instanceLock.Acquire(common::PidFile, lease, &lockErr);
  if (locked == common::InstanceLock::Result::kError) {
    utils::LogCritical(lockErr.Text());
    return kExitFailed;
  }
  if (locked != common::InstanceLock::Result::kAcquired) {
    utils::LogInfo(common::RefusalLine(locked, opened->instanceLock.holder()));
    return kExitOk;
  }
  common::RunLease = &opened->instanceLock.lease();

  if (auto err = setupApplication(doc, opened)) {
    utils::LogCritical(err.Text());
    return kExitFailed;
  }
  bool ok = run(common::RUN_TYPE);
  return ok && !common::RunLease->Lost() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  common::RUN_TYPE = 2;
  std::string configPath;
  if (auto rc = parseArgs(argc, argv, &configPath)) return *rc;

  Opened opened;
  int status = kExitOk;
  std::optional<std::string> failure;
  try {
    status = body(configPath, &opened);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = std::string();
  }
  releaseResource(&opened);
  if (failure) {
    doPanic(*failure);
    status = kExitFailed;
  }
  utils::LogFlush();
  return status;
}
