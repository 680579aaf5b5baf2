#include "orvane/web/session.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>

#include "orvane/metrics/registry.h"
#include "orvane/web/auth_client.h"
#include "orvane/web/cache_reader.h"
#include "orvane/web/exchange.h"
#include "orvane/web/framing.h"
#include "orvane/web/response_head.h"
#include "utils/log_flush.h"

namespace orvane::web {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using TcpStream = beast::basic_stream<tcp, net::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using Phase = Exchange::Phase;
using utils::LogLevel;

namespace {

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
    ex_.started = accepted_;
    ++srv_->conns;
    ++srv_->fresh;
    if (srv_->opts.metrics) srv_->opts.metrics->ConnectionOpened();
  }
  ~Session() override {
    --srv_->conns;
    if (first_) --srv_->fresh;
    if (srv_->opts.metrics) srv_->opts.metrics->ConnectionClosed();
  }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  // A connection idle between requests is closed; one still waiting for its
  // first request is not: its client has sent it or is about to (the stop
  // waits a moment for those, Server::Stop), and it is answered with
  // "Connection: close".
  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_ && !self->first_) beast::get_lowest_layer(self->stream_).cancel();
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
    if (srv_->stopping && !first_) return Close();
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
    ex_.started = Clock::now();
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
      srv_->Log(LogLevel::kDebug,
                "[server] refused a request from " + remote_ + ": " + std::string(verdict.reason));
      return WriteRefusal(verdict.status,
                          verdict.status == 501 ? "Not Implemented" : "Bad Request");
    }
    if (parser_->is_done()) return OnRead({});
    // A body is at most body_limit (a Content-Length over it failed the
    // head already): it gets the head's time, not the idle time-out.
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.header_timeout);
    framing_ = 0;
    parser_->eager(true);
    ParseBody();
  }

  // Reads the body. The parser holds chunk data to body_limit; what else
  // follows the head (chunk-size lines, their extensions, the trailer) is
  // held here to header_limit, counted as it is parsed and while it waits
  // unparsed in the buffer. So a connection holds at most about
  // body_limit + header_limit + one read, whatever its peer sends.
  void ParseBody() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const size_t body_before = parser_->get().body().size();
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      framing_ += used - (parser_->get().body().size() - body_before);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return OnRead(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return OnRead({});
    if (framing_ + buffer_.size() > srv_->opts.header_limit) {
      return OnRead(http::error::header_limit);
    }
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->OnRead(ec);  // closed
                              self->buffer_.commit(n);
                              self->ParseBody();
                            });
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

  // Moves the message read into the exchange's request.
  void TakeRequest() {
    auto msg = parser_->release();
    Request& req = ex_.req;
    req.method = std::string(msg.method_string());
    req.target = OriginForm({msg.target().data(), msg.target().size()});
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.remote = remote_;
    req.remote_ip = remote_ip_;
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    ex_.keep_alive = msg.keep_alive();
    ex_.version = msg.version();
  }

  void OnRead(beast::error_code ec) {
    idle_ = false;
    if (first_) --srv_->fresh;
    first_ = false;
    if (ec) return OnReadError(ec);
    TakeRequest();
    ++srv_->busy;
    ex_.phase = Phase::kOpened;
    ex_.ctl = srv_->router->Open(ex_.req, &ex_.rsp);
    if (!ex_.ctl) return Write();
    std::string key;
    std::optional<AuthQuery> caller;
    bool kept = false;   // the value was found in the local copy, here and now
    bool waits = false;  // the controller waits for a result ahead
    if (ex_.req.method == "GET") {
      if (loop_->reader) key = ReadAheadKey(*ex_.ctl);
      if (!key.empty()) {
        if (std::optional<cache::Prefetched> value = loop_->reader->Local(key)) {
          ex_.ctl->SetAhead(std::move(*value));
          key.clear();
          kept = true;
        }
      }
      if (loop_->auth) caller = AuthAheadQuery(*ex_.ctl);
      waits = ex_.ctl->WaitAhead([self = this->shared_from_this()] {
        const auto executor = self->stream_.get_executor();
        net::post(executor, [self] { self->AheadStepDone(); });
      });
    }
    if (key.empty() && !caller && !waits) return kept ? AfterAhead() : Answer();
    // The cache read, the token check and a wait run side by side; the last
    // one to finish (each finishes on this loop's thread: a wait's done is
    // posted here, and runs after this function returns) moves the request on.
    ex_.phase = Phase::kAhead;
    ex_.ahead.left = static_cast<int>(!key.empty()) + static_cast<int>(caller.has_value()) +
                     static_cast<int>(waits);
    if (caller) {
      loop_->auth->Check(caller->auth_type, std::move(caller->token),
                         [self = this->shared_from_this()](AuthVerdict verdict) {
                           if (verdict == AuthVerdict::kNoConnection) {
                             self->ex_.ahead.no_auth_conn = true;
                           } else {
                             self->ex_.ctl->SetAuthAhead(verdict == AuthVerdict::kAccepted);
                           }
                           self->AheadStepDone();
                         });
    }
    if (key.empty()) return;
    loop_->reader->Get(std::move(key), [self = this->shared_from_this()](
                                           std::optional<cache::Prefetched> value) mutable {
      const auto executor = self->stream_.get_executor();
      net::post(executor, [self, value = std::move(value)]() mutable {
        if (value) self->ex_.ctl->SetAhead(std::move(*value));
        self->AheadStepDone();
      });
    });
  }

  void AheadStepDone() {
    if (!ex_.ahead.Finish()) return;
    if (ex_.ahead.no_auth_conn) {
      srv_->Log(LogLevel::kDebug,
                "[server] no connection to the authentication service free: 503 to " + remote_);
      return WriteBusy();
    }
    AfterAhead();
  }

  // With everything read ahead: the answer is made right here when the value
  // found answers it at once, otherwise as usual.
  void AfterAhead() {
    Controller* ctl = ex_.ctl.get();
    const cache::Prefetched* value = ctl->Ahead();
    if (!value || !value->found || !ctl->QuickWhenFound(*value)) return Answer();
    Router::Run(ctl, ex_.req, &ex_.rsp);
    Write();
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
  void Answer() {
    if (ex_.ctl->Quick()) {
      Router::Run(ex_.ctl.get(), ex_.req, &ex_.rsp);
      return Write();
    }
    if (srv_->queued.fetch_add(1) >= srv_->queue_limit) {
      --srv_->queued;
      srv_->Log(LogLevel::kDebug, "[server] handler queue full: 503 to " + remote_);
      return WriteBusy();
    }
    ex_.phase = Phase::kHandler;
    ex_.queued_at = Clock::now();
    net::post(*srv_->handlers, [self = this->shared_from_this()] { self->OnHandlerThread(); });
  }

  // On a handler thread, which has the exchange until it posts back.
  void OnHandlerThread() {
    --srv_->queued;
    const auto executor = stream_.get_executor();
    auto self = this->shared_from_this();
    if (PeerGone()) return net::post(executor, [self] { self->Drop(); });
    if (Clock::now() - ex_.queued_at > srv_->opts.queue_timeout) {
      return net::post(executor, [self] { self->WriteBusy(); });
    }
    Router::Run(ex_.ctl.get(), ex_.req, &ex_.rsp);
    ex_.ctl.reset();  // done with, here rather than on the loop
    net::post(executor, [self] { self->Write(); });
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
  // The answer replaces whatever the controller set up; its route stays.
  void WriteBusy() {
    const int route = ex_.rsp.route;
    ex_.rsp = Response{};
    ex_.rsp.route = route;
    ex_.rsp.status = 503;
    ex_.rsp.content_type = "application/json; charset=utf-8";
    ex_.rsp.headers = {{"Retry-After", "1"}};
    ex_.rsp.body = R"({"errno":199})";
    Write();
  }

  // Answers a request that cannot be read on, then closes the connection
  // without reading anything more from it.
  void WriteRefusal(int status, const char* text) {
    ex_.Reset();
    ex_.phase = Phase::kRefusing;
    ex_.rsp.status = status;
    ex_.rsp.content_type = "text/plain; charset=utf-8";
    ex_.rsp.body = text;
    Write();
  }

  // Writes the exchange's answer: its head (response_head.h) and its body in
  // one gathered write.
  void Write() {
    if (ex_.phase != Phase::kRefusing) ex_.phase = Phase::kWriting;
    Response& rsp = ex_.rsp;
    if (srv_->opts.metrics)
      srv_->opts.metrics->CountRequest(rsp.route, AnswerStatus(rsp), Clock::now() - ex_.started);
    ex_.keep_alive = ex_.keep_alive && !srv_->stopping;
    WriteResponseHead(ex_, &head_);
    body_.clear();
    if (SendsBody(ex_)) body_ = std::move(rsp.body);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    if (utils::LogUnflushed()) {
      // The lines this request logged reach their file before the answer
      // leaves: the write waits behind the loop's flush, queued before it, so
      // that the requests of one pass share one write to the log file.
      net::post(stream_.get_executor(), [self = this->shared_from_this()] {
        utils::LogSync();
        self->Send();
      });
      return;
    }
    Send();
  }

  void Send() {
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       bool again = !ec && self->ex_.keep_alive;
                       const bool counted = self->ex_.Counted();
                       self->ex_.Reset();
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
  bool first_ = true;  // no request read yet
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Exchange ex_;              // the request under way
  std::string head_, body_;  // of the answer being written
  size_t framing_ = 0;       // bytes of the body's framing parsed so far
  bool idle_ = false;
  bool closed_ = false;
};

template <class Stream>
void Open(Server::Impl* srv, Loop* loop, Stream stream, const tcp::endpoint& ep) {
  std::string remote, ip;
  EndpointText(ep, &remote, &ip);
  auto s = std::make_shared<Session<Stream>>(srv, loop, std::move(stream), remote, ip);
  srv->Track(s);
  s->Run();
}

}  // namespace

void OpenSession(Server::Impl* srv, Loop* loop, LoopSocket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  if (auto tls = std::atomic_load(&srv->tls)) {
    using TlsStream = beast::ssl_stream<TcpStream>;
    Open(srv, loop, TlsStream(TcpStream(std::move(socket)), *tls), ep);
  } else {
    Open(srv, loop, TcpStream(std::move(socket)), ep);
  }
}

}  // namespace orvane::web
