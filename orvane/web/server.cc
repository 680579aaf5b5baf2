#include "orvane/web/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvane/metrics/registry.h"
#include "orvane/web/auth_client.h"
#include "orvane/web/cache_reader.h"
#include "orvane/web/conn_limit.h"
#include "orvane/web/framing.h"
#include "utils/log.h"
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
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
// A connection lives on one loop for good: its socket and stream are bound to
// that loop's executor by type, which spares every operation the cost of a
// type-erased executor.
using LoopSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using TcpStream = beast::basic_stream<tcp, net::io_context::executor_type>;

// Default queue bound per handler thread: high enough that ordinary bursts
// (a client pool of a hundred keep-alive connections on uncached routes, or
// a round of token checks that end together) only queue, low enough that an
// overload is shed at once instead of piling up work for clients gone.
constexpr size_t kQueuePerThread = 32;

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

// "ip:port" of an endpoint; IPv4-mapped IPv6 addresses as plain IPv4, other
// IPv6 addresses in brackets.
void EndpointText(const tcp::endpoint& ep, std::string* remote, std::string* ip) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  *ip = addr.to_string();
  *remote = (addr.is_v6() ? "[" + *ip + "]" : *ip) + ":" + std::to_string(ep.port());
}

// The steps run for a request ahead of its controller (the cache read, the
// token check), shared by their completions on the loop's thread.
struct AheadSteps {
  int left = 0;               // steps not finished yet
  bool no_auth_conn = false;  // the check found no connection free: 503
};

class SessionBase : public Evictable {
 public:
  // Closes the connection when it is idle; a busy one closes after its answer.
  virtual void Shutdown() = 0;
};

using Clock = std::chrono::steady_clock;

}  // namespace

// One event loop: an io_context run by one socket thread, the connections
// given to it, and its own cache reader.
struct Loop {
  net::io_context ioc{1};
  // Keeps the thread running while a request is with a handler thread and
  // no socket operation is pending (for example after the acceptors closed
  // during Stop).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::shared_ptr<CacheReader> reader;  // null without read ahead
  std::shared_ptr<AuthClient> auth;     // null: handlers check tokens themselves
  std::thread thread;
};

struct Server::Impl {
  const Router* router;
  ServerOptions opts;
  // Declared before the loops: sessions that the loops' destruction frees
  // still count themselves out and leave the waiting list.
  std::atomic<size_t> conns{0};  // open connections
  WaitingList waiting;           // of those that may be closed to make room
  ConnectionCap cap;
  bool at_cap = false;  // a refusal or eviction was logged; accepting thread only
  std::chrono::milliseconds accept_backoff{0};  // after accept errors; accepting thread only
  std::vector<std::unique_ptr<Loop>> loops;     // the first one also accepts
  size_t next_loop = 0;  // of the next connection; used on the first loop's thread only
  std::optional<ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<net::thread_pool> handlers;
  std::atomic<bool> stopping{false};
  std::atomic<int> busy{0};
  std::atomic<size_t> queued{0};  // waiting for a handler thread
  size_t queue_limit = 0;         // set by Start
  bool running = false;
  bool abandoned = false;  // Stop gave up on stuck handlers
  unsigned short port = 0;

  std::mutex mu;
  std::list<std::weak_ptr<SessionBase>> sessions;
  size_t adds = 0;

  Impl(const Router* r, ServerOptions o) : router(r), opts(std::move(o)) {}

  void Log(int level, const std::string& text) const {
    if (level > opts.log_level) return;
    if (level <= 2) {
      utils::LogCritical(text);
    } else if (level == 3) {
      utils::LogError(text);
    } else if (level == 4) {
      utils::LogWarn(text);
    } else if (level <= 6) {
      utils::LogInfo(text);
    } else {
      utils::LogDebug(text);
    }
  }

