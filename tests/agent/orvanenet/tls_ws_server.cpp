/*
 * The test server side of the link. MakePki shells out to openssl for a CA and a server
 * certificate, and TlsWsServer accepts TLS WebSocket connections on a loopback port. One
 * io_context thread runs the accept, handshake, upgrade and read chain. Each upgrade makes its
 * stream the current one, clears the inbox and counts a connection. Test threads wait on the
 * condition variable for connections or messages, while Send and Drop post work to the io thread
 * and block until it finishes.
 */
#include "tls_ws_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Runs a shell command with its output discarded. A nonzero exit throws, so a failing openssl step
// stops the setup.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

// Certificates last two days. The subject alternative names are the DNS names and IPs joined by
// commas, for example DNS:localhost,IP:127.0.0.1.
TestPki MakePki(const std::string& dirIn, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  const std::string& dir = dirIn;
  std::filesystem::create_directories(dir);
  TestPki p{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=orvane-test-ca -keyout " + dir + "/ca.key -out " +
      p.caCert);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=orvane-test-server -keyout " + p.serverKey + " -out " + dir +
      "/server.csr");
  // -CAcreateserial writes a serial file next to the CA, so signing works in a fresh directory.
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + p.caCert + " -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + p.serverCert);
  return p;
}

using Stream = websocket::stream<ssl::stream<tcp::socket>>;

// State shared between the io thread and the test threads.
struct TlsWsServer::Impl {
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::shared_ptr<Stream> current;
  bool currentEnded = false;
  int connections = 0;
  // Cleared by StopReading. Read chains stop re-arming once it is false, leaving later messages
  // unread.
  bool reading = true;
  std::deque<std::string> inbox;
  std::string lastTarget, lastHeaders;

  // Each accepted socket goes through the TLS handshake, an HTTP read of the upgrade request and
  // the WebSocket accept. Any error drops that connection silently.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto ws = std::make_shared<Stream>(std::move(sock), tls);
      ws->next_layer().async_handshake(ssl::stream_base::server, [this, ws](beast::error_code hec) {
        if (hec) return;
        auto req = std::make_shared<websocket::request_type>();
        auto buf = std::make_shared<beast::flat_buffer>();
        // The upgrade request is read separately, so its target and headers can be recorded before
        // the upgrade is accepted.
        beast::http::async_read(ws->next_layer(), *buf, *req, [this, ws, req, buf](beast::error_code rec, size_t) {
          if (rec) return;
          ws->async_accept(*req, [this, ws, req](beast::error_code aec) {
            if (aec) return;
            ws->binary(true);
            {
              std::lock_guard l(mu);
              std::string headers;
              for (const auto& f : *req) headers += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
              lastTarget = std::string(req->target());
              lastHeaders = headers;
              // A new connection becomes current and clears the inbox, so Recv never returns
              // messages from an earlier connection.
              current = ws;
              currentEnded = false;
              inbox.clear();
              ++connections;
              cv.notify_all();
            }
            if (reading) read(ws);
          });
        });
      });
      // Re-arms accept at once, so further connections are taken while this one is still
      // handshaking.
      accept();
    });
  }

  // Reads one message at a time. Messages on a stream that is no longer current are dropped, and
  // an error on the current stream marks it ended so that Recv wakes up.
  void read(const std::shared_ptr<Stream>& ws) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws->async_read(*buf, [this, ws, buf](beast::error_code ec, size_t) {
      std::lock_guard l(mu);
      if (ec) {
        if (ws == current) currentEnded = true;
        cv.notify_all();
        return;
      }
      if (ws == current) inbox.push_back(beast::buffers_to_string(buf->data()));
      cv.notify_all();
      if (reading) read(ws);
    });
  }
};

TlsWsServer::TlsWsServer(const std::string& certFile, const std::string& keyFile) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(certFile);
  impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  // The accept is armed before run starts, so run has work to do and does not return at once.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TlsWsServer::~TlsWsServer() {
  // stop makes run return, so the thread can be joined.
  impl_->ioc.stop();
  impl_->thread.join();
}

int TlsWsServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

int TlsWsServer::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

bool TlsWsServer::WaitConnections(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(impl_->mu);
  // Returns false if fewer than n connections were upgraded within the limit.
  return impl_->cv.wait_for(l, limit, [&] { return impl_->connections >= n; });
}

std::optional<std::string> TlsWsServer::Recv(std::chrono::milliseconds limit) {
  std::unique_lock l(impl_->mu);
  // Wakes on a message or on the end of the current stream. An ended stream with an empty inbox
  // returns nothing at once.
  impl_->cv.wait_for(l, limit, [&] { return !impl_->inbox.empty() || impl_->currentEnded; });
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// The write runs on the io thread, and the caller blocks on the promise for its result.
bool TlsWsServer::Send(const std::string& payload) {
  std::shared_ptr<Stream> ws;
  {
    std::lock_guard l(impl_->mu);
    ws = impl_->current;
  }
  // Returns false when no connection has been upgraded yet.
  if (!ws) return false;
  std::promise<bool> done;
  auto f = done.get_future();
  auto data = std::make_shared<std::string>(payload);
  asio::post(impl_->ioc, [ws, data, &done] {
    ws->async_write(asio::buffer(*data), [data, &done](beast::error_code ec, size_t) { done.set_value(!ec); });
  });
  return f.get();
}

// Shuts down and closes the TCP socket under the TLS layer without a WebSocket or TLS close, so
// the client sees an abrupt loss of the link.
void TlsWsServer::Drop() {
  std::shared_ptr<Stream> ws;
  {
    std::lock_guard l(impl_->mu);
    ws = impl_->current;
  }
  if (!ws) return;
  std::promise<void> done;
  asio::post(impl_->ioc, [ws, &done] {
    beast::error_code ec;
    beast::get_lowest_layer(*ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).close(ec);
    done.set_value();
  });
  done.get_future().get();
}

// Affects read chains only when they next re-arm; a read already pending still completes.
void TlsWsServer::StopReading() {
  std::lock_guard l(impl_->mu);
  impl_->reading = false;
}

bool TlsWsServer::CurrentEnded() const {
  std::lock_guard l(impl_->mu);
  return impl_->currentEnded;
}

std::string TlsWsServer::LastTarget() const {
  std::lock_guard l(impl_->mu);
  return impl_->lastTarget;
}

std::string TlsWsServer::LastHeaders() const {
  std::lock_guard l(impl_->mu);
  return impl_->lastHeaders;
}

}  // namespace orvane::testing
