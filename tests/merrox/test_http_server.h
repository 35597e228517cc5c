/*
 * Runs a blocking accept loop on its own thread and one thread per connection. Each connection
 * thread parses requests with Beast, records them, and writes the handler's response, keeping the
 * connection open while the client asks for keep-alive. Everything shared sits behind mu_. Stop
 * shuts down the listening socket and every open connection, which wakes threads blocked in accept
 * or read, and then joins them all.
 */
#pragma once

// A small HTTP/1.1 server on an ephemeral loopback port that plays an outside
// party in tests: each request is recorded and answered by a handler.

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  using Handler = std::function<Response(const Request&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    // Port 0 lets the kernel pick a free port, which is read back into port_.
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, after port_ is known, because the loop uses acceptor_.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Threads capture this, so they must be joined before any member is destroyed.
  ~TestHttpServer() { Stop(); }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }

  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // rfind at position 0 is a prefix test, so "/expire/" matches every expire target.
  std::vector<Request> RequestsTo(const std::string& pathPrefix) {
    std::lock_guard l(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.target.rfind(pathPrefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Stops listening and closes open connections: the party is down.
  void Stop() {
    {
      std::lock_guard l(mu_);
      // A second call returns at once, so the explicit Stop and the destructor can both run.
      if (stopped_) return;
      stopped_ = true;
      // Shutting down connection sockets wakes serve threads blocked in http::read.
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The accept thread is joined before connThreads_ is taken, so no thread can be added after
    // the swap.
    if (acceptThread_.joinable()) acceptThread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      // Joined outside the lock, because each serve thread locks mu_ as it finishes.
      conns.swap(connThreads_);
    }
    for (auto& t : conns) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard l(mu_);
      // Checked after accept returns, so a connection accepted during Stop is dropped and closed
      // when sock goes out of scope.
      if (stopped_) return;
      if (ec) continue;
      // The fd is recorded before the thread starts, so Stop can always reach it.
      openFds_.push_back(sock.native_handle());
      connThreads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) break;
      Request r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      Handler h;
      {
        std::lock_guard l(mu_);
        requests_.push_back(r);
        // The handler is copied under the lock and called outside it, so a slow handler does not
        // block other connections or SetHandler.
        h = handler_;
      }
      Response out = h ? h(r) : Response{404, "not found", "text/plain"};
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::content_type, out.contentType);
      res.keep_alive(req.keep_alive());
      res.body() = out.body;
      res.prepare_payload();
      http::write(sock, res, ec);
      // Ends on a read or write error, or when the client did not ask for keep-alive.
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard l(mu_);
    std::erase(openFds_, sock.native_handle());
  }

  std::mutex mu_;  // guards handler_, requests_, stopped_, openFds_, connThreads_
  Handler handler_;
  std::vector<Request> requests_;
  bool stopped_ = false;
  std::vector<int> openFds_;
  std::vector<std::thread> connThreads_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;
};

}  // namespace orvane::testing