  void Track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    if (++adds % 256 == 0) {
      sessions.remove_if([](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
    }
    sessions.push_back(s);
  }

  utils::Error Listen(const std::string& host, const std::string& port_text);
  void Accept(tcp::acceptor* acceptor);
  void OnAcceptError(tcp::acceptor* acceptor, const beast::error_code& ec);
  // True when a new connection may open, after making room if needed.
  bool Admit();
  // Opens the accepted socket when Admit lets it in, otherwise closes it
  // (see kAdmitWait); then accepts the next connection.
  void Settle(tcp::acceptor* acceptor, Loop* loop, std::shared_ptr<LoopSocket> socket,
              std::chrono::steady_clock::time_point give_up);
  template <class Stream>
  void Open(Loop* loop, LoopSocket socket);
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, TcpStream>;

 public:
  Session(Server::Impl* srv, Loop* loop, Stream stream, std::string remote, std::string remote_ip)
      : srv_(srv),
        loop_(loop),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        remote_ip_(std::move(remote_ip)),
        accepted_(Clock::now()) {
    ++srv_->conns;
    if (srv_->opts.metrics) srv_->opts.metrics->ConnectionOpened();
  }
  ~Session() override {
    --srv_->conns;
    if (srv_->opts.metrics) srv_->opts.metrics->ConnectionClosed();
  }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closed_ = true;
      beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  // A fresh connection has header_timeout from its accept for the TLS
  // handshake and the whole first head, and idle_timeout at most for its
  // first byte.
  Clock::time_point FirstHeadDeadline() const { return accepted_ + srv_->opts.header_timeout; }

  void Begin() {
    if constexpr (kTls) {
      idle_ = true;
      EnterWaiting();
      beast::get_lowest_layer(stream_).expires_at(
          std::min(FirstHeadDeadline(), accepted_ + srv_->opts.idle_timeout));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->idle_ = false;
                                if (ec) return self->Close();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  // Puts this connection on the list of those that may be closed to make
  // room; only a cap set by the descriptor limit ever takes from it.
  void EnterWaiting() {
    if (srv_->cap.by_descriptors) srv_->waiting.Enter(this->shared_from_this());
  }

  // Reading one request: wait for its first bytes (the connection may be
  // closed to make room meanwhile), then the head within header_timeout,
  // then the head's framing checks, then the body.
  void Read() {
    if (srv_->stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.header_limit));
    parser_->body_limit(srv_->opts.body_limit);
    idle_ = true;
    if (buffer_.size() > 0) {  // pipelined: the head has begun already
      if (!WaitingList::Leave(this)) return Close();
      return ParseBuffered(Clock::now() + srv_->opts.header_timeout);
    }
    EnterWaiting();
    beast::get_lowest_layer(stream_).expires_at(
        first_ ? std::min(FirstHeadDeadline(), accepted_ + srv_->opts.idle_timeout)
               : Clock::now() + srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->OnFirstBytes(ec, n);
                            });
  }

  void OnFirstBytes(beast::error_code ec, size_t n) {
    const bool claimed = !WaitingList::Leave(this);
    if (ec || claimed) {
      idle_ = false;
      return Close();
    }
    buffer_.commit(n);
    ParseBuffered(first_ ? FirstHeadDeadline() : Clock::now() + srv_->opts.header_timeout);
  }

  // Parses the bytes received so far: a head that is complete (the usual
  // case, one read holds it) goes on at once, without another trip through
  // the loop; otherwise the rest of the head is read by deadline.
  void ParseBuffered(Clock::time_point deadline) {
    started_ = Clock::now();
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return OnHead(ec);
    }
    if (parser_->is_header_done()) return OnHead({});
    ReadHead(deadline);
  }

