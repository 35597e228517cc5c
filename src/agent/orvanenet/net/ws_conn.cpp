// Every use of Boost.Beast in the client sits in this one file, to keep the
// number of heavy compile units small.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <thread>

#include "agent/orvanenet/net/transport.h"

namespace orvane::orvanenet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// OpenSSL frees its global and per-thread state at exit unless told not to.
// Threads of this process may still be in a handshake or a write then (a loop
// whose last user let go from inside it, a session handler), and would run on
// freed state: a crash at exit, and per-thread state orphaned. The memory goes
// with the process anyway. The first initialisation decides, so this runs
// before main, ahead of libcurl's.
[[maybe_unused]] const bool kOpenSslKeepsStateAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

class IoRunner {
 public:
  // A single-thread io_context; the work guard keeps run() going while no operation is pending.
  IoRunner()
      : ioc_(std::make_shared<asio::io_context>(1)),
        work_(asio::make_work_guard(*ioc_)) {
    // The loop shares its context: when the runner goes from inside a handler
    // the context must outlive the handler still on this thread's stack.
    thread_ = std::thread([ioc = ioc_] {
      pthread_setname_np(pthread_self(), "orvanenet-io");
      ioc->run();
    });
  }
  // Dropping the guard and stopping the context ends run(). Joining from the loop's own thread
  // would wait on itself, hence the detach branch.
  ~IoRunner() {
    work_.reset();
    ioc_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The last user let go inside one of our own handlers: the loop is still
      // on the stack and ends by itself, freeing the context it shares.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  asio::io_context& ctx() { return *ioc_; }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::shared_ptr<IoRunner> NewIoRunner() { return std::make_shared<IoRunner>(); }

namespace {

using Stream = websocket::stream<ssl::stream<beast::tcp_stream>>;

std::string errorText(const beast::error_code& ec) { return ec.message(); }

class wsConn final : public WsConn, public std::enable_shared_from_this<wsConn> {
 public:
  // ws_ is built from the I/O context and the TLS context, so tls_ is declared, and initialised,
  // before it.
  wsConn(std::shared_ptr<IoRunner> io, std::shared_ptr<ssl::context> tls)
      : io_(std::move(io)), tls_(std::move(tls)), ws_(io_->ctx(), *tls_) {}

  // Each blocking call posts its operation to the I/O thread and waits on a promise. The promise
  // and buffer are shared with the completion handler, and self keeps the connection alive until
  // the handler runs.
  Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto f = done->get_future();
    asio::post(io_->ctx(), [self = shared_from_this(), done] {
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_.async_read(*buf, [self, buf, done](beast::error_code ec, size_t) {
        // A close frame from the server becomes a Closed error with its close code and reason;
        // other failures are Network errors.
        if (ec == websocket::error::closed) {
          auto r = self->ws_.reason();
          done->set_value(Fail("websocket: close " + std::to_string(r.code) + " " + std::string(r.reason.c_str()),
                               Error::Kind::Closed));
        } else if (ec) {
          done->set_value(Fail(errorText(ec), Error::Kind::Network));
        } else {
          done->set_value(beast::buffers_to_string(buf->data()));
        }
      });
    });
    return f.get();
  }

  Status Write(std::string payload) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto f = done->get_future();
    // The payload moves into a shared string so its buffer stays valid until async_write
    // completes.
    auto data = std::make_shared<std::string>(std::move(payload));
    asio::post(io_->ctx(), [self = shared_from_this(), done, data] {
      self->ws_.binary(true);
      self->ws_.async_write(asio::buffer(*data), [self, done, data](beast::error_code ec, size_t) {
        done->set_value(ec ? Status(Fail(errorText(ec), Error::Kind::Network)) : Status());
      });
    });
    return f.get();
  }

  Status Ping(std::chrono::nanoseconds limit) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto f = done->get_future();
    asio::post(io_->ctx(), [self = shared_from_this(), done] {
      // At most one ping is outstanding. A ping while another is pending, or on a closed stream,
      // fails at once with Closed.
      if (self->pingInFlight_ || !self->ws_.is_open()) {
        done->set_value(Fail("websocket: ping not sent", Error::Kind::Closed));
        return;
      }
      self->pingInFlight_ = true;
      self->ws_.async_ping({}, [self, done](beast::error_code ec) {
        self->pingInFlight_ = false;
        done->set_value(ec ? Status(Fail(errorText(ec), Error::Kind::Network)) : Status());
      });
    });
    // On timeout the ping still runs on the I/O thread; its result later lands in the shared
    // promise and is discarded.
    if (f.wait_for(limit) != std::future_status::ready) return Fail("i/o timeout", Error::Kind::Timeout);
    return f.get();
  }

