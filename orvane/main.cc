// Entry of the statistics query service: loads the profile, sets up logging,
// opens the MySQL and Redis pools, starts the HTTP(S) listener and serves
// until SIGINT or SIGTERM; SIGHUP reloads the profile (orvane/service/reload.h).
// Under systemd it reports readiness, status and watchdog pings, and serves
// the listening sockets passed to it (utils/service_manager.h).
//
//   orvane [-config PATH]   (default /opt/quend/morla3/orvane/config/profile.ini)
//
// Exit status: 0 after an end signal; 1 when the start-up fails (profile,
// sections, pools, Redis, URLs, or a listener that cannot open); 2 for a bad
// command line.
#include <getopt.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvane/common/common.h"
#include "orvane/common/tenant_scope.h"
#include "orvane/console/console.h"
#include "orvane/controllers/biz/base.h"
#include "orvane/controllers/ops.h"
#include "orvane/controllers/router.h"
#include "orvane/metrics/readiness.h"
#include "orvane/metrics/registry.h"
#include "orvane/models/complete_through.h"
#include "orvane/service/reload.h"
#include "orvane/service/supervisor.h"
#include "orvane/web/conn_limit.h"
#include "orvane/web/server.h"
#include "orvane/web/web.h"
#include "utils/cache/local_copy.h"
#include "utils/cache/redis.h"
#include "utils/cache/tracking.h"
#include "utils/config.h"
#include "utils/db/db_mysql.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/service_manager.h"
#include "utils/util.h"
#include "utils/version/version_flags.h"