  void ReadHead(Clock::time_point deadline) {
    beast::get_lowest_layer(stream_).expires_at(deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return OnRead(ec);
    const auto& head = parser_->get();
    FramingVerdict verdict = CheckFraming(head.base(), head.version());
    if (verdict.status != 0) {
      idle_ = false;
      srv_->Log(7,
                "[server] refused a request from " + remote_ + ": " + std::string(verdict.reason));
      return WriteRefusal(verdict.status,
                          verdict.status == 501 ? "Not Implemented" : "Bad Request");
    }
    if (parser_->is_done()) return OnRead({});
    // A body is at most body_limit (a Content-Length over it failed the
    // head already): it gets the head's time, not the idle time-out.
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.header_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // A read that failed: 431, 413 or 400 for what the parser refused (the
  // connection then closes), a plain close for time-outs and closed peers.
  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return WriteRefusal(431, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return WriteRefusal(413, "Payload Too Large");
    if (ec.category() == beast::error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteRefusal(400, "Bad Request");
    }
    Close();
  }

  void OnRead(beast::error_code ec) {
    idle_ = false;
    first_ = false;
    if (ec) return OnReadError(ec);
    auto msg = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = OriginForm({msg.target().data(), msg.target().size()});
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    req->remote = remote_;
    req->remote_ip = remote_ip_;
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req->body = std::move(msg.body());
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();

    ++srv_->busy;
    auto rsp = std::make_shared<Response>();
    std::shared_ptr<Controller> ctl = srv_->router->Open(*req, rsp.get());
    if (!ctl) return Write(*req, *rsp, keep_alive, version, true);
    std::string key;
    std::optional<AuthQuery> caller;
    if (req->method == "GET") {
      if (loop_->reader) key = ReadAheadKey(*ctl);
      if (loop_->auth) caller = AuthAheadQuery(*ctl);
    }
    if (key.empty() && !caller) return Answer(req, rsp, ctl, keep_alive, version);
    // The cache read and the token check run side by side; the last one to
    // finish (both finish on this loop's thread) moves the request on.
    auto ahead = std::make_shared<AheadSteps>();
    ahead->left = key.empty() || !caller ? 1 : 2;
    auto step = [self = this->shared_from_this(), req, rsp, ctl, keep_alive, version, ahead] {
      if (--ahead->left > 0) return;
      if (ahead->no_auth_conn) {
        self->srv_->Log(7, "[server] no connection to the authentication service free: 503 to " +
                               self->remote_);
        return self->WriteBusy(*req, rsp->route, keep_alive, version);
      }
      self->AfterAhead(req, rsp, ctl, keep_alive, version);
    };
    if (caller) {
      loop_->auth->Check(caller->auth_type, std::move(caller->token),
                         [ctl, step, ahead](AuthVerdict verdict) {
                           if (verdict == AuthVerdict::kNoConnection) {
                             ahead->no_auth_conn = true;
                           } else {
                             ctl->SetAuthAhead(verdict == AuthVerdict::kAccepted);
                           }
                           step();
                         });
    }
    if (key.empty()) return;
    loop_->reader->Get(std::move(key), [self = this->shared_from_this(), ctl,
                                        step](std::optional<cache::Prefetched> value) mutable {
      net::post(self->stream_.get_executor(), [ctl, step, value = std::move(value)]() mutable {
        if (value) ctl->SetAhead(std::move(*value));
        step();
      });
    });
  }

  // With everything read ahead: the answer is made right here when the value
  // found answers it at once, otherwise as usual.
  void AfterAhead(std::shared_ptr<Request> req, std::shared_ptr<Response> rsp,
                  std::shared_ptr<Controller> ctl, bool keep_alive, unsigned version) {
    const cache::Prefetched* value = ctl->Ahead();
    if (!value || !value->found || !ctl->QuickWhenFound(*value)) {
      return Answer(req, rsp, ctl, keep_alive, version);
    }
    Router::Run(ctl.get(), *req, rsp.get());
    Write(*req, *rsp, keep_alive, version, true);
  }

  static std::optional<AuthQuery> AuthAheadQuery(Controller& ctl) {
    try {
      return ctl.AuthAheadQuery();
    } catch (...) {
      return std::nullopt;  // the handler checks the caller itself
    }
  }

  static std::string ReadAheadKey(Controller& ctl) {
    try {
      return ctl.ReadAheadKey();
    } catch (...) {
      return {};  // Get meets the same trouble and reports it
    }
  }

  // Runs the controller: right here when it never blocks (no hand-off, no
  // wake-up), otherwise on the handler pool so that this loop's other
  // connections are never held up. A full queue, or a wait past
  // queue_timeout, answers 503 instead; a request whose client left while it
  // waited is dropped.
  void Answer(std::shared_ptr<Request> req, std::shared_ptr<Response> rsp,
              std::shared_ptr<Controller> ctl, bool keep_alive, unsigned version) {
    if (ctl->Quick()) {
      Router::Run(ctl.get(), *req, rsp.get());
      return Write(*req, *rsp, keep_alive, version, true);
    }
    if (srv_->queued.fetch_add(1) >= srv_->queue_limit) {
      --srv_->queued;
      srv_->Log(7, "[server] handler queue full: 503 to " + remote_);
      return WriteBusy(*req, rsp->route, keep_alive, version);
    }
    const auto queued_at = Clock::now();
    net::post(*srv_->handlers,
              [self = this->shared_from_this(), req, rsp, ctl, keep_alive, version, queued_at] {
                --self->srv_->queued;
                const auto executor = self->stream_.get_executor();
                if (self->PeerGone()) return net::post(executor, [self] { self->Drop(); });
                if (Clock::now() - queued_at > self->srv_->opts.queue_timeout) {
                  return net::post(executor, [self, req, route = rsp->route, keep_alive, version] {
                    self->WriteBusy(*req, route, keep_alive, version);
                  });
                }
                Router::Run(ctl.get(), *req, rsp.get());
                net::post(executor, [self, req, rsp, keep_alive, version] {
                  self->Write(*req, *rsp, keep_alive, version, true);
                });
              });
  }

  // True when the client closed (or reset) the connection: a peek that
  // finds its end. Bytes waiting (a pipelined request, a TLS record) mean
  // nothing. The socket is left alone by its loop while a handler has the
  // request, so a peek from the handler thread is safe.
  bool PeerGone() {
    const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Ends a request that was not run: no answer, the connection closed.
  void Drop() {
    --srv_->busy;
    Close();
  }

  // 503 with "Retry-After: 1" and {"errno":199}: the service is too busy.
  void WriteBusy(const Request& req, int route, bool keep_alive, unsigned version) {
    Response rsp;
    rsp.route = route;
    rsp.status = 503;
    rsp.content_type = "application/json; charset=utf-8";
    rsp.headers = {{"Retry-After", "1"}};
    rsp.body = R"({"errno":199})";
    Write(req, rsp, keep_alive, version, true);
  }

  // Answers a request that cannot be read on, then closes the connection
  // without reading anything more from it.
  void WriteRefusal(int status, const char* text) {
    Request req;
    Response rsp;
    rsp.status = status;
    rsp.content_type = "text/plain; charset=utf-8";
    rsp.body = text;
    Write(req, rsp, false, 11, false);
  }

  // Writes the answer: the head as an HTTP/1 serializer writes it (status
  // line; Content-Type, Connection where it differs from the version's
  // default, Content-Length but on a 304) and the body, which a HEAD request
  // and a 304 do not get.
  void Write(const Request& req, Response& rsp, bool keep_alive, unsigned version, bool counted) {
    const unsigned status = rsp.status == 0 ? 200 : static_cast<unsigned>(rsp.status);
    if (srv_->opts.metrics)
      srv_->opts.metrics->CountRequest(rsp.route, status, Clock::now() - started_);
    keep_alive_ = keep_alive && !srv_->stopping;
    head_.clear();
    head_ += "HTTP/";
    head_ += static_cast<char>('0' + version / 10 % 10);
    head_ += '.';
    head_ += static_cast<char>('0' + version % 10);
    head_ += ' ';
    head_ += std::to_string(status);
    head_ += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\nContent-Type: ";
    head_ += rsp.content_type.empty() ? "text/plain; charset=utf-8" : rsp.content_type;
    for (const auto& [name, value] : rsp.headers) {
      head_ += "\r\n";
      head_ += name;
      head_ += ": ";
      head_ += value;
    }
    if (version >= 11 && !keep_alive_) head_ += "\r\nConnection: close";
    if (version < 11 && keep_alive_) head_ += "\r\nConnection: keep-alive";
    // A 304 has no body, and its length would have to be the full answer's.
    if (status != 304) {
      head_ += "\r\nContent-Length: ";
      head_ += std::to_string(rsp.body.size());
    }
    head_ += "\r\n\r\n";
    body_.clear();
    if (req.method != "HEAD" && status != 304) body_ = std::move(rsp.body);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    if (utils::LogUnflushed()) {
      // The lines this request logged reach their file before the answer
      // leaves: the write waits behind the loop's flush, queued before it, so
      // that the requests of one pass share one write to the log file.
      net::post(stream_.get_executor(), [self = this->shared_from_this(), counted] {
        utils::LogSync();
        self->Send(counted);
      });
      return;
    }
    Send(counted);
  }

  void Send(bool counted) {
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this(), counted](beast::error_code ec, size_t) {
                       bool again = !ec && self->keep_alive_;
                       if (counted) --self->srv_->busy;
                       if (again) return self->Read();
                       self->Close();
                     });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
    }
  }

