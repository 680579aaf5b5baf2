#include "orvane/web/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <thread>

#include "orvane/web/auth_client.h"
#include "orvane/web/cache_reader.h"
#include "orvane/web/conn_limit.h"
#include "orvane/web/listener.h"
#include "orvane/web/server_impl.h"
#include "utils/log_flush.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORLA_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORLA_LSAN 1
#endif
#endif
#if MORLA_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace orvane::web {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Default queue bound per handler thread: high enough that ordinary bursts
// (a client pool of a hundred keep-alive connections on uncached routes, or
// a round of token checks that end together) only queue, low enough that an
// overload is shed at once instead of piling up work for clients gone.
constexpr size_t kQueuePerThread = 32;
// How long a stop waits for the first request of a connection accepted just
// before it.
constexpr std::chrono::milliseconds kFreshWait{1000};

int DefaultThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, 2 * cores);
}

namespace {

// Tells the leak checker of sanitizer builds that p is kept on purpose.
void IgnoreLeak([[maybe_unused]] const void* p) {
#if MORLA_LSAN
  __lsan_ignore_object(p);
#endif
}

// The key file must be its owner's alone, as SSH daemons require of theirs: a
// key that others on the host can read is no secret.
utils::Error CheckKeyMode(const std::string& key_file) {
  struct stat st {};
  if (::stat(key_file.c_str(), &st) != 0) return {};  // the load says why
  if ((st.st_mode & 077) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return utils::Error("https key '" + key_file + "': mode " + mode +
                      " lets group or others read it; chmod 600 it (owned by the service's user)");
}

// A server-side TLS context with the certificate chain and key of the files:
// TLS 1.2 and 1.3 only, with the current intermediate recommendation's
// ciphers (forward secrecy and AEAD only), the client's order preferred.
utils::Error LoadTls(const std::string& cert_file, const std::string& key_file,
                     std::shared_ptr<ssl::context>* out) {
  if (auto err = CheckKeyMode(key_file); !err.ok()) return err;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* native = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, kTls13Ciphers) != 1 || SSL_CTX_set_dh_auto(native, 1) != 1) {
    return utils::Error("https: the TLS library refused the cipher settings");
  }
  boost::system::error_code ec;
  tls->use_certificate_chain_file(cert_file, ec);
  if (ec) return utils::Error("https certificate '" + cert_file + "': " + ec.message());
  tls->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return utils::Error("https key '" + key_file + "': " + ec.message());
  *out = std::move(tls);
  return utils::Error();
}

}  // namespace

Server::Server(const Router* router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(router, std::move(opts))) {}

Server::~Server() {
  Stop();
  if (impl_->abandoned) {
    // Still in use by the stuck threads; deliberately never freed.
    IgnoreLeak(impl_.get());
    (void)impl_.release();
  }
}

unsigned short Server::Port() const { return impl_->port; }

const ServerOptions& Server::Options() const { return impl_->opts; }

size_t Server::QueuedForTest() const { return impl_->queued.load(); }

bool Server::Progressing(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.running) return false;
  auto post = [](auto& ex, auto fn) { net::post(ex, std::move(fn)); };
  bool ok = true;
  for (auto& loop : s.loops) ok = Beat(&loop->beat, post, loop->ioc, limit) && ok;
  return Beat(&s.pool_beat, post, *s.handlers, limit) && ok;
}

utils::Error Server::ReloadTls(const std::string& cert_file, const std::string& key_file) {
  Impl& s = *impl_;
  if (!std::atomic_load(&s.tls)) return utils::Error("not serving https");
  std::shared_ptr<ssl::context> tls;
  if (auto err = LoadTls(cert_file, key_file, &tls); !err.ok()) return err;
  std::atomic_store(&s.tls, std::move(tls));
  return utils::Error();
}

void Server::SetLogLevel(utils::LogLevel level) { impl_->log_level.store(level); }