  // Posted so that only the I/O thread touches the stream; it does not wait, and shutdown errors
  // are ignored. Closing the socket fails pending reads, writes and dial steps.
  void Close() override {
    asio::post(io_->ctx(), [self = shared_from_this()] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void OnPong(std::function<void()> fn) override {
    std::lock_guard l(pongMu_);
    onPong_ = std::move(fn);
  }

  // Called from the control-frame callback on the I/O thread; the lock orders it with OnPong calls
  // from other threads.
  void pong() {
    std::lock_guard l(pongMu_);
    if (onPong_) onPong_();
  }

  std::shared_ptr<IoRunner> io_;
  std::shared_ptr<ssl::context> tls_;
  Stream ws_;
  bool pingInFlight_ = false;  // I/O thread only
  std::mutex pongMu_;          // guards onPong_
  std::function<void()> onPong_;
};

struct Target {
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // host:port as sent in Host and CONNECT
  std::string path;
};

Result<Target> parseAddress(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return Fail("invalid server address " + address + ": " + u.error().message(), Error::Kind::Invalid);
  if (u->scheme() != "wss") return Fail("unsupported scheme in server address " + address, Error::Kind::Invalid);
  Target t;
  t.host = std::string(u->host_address());
  if (t.host.empty()) return Fail("no host in server address " + address, Error::Kind::Invalid);
  t.port = u->has_port() ? std::string(u->port()) : "443";
  std::string hostPart = u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.authority = hostPart + ":" + t.port;
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

bool isIpLiteral(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Adds the certificate verification reason when verification failed, which the handshake's error
// code alone does not give.
std::string tlsErrorText(const beast::error_code& ec, SSL* ssl) {
  std::string text = "tls: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

// Thrown inside the dial coroutine and turned into a Network error by Dial's completion handler.
struct DialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> dial(std::shared_ptr<wsConn> c, Target t, std::optional<ProxyTarget> proxy,
                           SteadyClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto& tcpStream = beast::get_lowest_layer(c->ws_);
  // With a proxy the TCP connection goes to the proxy, and the server is reached through its
  // tunnel.
  const std::string& host = proxy ? proxy->host : t.host;
  const std::string& port = proxy ? proxy->port : t.port;

  tcp::resolver resolver(ex);
  asio::steady_timer limit(ex);
  limit.expires_at(deadline);
  // The resolver has no timeout of its own, so a timer at the deadline cancels it; the timer is
  // cancelled once the lookup finishes.
  limit.async_wait([&resolver](beast::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  if (rec) throw DialError("dial tcp: lookup " + host + ": " + rec.message());

  // The stream's expiry covers the connect, the proxy exchange and the TLS handshake, all against
  // the same deadline.
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) throw DialError("dial tcp " + host + ":" + port + ": " + cec.message());
  // Requests and replies are small and answered at once: do not hold them back.
  beast::error_code nec;
  tcpStream.socket().set_option(tcp::no_delay(true), nec);

  if (proxy) {
    // CONNECT names the server's host:port as both target and Host. The reply must be 2xx, so a
    // 407 fails as "proxy: 407" followed by its reason.
    http::request<http::empty_body> req{http::verb::connect, t.authority, 11};
    req.set(http::field::host, t.authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    auto [wec, wn] = co_await http::async_write(tcpStream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) throw DialError("proxy: " + wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a successful CONNECT answer has no body
    auto [rec2, rn] = co_await http::async_read(tcpStream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec2) throw DialError("proxy: " + rec2.message());
    if (parser.get().result_int() / 100 != 2) {
      throw DialError("proxy: " + std::to_string(parser.get().result_int()) + " " +
                      std::string(parser.get().reason()));
    }
  }

  auto& tlsStream = c->ws_.next_layer();
  SSL* ssl = tlsStream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is checked against the certificate's IP addresses and sent without SNI, which
  // carries names only. A name is sent as SNI and checked against the certificate's host names,
  // where a wildcard must cover a whole label.
  if (isIpLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  tlsStream.set_verify_mode(ssl::verify_peer);
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) throw DialError(tlsErrorText(hec, ssl));

  // From here the WebSocket layer keeps its own time.
  tcpStream.expires_never();
  websocket::stream_base::timeout to{};
  // The WebSocket handshake gets whatever is left of the deadline. When the deadline has already
  // passed it gets one clock tick, so it fails at once instead of waiting without limit.
  auto left = deadline - SteadyClock::now();
  to.handshake_timeout = left > SteadyClock::duration::zero()
                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)
                             : std::chrono::steady_clock::duration(1);
  // No idle timeout and no automatic pings: Transport's pinger does the health checks.
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c->ws_.set_option(to);
  c->ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);  // no headers beyond the handshake's own
  }));
  websocket::response_type res;
  auto [wsec] = co_await c->ws_.async_handshake(res, t.authority, t.path, asio::as_tuple(asio::use_awaitable));
  // A server that answers without upgrading is reported with its HTTP status.
  if (wsec == websocket::error::upgrade_declined) {
    throw DialError("websocket: bad handshake (status " + std::to_string(res.result_int()) + ")");
  }
  if (wsec) throw DialError("websocket: " + wsec.message());
  c->ws_.binary(true);
  // With auto_fragment off, each message goes out as a single frame.
  c->ws_.auto_fragment(false);
  // The callback lives inside ws_, which the connection owns; a weak reference avoids a cycle that
  // would keep the connection alive for ever.
  std::weak_ptr<wsConn> weak = c;
  c->ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (auto self = weak.lock()) self->pong();
  });
}

}  // namespace