  static constexpr size_t kFirstRead = 4096;

  Server::Impl* srv_;
  Loop* loop_;
  Stream stream_;
  std::string remote_, remote_ip_;
  Clock::time_point accepted_;
  Clock::time_point started_ = accepted_;  // first bytes of the request being served
  bool first_ = true;                      // no request read yet
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_, body_;  // of the answer being written
  bool keep_alive_ = false;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace

utils::Error Server::Impl::Listen(const std::string& host_in, const std::string& port_text) {
  unsigned port_num = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (port_num = static_cast<unsigned>(std::stoul(port_text))) > 65535) {
    return utils::Error("listen: bad port '" + port_text + "'");
  }
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port_num);  // dual stack
    candidates.emplace_back(tcp::v4(), port_num);
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, port_num);
    } else {
      tcp::resolver resolver(loops.front()->ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return utils::Error("listen tcp " + host + ":" + port_text + ": " + ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  std::string last_error;
  for (const auto& ep : candidates) {
    auto acceptor = std::make_unique<tcp::acceptor>(loops.front()->ioc);
    acceptor->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = "listen tcp " + host_in + ":" + port_text + ": " + ec.message();
      // Only an unspecified host falls back from IPv6 to IPv4, and only when
      // IPv6 itself is unavailable.
      if (host.empty() && ep.address().is_v6() && ec != net::error::address_in_use) continue;
      return utils::Error(last_error);
    }
    port = acceptor->local_endpoint().port();
    acceptors.push_back(std::move(acceptor));
    return utils::Error();
  }
  return utils::Error(last_error.empty() ? "listen: no address" : last_error);
}

// At the descriptor cap with no connection that may be closed to make room,
// a new connection is let in as soon as one is, asked again every
// kAdmitRetry, and closed after kAdmitWait.
constexpr auto kAdmitRetry = std::chrono::milliseconds(5);
constexpr auto kAdmitWait = std::chrono::milliseconds(500);

void Server::Impl::Accept(tcp::acceptor* acceptor) {
  // Connections go to the loops in turn (the acceptors share the first
  // loop's thread, so next_loop needs no lock).
  Loop* loop = loops[next_loop++ % loops.size()].get();
  acceptor->async_accept(loop->ioc,
                         [this, acceptor, loop](beast::error_code ec, LoopSocket socket) {
                           if (stopping || !acceptor->is_open()) return;
                           if (ec) return OnAcceptError(acceptor, ec);
                           accept_backoff = std::chrono::milliseconds(0);
                           Settle(acceptor, loop, std::make_shared<LoopSocket>(std::move(socket)),
                                  std::chrono::steady_clock::now() + kAdmitWait);
                         });
}

void Server::Impl::Settle(tcp::acceptor* acceptor, Loop* loop, std::shared_ptr<LoopSocket> socket,
                          std::chrono::steady_clock::time_point give_up) {
  if (Admit()) {
    if (tls) {
      Open<beast::ssl_stream<TcpStream>>(loop, std::move(*socket));
    } else {
      Open<TcpStream>(loop, std::move(*socket));
    }
  } else if (cap.by_descriptors && std::chrono::steady_clock::now() < give_up) {
    // Nothing to close right now: the connections just closed to make room
    // may still hold their descriptors, and those just opened may not be on
    // the waiting list yet. The new one waits for them, and nothing else is
    // accepted meanwhile.
    auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), kAdmitRetry);
    timer->async_wait([this, acceptor, loop, socket, give_up, timer](beast::error_code) {
      if (stopping || !acceptor->is_open()) return;
      Settle(acceptor, loop, socket, give_up);
    });
    return;
  } else {
    beast::error_code ignored;
    socket->close(ignored);
  }
  Accept(acceptor);
}

