// Test helpers: a blocking HTTP/HTTPS client on Beast, a raw-socket helper,
// and a small stand-in HTTP server answering canned replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Reply ToReply(const http::response<http::string_body>& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  return r;
}

inline http::request<http::string_body> MakeRequest(const std::string& method,
                                                    const std::string& target,
                                                    const Headers& headers,
                                                    const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "localhost");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  return req;
}

// One request on a fresh connection to 127.0.0.1:port.
inline Reply Fetch(unsigned short port, const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = "") {
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    auto req = MakeRequest(method, target, headers, body);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(method == "HEAD");
    http::read(stream, buf, parser);
    return ToReply(parser.get());
  } catch (const std::exception& e) {
    Reply r;
    r.error = e.what();
    return r;
  }
}

inline Reply Get(unsigned short port, const std::string& target, const Headers& headers = {}) {
  return Fetch(port, "GET", target, headers);
}

// One GET over TLS (the server's certificate is not verified).
inline Reply FetchTls(unsigned short port, const std::string& target) {
  try {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(stream).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream.handshake(net::ssl::stream_base::client);
    auto req = MakeRequest("GET", target, {}, "");
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return ToReply(res);
  } catch (const std::exception& e) {
    Reply r;
    r.error = e.what();
    return r;
  }
}

// A plain TCP connection to 127.0.0.1:port, nothing sent; a read on it gives
// up after recv_limit (0: never). -1 when the connection is refused.
inline int ConnectLoopback(unsigned short port,
                           std::chrono::milliseconds recv_limit = std::chrono::milliseconds(0)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (recv_limit.count() > 0) {
    timeval tv{static_cast<time_t>(recv_limit.count() / 1000),
               static_cast<suseconds_t>(recv_limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes on fd and reads until the peer closes or a read gives up;
// returns what arrived. *closed (when given): the peer closed.
inline std::string SendAndRead(int fd, const std::string& bytes, bool* closed = nullptr) {
  // The server may refuse before reading everything: read its answer anyway.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  if (closed) *closed = n == 0;
  return got;
}

// Sends raw bytes and reads until the peer closes or nothing arrives for
// limit; returns what arrived.
inline std::string RawExchange(unsigned short port, const std::string& bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = ConnectLoopback(port, limit);
  if (fd < 0) return "";
  std::string got = SendAndRead(fd, bytes);
  ::close(fd);
  return got;
}

// A stand-in HTTP server on 127.0.0.1 (random port) answering every request
// with status/body taken from reply(); records the requests' header lists.
class StandIn {
 public:
  using Handler = std::function<std::pair<int, std::string>()>;
  explicit StandIn(Handler reply)
      : reply_(std::move(reply)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~StandIn() {
    stop_ = true;
    beast::error_code ec;
    // Wake the accept with a connection of our own.
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/auth"; }
  // Header lists (names as received, in order) of the requests so far.
  std::vector<Headers> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) continue;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      Headers h;
      for (const auto& f : req)
        h.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(h));
      }
      auto [status, body] = reply_();
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Handler reply_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Headers> requests_;
};

}  // namespace orvane_test
