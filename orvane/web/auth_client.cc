/*
 * Asks an authentication service over HTTP or HTTPS about a token and hands the verdict to a
 * callback. Check posts onto the client's strand, where Start answers at once or builds a Call;
 * the Call's asynchronous steps each schedule the next until Finish runs the callback. The strand
 * guards the shared state (idle pool, open count, running calls, closed flag) in place of a lock.
 * Close goes through the same strand and makes running calls fail.
 */
#include "orvane/web/auth_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <utility>

#include "orvane/common/auth_counts.h"
#include "orvane/common/common.h"
#include "utils/log.h"

namespace orvane::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One connection to the service and the bytes read past its last answer;
// counted in its client's open connections while it lives.
// Over https the TLS stream rides on the socket, which stays the one to
// close.
struct AuthClient::Conn {
  // A plain pointer to the client is enough: a Conn is held by a Call, which shares ownership of
  // the client, or by the client's own idle_. socket must stay declared before tls, which refers
  // to it and has to be destroyed first.
  explicit Conn(AuthClient* c) : client(c), socket(c->strand_) {
    ++client->open_;
    if (client->tls_) tls.emplace(socket, *client->tls_);
  }
  ~Conn() { --client->open_; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  AuthClient* client;
  Socket socket;
  std::optional<net::ssl::stream<Socket&>> tls;
  beast::flat_buffer buffer;
};

// One check through its steps: take an idle connection or dial one (resolve,
// connect), write the request, read the answer, decide. Every step runs on
// the client's strand. The timer ends the check at the deadline by closing
// what is pending; the failing step then reports the time-out.
struct AuthClient::Call : std::enable_shared_from_this<Call> {
  using Resolver = net::ip::basic_resolver<tcp, Executor>;
  using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;
  using Parser = beast::http::response_parser<beast::http::string_body>;

  Call(std::shared_ptr<AuthClient> c, std::string head, Done d)
      : client(std::move(c)),
        request(std::move(head)),
        done(std::move(d)),
        resolver(client->strand_),
        timer(client->strand_) {}
  // calls_ holds raw pointers. A call whose handlers are dropped before they run never reaches
  // Finish, so the destructor erases it too; a second erase does nothing.
  ~Call() { client->calls_.erase(this); }

  void Begin() {
    client->calls_.insert(this);
    // One deadline covers the whole check, a redial included, since nothing arms the timer again.
    // The pending handlers keep the Call alive through shared_from_this.
    timer.expires_after(client->timeout_);
    timer.async_wait(beast::bind_front_handler(&Call::OnTimer, shared_from_this()));
    if (client->idle_.empty()) return Dial();
    conn = std::move(client->idle_.back());
    client->idle_.pop_back();
    reused = true;
    Write();
  }

  void Dial() {
    conn.reset();  // counted out before the new one is counted in
    conn = std::make_unique<Conn>(client.get());
    reused = false;
    resolver.async_resolve(client->target_.host, client->target_.port,
                           beast::bind_front_handler(&Call::OnResolve, shared_from_this()));
  }

  void OnResolve(beast::error_code ec, const Resolver::results_type& endpoints) {
    // A step may have succeeded, its handler already queued, when the timer or Close struck.
    // Stopped catches that, and Fail then words the error from the flags, not from ec.
    if (ec || Stopped()) return Fail(ec);
    net::async_connect(conn->socket, endpoints,
                       beast::bind_front_handler(&Call::OnConnect, shared_from_this()));
  }

  void OnConnect(beast::error_code ec, const tcp::endpoint&) {
    if (ec || Stopped()) return Fail(ec);
    beast::error_code ignored;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    if (!conn->tls) return Write();
    // The name the certificate must carry, also sent as SNI (not for an
    // address).
    const std::string& host = client->target_.host;
    beast::error_code not_an_address;
    net::ip::make_address(host, not_an_address);
    if (not_an_address && SSL_set_tlsext_host_name(conn->tls->native_handle(), host.c_str()) != 1) {
      return Fail(net::error::invalid_argument);
    }
    // Has to be in place before the handshake, which, with verify_peer from Make, then fails when
    // the certificate does not name host.
    conn->tls->set_verify_callback(net::ssl::host_name_verification(host));
    conn->tls->async_handshake(net::ssl::stream_base::client,
                               beast::bind_front_handler(&Call::OnHandshake, shared_from_this()));
  }