// Out of descriptors, for example: waits 50 ms, doubling up to 1 s while
// the errors go on, instead of spinning; logs the first error of a streak.
void Server::Impl::OnAcceptError(tcp::acceptor* acceptor, const beast::error_code& ec) {
  if (accept_backoff.count() == 0) {
    Log(3, "[server] accept: " + ec.message() + " (retrying)");
    accept_backoff = std::chrono::milliseconds(50);
  } else {
    accept_backoff =
        std::min<std::chrono::milliseconds>(2 * accept_backoff, std::chrono::seconds(1));
  }
  auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), accept_backoff);
  timer->async_wait([this, acceptor, timer](beast::error_code) { Accept(acceptor); });
}

bool Server::Impl::Admit() {
  if (conns < cap.cap) {
    at_cap = false;
    return true;
  }
  std::shared_ptr<Evictable> oldest;
  if (cap.by_descriptors) oldest = waiting.TakeOldest();
  if (!at_cap) {
    at_cap = true;
    Log(4, "[server] " + std::string(cap.by_descriptors ? "descriptor" : "connection") +
               " limit of " + std::to_string(cap.cap) + " connections reached: " +
               (cap.by_descriptors ? "closing connections that sent nothing"
                                   : "closing new connections"));
  }
  if (!oldest) return false;
  oldest->Evict();
  return true;
}