Result<std::shared_ptr<WsConn>> Dial(const std::shared_ptr<IoRunner>& io, const std::string& address,
                                     const DialOptions& options) {
  auto target = parseAddress(address);
  if (!target) return Fail(target.error());
  // A malformed proxy setting fails the dial rather than falling back to a direct connection.
  auto proxy = ProxyFor(target->host, target->port, options.proxyLoopback);
  if (!proxy) return Fail(proxy.error());

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // Server certificates are checked against the system's trust store.
  tls->set_default_verify_paths(ec);
  if (ec) return Fail("tls: unable to load the system's certificates: " + ec.message());
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused, leaving TLS 1.2 and later.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);

  std::shared_ptr<wsConn> conn;
  try {
    // Building the stream creates an SSL object, which can throw.
    conn = std::make_shared<wsConn>(io, tls);
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
  // Messages larger than this fail the read.
  conn->ws_.read_message_max(options.maxMessageBytes);

  // One deadline covers the whole dial: lookup, connect, proxy, TLS and WebSocket handshakes.
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(options.handshakeTimeout);
  auto done = std::make_shared<std::promise<Status>>();
  auto f = done->get_future();
  // The coroutine runs on the I/O thread; its completion fulfils the promise, turning a DialError
  // or any other exception into a Network error.
  asio::co_spawn(io->ctx(), dial(conn, *target, *proxy, deadline), [done](std::exception_ptr e) {
    if (!e) {
      done->set_value({});
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      done->set_value(Fail(ex.what(), Error::Kind::Network));
    }
  });
  // Closing the socket fails whatever step of the dial is pending.
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // Polled every 20 ms. A cancel closes the connection, whose pending step then fails and
    // completes the promise; the loop keeps waiting for that.
    if (options.cancel && options.cancel->Done()) conn->Close();
  }
  if (auto st = f.get(); !st) {
    // Closing on failure releases the socket a partial dial may have opened.
    conn->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<WsConn>(conn);
}

}  // namespace orvane::orvanenet::net