  void OnHandshake(beast::error_code ec) {
    if (ec || Stopped()) return Fail(ec);
    Write();
  }

  void Write() {
    auto next = beast::bind_front_handler(&Call::OnWrite, shared_from_this());
    // net::buffer only points at request, a member of the Call, which next keeps alive until the
    // write ends.
    if (conn->tls) return net::async_write(*conn->tls, net::buffer(request), std::move(next));
    net::async_write(conn->socket, net::buffer(request), std::move(next));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (ec || Stopped()) return Fail(ec);
    parser.emplace();
    auto next = beast::bind_front_handler(&Call::OnRead, shared_from_this());
    if (conn->tls) {
      return beast::http::async_read(*conn->tls, conn->buffer, *parser, std::move(next));
    }
    beast::http::async_read(conn->socket, conn->buffer, *parser, std::move(next));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec || Stopped()) return Fail(ec);
    auto& res = parser->get();
    http::Response rsp;
    rsp.status = static_cast<int>(res.result_int());
    rsp.status_text = std::to_string(rsp.status);
    if (!res.reason().empty()) rsp.status_text += " " + std::string(res.reason());
    rsp.body = std::move(res.body());
    // Bytes beyond the answer would be taken for the next one: such a
    // connection is not reused.
    bool reusable = parser->keep_alive() && conn->buffer.size() == 0;
    // A kept connection lets a later check go straight to Write, with no new connect or handshake.
    // One not kept is closed by the reset below and leaves open_ before the callback runs.
    if (reusable && !client->closed_ && client->idle_.size() < kMaxIdle) {
      client->idle_.push_back(std::move(conn));
    }
    conn.reset();
    utils::Error err;
    std::optional<utils::Json> answer = http::DecodeAnswer(rsp, &err);
    Finish(common::AuthAccepted(answer, err));
  }

  void OnTimer(beast::error_code ec) {
    // ec is set when Finish cancels the wait; finished covers an expiry already queued by then.
    if (ec || finished) return;
    timed_out = true;
    Abort();
  }

  bool Stopped() const { return timed_out || client->closed_; }

  // Closes what is pending; its step then fails.
  void Abort() {
    resolver.cancel();
    beast::error_code ignored;
    if (conn) conn->socket.close(ignored);
  }

  void Fail(beast::error_code ec) {
    if (finished) return;
    std::string detail;
    // The order matters: time-out and close come before the retry, so neither leads to a new dial.
    // A reused connection that fails before any byte of an answer gets one more try; other
    // failures end as kRefused.
    if (timed_out) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      detail = "Operation timed out after " + std::to_string(spent.count()) + " milliseconds";
    } else if (client->closed_) {
      detail = "the client is closed";
    } else if (reused && !retried && NothingArrived()) {
      // Closed by the service while idle: so are likely the other idle ones.
      retried = true;
      client->idle_.clear();
      parser.reset();
      return Dial();
    } else {
      detail = ec.message();
    }
    conn.reset();
    utils::Error err = http::TransportError("GET", client->url_, detail);
    utils::LogError(err.Text());
    common::CountAuth(common::AuthResult::kError);
    Finish(false);
  }

  bool NothingArrived() const {
    // Without a parser the request was not fully written. Once part of an answer is in, parsed or
    // buffered, the request is not sent again.
    return !parser || (!parser->got_some() && conn->buffer.size() == 0);
  }

  void Finish(bool accepted) {
    finished = true;
    timer.cancel();
    client->calls_.erase(this);
    // Moved to a local so that what the callback captured is released on return, not with the
    // Call, which the cancelled timer's handler still holds.
    Done d = std::move(done);
    d(accepted ? AuthVerdict::kAccepted : AuthVerdict::kRefused);
  }

  std::shared_ptr<AuthClient> client;
  std::string request;
  Done done;
  Resolver resolver;
  Timer timer;
  Clock::time_point started = Clock::now();
  // Declared after client so that it is destroyed first: ~Conn still counts down client->open_.
  std::unique_ptr<Conn> conn;
  std::optional<Parser> parser;
  bool reused = false;   // conn came from the idle pool
  bool retried = false;  // sent once more on a fresh connection
  bool timed_out = false;
  bool finished = false;
};