namespace {

constexpr const char* kVersion = ORVANE_VERSION;
constexpr const char* kDefaultProfile = "/opt/quend/morla3/orvane/config/profile.ini";
// How long the requests in flight may take to finish after an end signal.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Redis: the limit of a connect and of each command (INI key timeout_ms), and
// how long the cache stays off after the server failed to answer.
constexpr int64_t kRedisTimeoutMs = 250;
constexpr auto kRedisCoolDown = std::chrono::milliseconds(5000);
// MiB of cached answers kept in the process (INI key local_cache_mb; 0: none).
constexpr int64_t kLocalCacheMb = 64;
// How often the progress rows behind "X-Data-Complete-Through" are read.
constexpr auto kCompleteThroughPeriod = std::chrono::seconds(5);

// Listen settings of the entry, read by setupHttp and used by run.
struct ListenSettings {
  std::string http_addr;
  int64_t nerva_loglevel = 6;
  bool nerva_enable_https = false;
  bool nerva_graceful = false;  // read; the listener has no graceful-restart mode
  std::string nerva_https_addr;
  int64_t nerva_https_port = 0;
  std::string nerva_https_certfile;
  std::string nerva_https_keyfile;
  int64_t threads = 0;  // handler threads; 0: the server's default
  int64_t max_conns = 10000;
  int64_t header_timeout = 10;  // seconds
  int64_t queue_limit = 0;      // requests waiting for a handler; 0: 32 x threads
  int64_t queue_timeout = 10;   // seconds a request may wait for a handler
  int64_t auth_conns = 1024;    // connections to the authentication service at most
  std::vector<int> listen_fds;  // passed by the service manager
  std::chrono::milliseconds stall_loop_after{0};  // test hook, see ServerOptions
};

bool redis_opened = false;

// The copy of cached answers in the process and the connection that keeps it
// exact; both null when local_cache_mb is 0.
struct LocalCache {
  std::unique_ptr<cache::LocalCopy> copy;
  std::unique_ptr<cache::Tracking> tracking;  // declared last: stopped first
};

// The progress of the report tables that every statistics answer names.
std::unique_ptr<orvane::models::CompleteThroughWatch> completeThrough;

utils::Error setupOrvane(const utils::IniDoc& doc) {
  utils::IniSection sec;
  if (auto err = doc.Section("orvane", &sec); !err.ok()) return err;
  // A profile without the key authenticates; only an explicit false turns the
  // check off.
  orvane::common::AuthMode = sec.Bool("auth_mode", true);
  orvane::common::LogFile = sec.String("log_file");
  orvane::common::OverviewStdout = sec.Bool("overview_stdout", false);
  // Seconds one call to the authentication service may take; a value that is
  // missing, not a number or not positive keeps the 30 s default.
  int64_t auth_timeout = sec.Int("auth_timeout", 30);
  if (auth_timeout > 0) orvane::common::AuthTimeout = std::chrono::seconds(auth_timeout);
  std::string allow = sec.String("private_allow");
  if (!allow.empty()) {
    std::vector<std::string> ranges;
    if (auto err = orvane::common::ParseAllowList(allow, &ranges); !err.ok()) return err;
    orvane::common::PrivateAllow = std::move(ranges);
  }
  orvane::common::TenantScope scope;
  if (auto err = orvane::common::ReadTenantScope(sec, &scope); !err.ok()) return err;
  orvane::common::SetScope(std::move(scope));
  return utils::Error();
}

void initLog() {
  if (auto err = utils::LoadLogConfig(orvane::common::LogFile); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
  }
}

void openPool(const utils::IniDoc& doc, const char* name, db::PoolPtr* pool) {
  utils::IniSection sec;
  utils::Fatal(doc.Section(name, &sec));
  *pool = db::OpenReaderDB(sec.String("url"), sec.Int("max_life_time", 0),
                           sec.Int("max_open_conns", 0), sec.Int("max_idle_conns", 0));
}

utils::Error setupDB(const utils::IniDoc& doc) {
  openPool(doc, "db_log", &orvane::common::DBmysqlLog);
  openPool(doc, "db_report", &orvane::common::DBmysqlReport);
  openPool(doc, "db_user", &orvane::common::DBmysqlUser);
  return utils::Error();
}

utils::Error setupRedis(const utils::IniDoc& doc) {
  utils::IniSection sec;
  if (auto err = doc.Section("redis", &sec); !err.ok()) return err;
  int64_t timeout_ms = sec.Int("timeout_ms", kRedisTimeoutMs);
  if (timeout_ms < 1) timeout_ms = kRedisTimeoutMs;
  cache::PoolOptions opts;
  opts.connect_timeout = opts.command_timeout = std::chrono::milliseconds(timeout_ms);
  opts.cool_down = kRedisCoolDown;
  cache::Init(sec.String("url"), sec.Int("max_idles", 3), sec.Int("idle_timeout", 240), 4, opts);
  redis_opened = true;
  return cache::Ping();
}

void setupLocalCache(const utils::IniDoc& doc, LocalCache* local) {
  utils::IniSection sec;
  if (!doc.Section("redis", &sec).ok()) return;
  const int64_t mb = sec.Int("local_cache_mb", kLocalCacheMb);
  if (mb <= 0) return;
  local->copy = std::make_unique<cache::LocalCopy>(static_cast<size_t>(mb) << 20);
  local->tracking = std::make_unique<cache::Tracking>(local->copy.get(), cache::DialSocket,
                                                      cache::CommandTimeout());
}

utils::Error setupHttp(const utils::IniDoc& doc, ListenSettings* ls) {
  utils::IniSection sec;
  if (auto err = doc.Section("http", &sec); !err.ok()) return err;
  std::string addr = sec.String("addr");
  if (addr.empty()) return utils::Error("Http addr can't be empty!");
  bool show_req = sec.Bool("show_req", false);
  bool show_rsp = sec.Bool("show_rsp", false);
  utils::LogInfo("[setup http] addr:'" + addr + "', show: [" + (show_req ? "true" : "false") +
                 ", " + (show_rsp ? "true" : "false") + "]");
  ls->http_addr = addr;
  orvane::biz::ShowReqBody = show_req;
  orvane::biz::ShowRspBody = show_rsp;
  ls->nerva_loglevel = sec.Int("nerva_loglevel", 6);
  ls->nerva_enable_https = sec.Bool("nerva_enable_https", false);
  ls->nerva_graceful = sec.Bool("nerva_graceful", false);
  ls->nerva_https_addr = sec.String("nerva_https_addr");
  ls->nerva_https_port = sec.Int("nerva_https_port", 0);
  ls->nerva_https_certfile = sec.String("nerva_https_certfile");
  ls->nerva_https_keyfile = sec.String("nerva_https_keyfile");
  ls->threads = sec.Int("threads", 0);
  ls->max_conns = sec.Int("max_conns", 10000);
  if (ls->max_conns <= 0) ls->max_conns = 10000;
  ls->header_timeout = sec.Int("header_timeout", 10);
  if (ls->header_timeout <= 0) ls->header_timeout = 10;
  ls->queue_limit = sec.Int("queue_limit", 0);
  if (ls->queue_limit < 0) ls->queue_limit = 0;
  ls->queue_timeout = sec.Int("queue_timeout", 10);
  if (ls->queue_timeout <= 0) ls->queue_timeout = 10;
  orvane::console::Enabled = sec.Bool("console", true);
  ls->auth_conns = sec.Int("auth_conns", 1024);
  if (ls->auth_conns <= 0) ls->auth_conns = 1024;
  return utils::Error();
}

utils::Error setupURL(const utils::IniDoc& doc) {
  utils::IniSection sec;
  utils::Fatal(doc.Section("url", &sec));
  orvane::common::URL_GET_PROJECT_LIST = sec.String("url_get_project_list");
  orvane::common::URL_GET_UNFINISHED_TASK_TRAFFIC = sec.String("url_get_unfinished_task_traffic");
  orvane::common::URL_AUTH_MORLA = sec.String("url_auth_morla");
  if (orvane::common::URL_GET_PROJECT_LIST.empty()) {
    return utils::Error("URL_GET_PROJECT_LIST 未定义");
  }
  if (orvane::common::URL_GET_UNFINISHED_TASK_TRAFFIC.empty()) {
    return utils::Error("URL_GET_UNFINISHED_TASK_TRAFFIC 未定义");
  }
  if (orvane::common::URL_AUTH_MORLA.empty()) return utils::Error("URL_AUTH_MORLA 未定义");
  return utils::Error();
}

utils::Error setupApplication(const utils::IniDoc& doc, ListenSettings* ls) {
  if (auto err = setupDB(doc); !err.ok()) return err;
  if (auto err = setupRedis(doc); !err.ok()) return err;
  if (auto err = setupHttp(doc, ls); !err.ok()) return err;
  return setupURL(doc);
}

// Opens the listener and starts serving; the error of a listener that
// cannot open.
utils::Error run(const ListenSettings& ls, const orvane::web::Router& router,
                 orvane::metrics::Registry* registry, cache::LocalCopy* copy,
                 std::unique_ptr<orvane::web::Server>* server) {
  orvane::web::ServerOptions opts;
  opts.log_level = utils::LogLevelFromSyslog(ls.nerva_loglevel);
  opts.addr = ls.http_addr;
  opts.https = ls.nerva_enable_https;
  opts.https_host = ls.nerva_https_addr;
  opts.https_port = ls.nerva_https_port;
  opts.cert_file = ls.nerva_https_certfile;
  opts.key_file = ls.nerva_https_keyfile;
  opts.threads = static_cast<int>(ls.threads);
  opts.max_conns = static_cast<size_t>(ls.max_conns);
  opts.header_timeout = std::chrono::seconds(ls.header_timeout);
  opts.queue_limit = static_cast<size_t>(ls.queue_limit);
  opts.queue_timeout = std::chrono::seconds(ls.queue_timeout);
  opts.metrics = registry;
  opts.listen_fds = ls.listen_fds;
  opts.stall_loop_after = ls.stall_loop_after;
  opts.cache_dial = cache::DialSocket;  // cached answers are read ahead of their handlers
  opts.local_copy = copy;
  if (orvane::common::AuthMode) {  // tokens are checked from the socket threads
    opts.auth_url = orvane::common::URL_AUTH_MORLA.Get();
    opts.auth_timeout = orvane::common::AuthTimeout.load();
    opts.auth_conns = static_cast<size_t>(ls.auth_conns);
  }
  *server = std::make_unique<orvane::web::Server>(&router, opts);
  utils::Error err = (*server)->Start();
  utils::LogInfo("Run...");
  return err;
}

void releaseResource() {
  if (orvane::common::DBmysqlLog) db::CloseDB(orvane::common::DBmysqlLog);
  if (orvane::common::DBmysqlReport) db::CloseDB(orvane::common::DBmysqlReport);
  if (orvane::common::DBmysqlUser) db::CloseDB(orvane::common::DBmysqlUser);
  if (redis_opened) {
    cache::Close();
    redis_opened = false;
  }
}

// Steps 2 to 8 of the start; 0 after an end signal, 1 on a failed start.
// *stopped_clean is false when a request was still running at the end of the
// stop's grace period.
int start(const std::string& profile, ListenSettings ls, const orvane::web::Router& router,
          orvane::metrics::Registry* registry, LocalCache* local,
          std::unique_ptr<orvane::web::Server>* server, bool* stopped_clean) {
  utils::LogInfo(std::string("Start orvane, version:") + kVersion);
  utils::Config cfg = utils::NewConfig(profile);
  utils::MakeDefaultConfig(cfg);
  utils::IniDoc doc;
  if (auto err = cfg.Load(&doc); !err.ok()) {
    utils::LogCritical(err.Text());
    return 1;
  }
  if (auto err = setupOrvane(doc); !err.ok()) {
    utils::LogCritical(err.Text());
    return 1;
  }
  initLog();
  if (!orvane::common::AuthMode) {
    utils::LogWarn(
        "auth_mode is false: tokens are accepted without asking the authentication service, "
        "so every caller can read every company's figures");
  } else {
    const auto scope = orvane::common::Scope();
    utils::LogInfo(std::string("[setup orvane] tenant_scope: ") +
                   (scope->mode == orvane::common::ScopeMode::kOpen ? "open" : "company") +
                   ", operators: " + std::to_string(scope->operators.size()) +
                   ", scope_cache_seconds: " + std::to_string(scope->cache_for.count()));
  }
  if (auto err = setupApplication(doc, &ls); !err.ok()) {
    utils::LogCritical(err.Text());
    return 1;
  }
  setupLocalCache(doc, local);
  completeThrough = std::make_unique<orvane::models::CompleteThroughWatch>(
      orvane::common::DBmysqlReport, kCompleteThroughPeriod);
  orvane::models::CompleteThrough = completeThrough.get();
  if (auto err = run(ls, router, registry, local->copy.get(), server); !err.ok()) {
    utils::LogCritical(err.Text());
    return 1;
  }
  const std::string shown_addr =
      ls.listen_fds.empty()
          ? (ls.nerva_enable_https
                 ? ls.nerva_https_addr + ":" + std::to_string(ls.nerva_https_port) + " (https)"
                 : ls.http_addr)
          : "the passed socket, port " + std::to_string((*server)->Port());
  // Ready once listening and after the first MariaDB check, whatever it found:
  // /readyz and the status tell the state from here on.
  const orvane::metrics::Readiness first =
      orvane::metrics::CheckReadiness(orvane::common::DBmysqlReport.get());
  if (first.mysql != "ok") {
    utils::LogWarn("MariaDB (report) not ready at start: " +
                   (first.mysql_error.empty() ? first.mysql : first.mysql_error));
  }
  const std::string ready_status =
      "STATUS=" + orvane::service::StatusLine(shown_addr, 0, 0, first.mysql, first.redis);
  utils::Notify("READY=1\n" + ready_status);
  orvane::service::ProfileText running = doc.mutable_sections();
  {
    orvane::service::Supervisor supervisor(server->get(), registry, shown_addr);
    while (utils::WaitSignal() == SIGHUP) {
      utils::Notify("RELOADING=1\n" + utils::MonotonicUsec());
      utils::LogInfo("[reload] SIGHUP: reading " + profile + " again");
      if (auto err = orvane::service::Reload(profile, server->get(), &running); !err.ok()) {
        utils::LogError("[reload] profile refused, the running settings stay: " + err.Text());
      } else {
        utils::LogInfo("[reload] done");
      }
      utils::Notify("READY=1");
    }
    utils::Notify("STOPPING=1");
  }
  *stopped_clean = (*server)->Stop(kStopGrace);
  return 0;
}

void usage(FILE* out, const char* prog) {
  std::fprintf(out,
               "usage: %s [-config PATH]\n"
               "  -config PATH  profile (default %s)\n"
               "  --version     print the version, build type and commit and exit\n"
               "  --help        print this text and exit\n",
               prog, kDefaultProfile);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = utils::AnswerInfoFlags(argc, argv, std::string("orvane ") + kVersion, usage)) {
    return *rc;
  }
  utils::BlockEndSignals();  // before any thread, so that only the waiter sees them