utils::Error Server::Start() {
  Impl& s = *impl_;
  if (s.running) return utils::Error("server already running");
  std::string host, port;
  if (s.opts.https) {
    host = s.opts.https_host;
    port = std::to_string(s.opts.https_port);
    std::shared_ptr<ssl::context> tls;
    if (auto err = LoadTls(s.opts.cert_file, s.opts.key_file, &tls); !err.ok()) return err;
    s.tls = std::move(tls);
  } else {
    size_t colon = s.opts.addr.rfind(':');
    if (colon == std::string::npos)
      return utils::Error("listen: missing port in address '" + s.opts.addr + "'");
    host = s.opts.addr.substr(0, colon);
    port = s.opts.addr.substr(colon + 1);
  }
  s.loops.clear();
  const unsigned io = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < io; ++i) s.loops.push_back(std::make_unique<Loop>());
  utils::Error listen_err =
      s.opts.listen_fds.empty() ? Listen(&s, host, port) : Adopt(&s, s.opts.listen_fds);
  if (auto err = listen_err; !err.ok()) {
    s.acceptors.clear();
    s.loops.clear();
    return err;
  }
  int threads = s.opts.threads > 0 ? s.opts.threads : DefaultThreads();
  s.handlers = std::make_unique<net::thread_pool>(static_cast<size_t>(threads));
  s.queue_limit =
      s.opts.queue_limit > 0 ? s.opts.queue_limit : kQueuePerThread * static_cast<size_t>(threads);
  const size_t auth_per_loop = AuthConnsPerLoop(s.opts.auth_conns, s.loops.size(),
                                                DescriptorSoftLimit(), kDescriptorReserve);
  size_t auth_descriptors = 0;
  for (auto& loop : s.loops) {
    if (s.opts.cache_dial) {
      loop->reader = std::make_shared<CacheReader>(loop->ioc, s.handlers->get_executor(),
                                                   s.opts.cache_dial, s.opts.local_copy);
      // Dialled now: a reader that dialled at its first GET would send the
      // first burst of requests on its loop to the handler queue.
      loop->reader->Connect();
    }
    if (!s.opts.auth_url.empty()) {
      loop->auth = AuthClient::Make(loop->ioc, s.opts.auth_url, s.opts.auth_timeout, auth_per_loop);
      if (loop->auth) auth_descriptors += auth_per_loop;
    }
    loop->work.emplace(loop->ioc.get_executor());
  }
  // The loops' connections to the authentication service hold descriptors
  // too: the client connections get what is left of the budget.
  s.cap =
      ComputeCap(s.opts.max_conns, DescriptorSoftLimit(), kDescriptorReserve + auth_descriptors);
  for (auto& a : s.acceptors) Accept(&s, a.get());
  const int64_t now = SteadyMs();
  for (auto& loop : s.loops) loop->beat.last_ms = now;
  s.pool_beat.last_ms = now;
  if (s.opts.stall_loop_after.count() > 0) {
    auto timer = std::make_shared<net::steady_timer>(s.loops.front()->ioc, s.opts.stall_loop_after);
    timer->async_wait([&s, timer](boost::system::error_code) {
      s.Log(utils::LogLevel::kWarn, "[server] test hook: the first event loop stalls");
      while (!s.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  for (auto& loop : s.loops) {
    loop->thread = std::thread([l = loop.get()] {
      // The loop's log lines are flushed once per pass (utils/log_flush.h).
      utils::LogDeferFlush([l] { net::post(l->ioc, [] { utils::LogSync(); }); });
      l->ioc.run();
      utils::LogSync();
    });
  }
  s.running = true;
  return utils::Error();
}

bool Server::Stop(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (!s.running) return true;
  s.running = false;
  s.stopping = true;
  // Closed on their own thread; a connection accepted before the close has
  // its session (and counts as fresh) once the close has run.
  auto acceptors_open = std::make_shared<std::atomic<size_t>>(s.acceptors.size());
  for (auto& a : s.acceptors) {
    tcp::acceptor* acc = a.get();
    net::post(acc->get_executor(), [acc, acceptors_open] {
      boost::system::error_code ignored;
      acc->close(ignored);
      --*acceptors_open;
    });
  }
  // Checks in flight are refused at once: their requests are answered
  // within the grace period instead of waiting for the service.
  for (auto& loop : s.loops) {
    if (loop->auth) loop->auth->Close();
  }
  {
    std::lock_guard lock(s.mu);
    for (auto& w : s.sessions) {
      if (auto session = w.lock()) session->Shutdown();
    }
  }
  // Requests read are answered within grace; connections accepted just
  // before the stop get kFreshWait of it for their first request, so that a
  // client that connected but never sends does not hold the stop.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + grace;
  const auto fresh_deadline = start + std::min<std::chrono::milliseconds>(grace, kFreshWait);
  for (auto now = start; now < deadline && (*acceptors_open > 0 || s.busy > 0 ||
                                            (s.fresh > 0 && now < fresh_deadline));
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool drained = s.busy == 0;
  for (auto& loop : s.loops) {
    if (loop->reader) loop->reader->Close();
  }
  if (drained) s.handlers->join();  // nothing queued or running any more
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  if (drained) {
    for (auto& loop : s.loops) loop->thread.join();
  } else {
    s.Log(utils::LogLevel::kWarn,
          "[server] requests still running at the end of the grace period: " +
              std::to_string(s.busy.load()));
    // A stuck handler may hold a socket thread or a handler thread: the
    // threads, and the state they use, are left to the process's exit.
    for (auto& loop : s.loops) loop->thread.detach();
    s.abandoned = true;
  }
  return drained;
}

}  // namespace orvane::web