// Gives nullptr for a URL that ParseAuthTarget rejects or when TLS cannot be set up, so callers
// must test the result. Check and Close need the client to be held by a shared_ptr, as it is here.
std::shared_ptr<AuthClient> AuthClient::Make(net::io_context& ioc, const std::string& url,
                                             std::chrono::milliseconds timeout, size_t max_conns) {
  AuthTarget target;
  if (!ParseAuthTarget(url, &target)) return nullptr;
  std::shared_ptr<net::ssl::context> tls;
  if (target.tls) {
    tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec || SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
      utils::LogWarn(
          "[auth client] no TLS settings for the token checks ahead; the handlers check");
      return nullptr;
    }
    tls->set_verify_mode(net::ssl::verify_peer);
  }
  return std::make_shared<AuthClient>(ioc, url, std::move(target), timeout, max_conns,
                                      std::move(tls));
}

// A max_conns of 0 becomes 1; with 0, open_ >= max_conns_ would hold with nothing open and no
// check could ever dial.
AuthClient::AuthClient(net::io_context& ioc, std::string url, AuthTarget target,
                       std::chrono::milliseconds timeout, size_t max_conns,
                       std::shared_ptr<net::ssl::context> tls)
    : strand_(net::make_strand(ioc)),
      url_(std::move(url)),
      target_(std::move(target)),
      tls_(std::move(tls)),
      timeout_(timeout),
      max_conns_(std::max<size_t>(max_conns, 1)) {}

// Defined here, where Conn is a complete type, as destroying idle_ needs.
AuthClient::~AuthClient() = default;

// done runs later on the strand, never inside this call; while it blocks, the other checks wait.
void AuthClient::Check(int64_t auth_type, std::string token, Done done) {
  net::post(strand_, [self = shared_from_this(), auth_type, token = std::move(token),
                      done = std::move(done)]() mutable {
    self->Start(auth_type, std::move(token), std::move(done));
  });
}

void AuthClient::Close() {
  net::post(strand_, [self = shared_from_this()] { self->Shut(); });
}

void AuthClient::Start(int64_t auth_type, std::string token, Done done) {
  // Idle connections are already counted in open_, so with a limit of 4, 4 open and 1 idle, the
  // check goes ahead on the idle one; with none idle it gets kNoConnection. Begin counts a new
  // Conn in the same turn on the strand, so no other check comes between test and count. A closed
  // client skips the test and is refused below.
  if (!closed_ && idle_.empty() && open_ >= max_conns_) {
    if (!std::exchange(at_cap_, true)) {
      utils::LogWarn("[auth client] all " + std::to_string(max_conns_) +
                     " connections to the authentication service are in use: 503 until one is "
                     "free");
    }
    return done(AuthVerdict::kNoConnection);
  }
  at_cap_ = false;
  http::TraceCall(url_, "");
  http::HeaderPairs headers;
  utils::Error err = http::ReadHeaderList(common::AuthHeaders(auth_type, token), &headers);
  if (err.ok() && closed_) err = http::TransportError("GET", url_, "the client is closed");
  if (!err.ok()) {
    utils::LogError(err.Text());
    common::CountAuth(common::AuthResult::kError);
    done(AuthVerdict::kRefused);
    return;
  }
  auto call = std::make_shared<Call>(shared_from_this(), AuthRequestHead(target_, headers),
                                     std::move(done));
  call->Begin();
}

void AuthClient::Shut() {
  // Set before the aborts, so that the steps they fail see a closed client and do not redial.
  closed_ = true;
  idle_.clear();
  std::vector<Call*> in_flight(calls_.begin(), calls_.end());
  for (Call* c : in_flight) c->Abort();
}

}  // namespace orvane::web
