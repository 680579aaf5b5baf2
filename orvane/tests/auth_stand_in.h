// A stand-in for the authentication service on 127.0.0.1: HTTP/1.1 with
// keep-alive, every request answered with the same status and body after an
// optional delay (delayed answers overlap: each connection waits on its own
// timer). It keeps the raw request heads and counts the TCP connections it
// accepted. One thread of its own; used by the tests and by bench/auth_stub.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane_test {

// Serves canned HTTP answers to a test from one background thread. The options are taken at
// construction and not written afterwards, so that thread reads them without a lock. Each accepted
// connection starts a Session, which loops from reading a head to recording it, waiting out the
// delay, writing the answer and reading again. The counters are atomic and the heads sit behind a
// mutex, because the test may read them while the thread runs.
struct AuthStandInOptions {
  int status = 200;
  std::string body = R"({"errno":0,"ret":1})";
  std::chrono::milliseconds delay{0};
  bool close = false;              // answer with "Connection: close", then close
  bool drop_after_answer = false;  // keep-alive answer, then close without a word
  unsigned short port = 0;         // 0: any free port
  bool keep_heads = true;          // record the request heads
  std::string location{};          // sent as a Location field when not empty
};

class AuthStandIn {
 public:
  explicit AuthStandIn(AuthStandInOptions o = {})
      : opts_(std::move(o)),
        acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                       opts_.port)) {
    // The accept is queued before the thread starts, since run() returns at once when the
    // io_context has no work.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~AuthStandIn() {
    // stop() abandons pending reads, timers and accepts; the join has to come before the members
    // are destroyed, as the handlers use them.
    ioc_.stop();
    thread_.join();
  }
  AuthStandIn(const AuthStandIn&) = delete;
  AuthStandIn& operator=(const AuthStandIn&) = delete;

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/auth?v=1"; }
  int Connections() const { return connections_; }
  int Requests() const { return requests_; }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // Every pending handler holds a shared_ptr to its session, so a session lives as long as it has
  // an operation in flight, and its socket closes once a handler returns without starting another.
  struct Session : std::enable_shared_from_this<Session> {
    Session(AuthStandIn* o, tcp::socket s) : owner(o), socket(std::move(s)), timer(owner->ioc_) {}
    void Read() {
      // A read may bring in bytes past the blank line; n counts up to and including it, and the
      // rest stays in the buffer for the next head.
      boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(in), "\r\n\r\n",
                                    [self = shared_from_this()](auto ec, size_t n) {
                                      if (!ec) self->Got(n);
                                    });
    }
    void Got(size_t n) {
      owner->Record(in.substr(0, n));
      in.erase(0, n);
      if (owner->opts_.delay.count() == 0) return Write();
      timer.expires_after(owner->opts_.delay);
      timer.async_wait([self = shared_from_this()](auto ec) {
        if (!ec) self->Write();
      });
    }
    void Write() {
      // Kept in a member because async_write only refers to the text until its handler runs.
      out = owner->Answer();
      boost::asio::async_write(socket, boost::asio::buffer(out),
                               [self = shared_from_this()](auto ec, size_t) {
                                 if (ec) return;
                                 const auto& o = self->owner->opts_;
                                 // Both options end the connection here; they differ in whether
                                 // Answer announced it with a Connection header.
                                 if (o.close || o.drop_after_answer) {
                                   boost::system::error_code ignored;
                                   self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                   return;
                                 }
                                 self->Read();
                               });
    }
    AuthStandIn* owner;
    tcp::socket socket;
    boost::asio::steady_timer timer;
    std::string in, out;
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++connections_;
      // Read calls shared_from_this, which needs a shared_ptr to own the session already.
      std::make_shared<Session>(this, std::move(s))->Read();
      Accept();
    });
  }

  void Record(std::string head) {
    // Counted when the head arrives, before any delay, and also when heads are not kept.
    ++requests_;
    if (!opts_.keep_heads) return;
    std::lock_guard lock(mu_);
    heads_.push_back(std::move(head));
  }

  std::string Answer() const {
    const char* reason = opts_.status == 200   ? "OK"
                         : opts_.status == 401 ? "Unauthorized"
                         : opts_.status == 500 ? "Internal Server Error"
                         : opts_.status == 302 ? "Found"
                                               : "Other";
    // Content-Length is the body's size in bytes; the default body gives 19.
    return "HTTP/1.1 " + std::to_string(opts_.status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(opts_.body.size()) + "\r\n" +
           (opts_.location.empty() ? "" : "Location: " + opts_.location + "\r\n") +
           (opts_.close ? "Connection: close\r\n" : "") + "\r\n" + opts_.body;
  }

  AuthStandInOptions opts_;
  boost::asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace orvane_test