template <class Stream>
void Server::Impl::Open(Loop* loop, LoopSocket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;
  std::string remote, ip;
  EndpointText(ep, &remote, &ip);
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Session<Stream>> s;
  if constexpr (std::is_same_v<Stream, TcpStream>) {
    s = std::make_shared<Session<Stream>>(this, loop, TcpStream(std::move(socket)), remote, ip);
  } else {
    s = std::make_shared<Session<Stream>>(this, loop, Stream(TcpStream(std::move(socket)), *tls),
                                          remote, ip);
  }
  Track(s);
  s->Run();
}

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

utils::Error Server::Start() {
  Impl& s = *impl_;
  if (s.running) return utils::Error("server already running");
  std::string host, port;
  if (s.opts.https) {
    host = s.opts.https_host;
    port = std::to_string(s.opts.https_port);
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    s.tls->use_certificate_chain_file(s.opts.cert_file, ec);
    if (ec) return utils::Error("https certificate '" + s.opts.cert_file + "': " + ec.message());
    s.tls->use_private_key_file(s.opts.key_file, ssl::context::pem, ec);
    if (ec) return utils::Error("https key '" + s.opts.key_file + "': " + ec.message());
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
  if (auto err = s.Listen(host, port)) {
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
  for (auto& a : s.acceptors) s.Accept(a.get());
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
  for (auto& a : s.acceptors) {
    tcp::acceptor* acc = a.get();
    net::post(acc->get_executor(), [acc] {
      beast::error_code ignored;
      acc->close(ignored);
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
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (s.busy > 0 && std::chrono::steady_clock::now() < deadline) {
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
    s.Log(4, "[server] requests still running at the end of the grace period: " +
                 std::to_string(s.busy.load()));
    // A stuck handler may hold a socket thread or a handler thread: the
    // threads, and the state they use, are left to the process's exit.
    for (auto& loop : s.loops) loop->thread.detach();
    s.abandoned = true;
  }
  return drained;
}

}  // namespace orvane::web