  std::string profile = kDefaultProfile;
  static const option kOptions[] = {{"config", required_argument, nullptr, 'c'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 1;
  int c;
  while ((c = getopt_long_only(argc, argv, "", kOptions, nullptr)) != -1) {
    if (c != 'c') {
      usage(stderr, argv[0]);
      return 2;
    }
    profile = optarg;
  }
  if (optind < argc) {
    usage(stderr, argv[0]);
    return 2;
  }

  // Room for max_conns connections where the hard limit allows it; the
  // server caps its connections by what is left (conn_limit.h).
  orvane::web::RaiseDescriptorLimit();

  // The routes and the filter are fixed before the profile is read, and so
  // are the metrics' tables, one per route.
  orvane::metrics::Registry registry;
  orvane::web::Router router;
  orvane::controllers::setupFilter(&router);
  orvane::controllers::setupRoute(&router);
  orvane::controllers::setupOpsRoutes(&router, &registry);
  orvane::console::setupConsoleRoute(&router);
  registry.SetRoutes(router.Paths());

  // The sockets passed by the service manager are taken (and the variables
  // that name them cleared) before any thread starts.
  ListenSettings ls;
  ls.listen_fds = utils::ListenFds();
  // Test hook of the watchdog: the first event loop stalls this long after
  // the start.
  if (const char* stall = std::getenv("ORVANE_TEST_STALL_LOOP_MS")) {
    ls.stall_loop_after = std::chrono::milliseconds(std::atoll(stall));
  }

  LocalCache local;  // outlives the server, whose cache readers use it
  std::unique_ptr<orvane::web::Server> server;
  bool stopped_clean = true;
  int status = 1;
  std::string failure;  // a failure that reached the entry, with its stack
  try {
    status = start(profile, ls, router, &registry, &local, &server, &stopped_clean);
  } catch (const utils::FatalError&) {
    failure = utils::StackTrace(false);  // the failure itself is logged where it arose
    status = 1;
  } catch (const std::exception& e) {
    failure = std::string(e.what()) + "\n" + utils::StackTrace(false);
    status = 1;
  } catch (...) {
    failure = utils::StackTrace(false);
    status = 1;
  }
  if (server) stopped_clean = server->Stop(kStopGrace) && stopped_clean;
  local.tracking.reset();
  if (stopped_clean) {  // a handler still running may read it
    orvane::models::CompleteThrough = nullptr;
    completeThrough.reset();
  }
  releaseResource();
  if (!failure.empty()) utils::LogCritical(failure);
  utils::LogFlush();
  // A handler still stuck after the grace period must not hold the exit.
  if (!stopped_clean) std::_Exit(status);
  return status;
}
