/*
 * Implements a test server over raw POSIX sockets that answers one request per connection. listen
 * binds the loopback address, with port 0 picking a free port, and starts the accept loop, which
 * gives each connection its own thread. serve reads the head, parses the request line and headers,
 * reads a Content-Length or chunked body, records the request, and calls the handler. It
 * optionally waits out res.delay, then sends raw bytes or a built response with Connection: close.
 * Stop sets stopping_, wakes delayed waits and accept, and joins every thread.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane::testing {
namespace {

// Upper bound, 64 MiB, on the header block and on a Content-Length body.
constexpr size_t kMaxRequestBytes = 64 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first case-insensitive match wins; an absent header and an empty one both give "".
std::string headerOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Codes not listed get the reason phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; any error ends
    // the send without reporting it.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `buf` holds at least `want` bytes; false when the peer stops first.
bool readUntil(int fd, std::string& buf, size_t want) {
  char chunk[16384];
  while (buf.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// On success headEnd points just past the blank line that ends the headers; the size limit is
// checked before each recv.
bool readHead(int fd, std::string& buf, size_t& headEnd) {
  char chunk[16384];
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxRequestBytes) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  headEnd += 4;
  return true;
}

// Each chunk starts with a hex size line, e.g. "1a\r\n" for 26 bytes, followed by the data and a
// CRLF; a size of 0 ends the body.
bool readChunked(int fd, std::string& buf, size_t pos, std::string& body) {
  while (true) {
    size_t eol;
    while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
      // Asks for at least one more byte until the size line's CRLF arrives.
      if (!readUntil(fd, buf, buf.size() + 1)) return false;
    }
    const size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (!readUntil(fd, buf, pos + size + 2)) return false;
    if (size == 0) return true;  // trailers are not expected from our clients
    body.append(buf, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::string TestRequest::Header(std::string_view name) const { return headerOf(headers, name); }

TestResponse TestResponse::Json(std::string body, int status) {
  return TestResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TestResponse TestResponse::Text(std::string body, int status, std::string contentType) {
  return TestResponse{.status = status, .headers = {{"Content-Type", std::move(contentType)}}, .body = std::move(body)};
}

// Builds without listening, so TryListen can report a bind failure through a null return instead
// of an exception.
TestHttpServer::TestHttpServer(Tag, TestHandler handler) : handler_(std::move(handler)) {}

// Throws std::runtime_error with the socket or bind error when listening fails.
TestHttpServer::TestHttpServer(TestHandler handler, int port) : handler_(std::move(handler)) {
  std::string error;
  if (!listen(port, error)) throw std::runtime_error(error);
}

std::unique_ptr<TestHttpServer> TestHttpServer::TryListen(TestHandler handler, int port, std::string* error) {
  std::unique_ptr<TestHttpServer> s(new TestHttpServer(Tag{}, std::move(handler)));
  std::string why;
  if (!s->listen(port, why)) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return s;
}

bool TestHttpServer::listen(int port, std::string& error) {
  // SOCK_CLOEXEC keeps the socket out of child processes.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds only the loopback address with a backlog of 64; on failure the fd is closed and reset to
  // -1 so Stop skips it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    error = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

void TestHttpServer::Stop() {
  // exchange lets only the first call proceed.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard l(mu_);
    // Notifying under mu_ means a serve thread that has checked stopping_ but not yet started
    // waiting cannot miss the wake-up.
    stopCv_.notify_all();
  }
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  // The acceptor is joined before connections_ is swapped, so no thread is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
}

void TestHttpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other failure, including the one caused by Stop's
      // shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A client that sends nothing must not hold up Stop for long.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard l(mu_);
    // The connection thread closes its own fd once serve returns.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void TestHttpServer::serve(int fd) {
  std::string buf;
  size_t headEnd = 0;
  if (!readHead(fd, buf, headEnd)) return;
  TestRequest req;
  {
    // The head excludes its final CRLFCRLF.
    const std::string head = buf.substr(0, headEnd - 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    // A request line without two spaces closes the connection with no reply.
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      if (const size_t colon = line.find(':'); colon != std::string::npos) {
        // Leading spaces after the colon are skipped; lines without a colon are ignored, and order
        // and duplicates are kept.
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      pos = e + 2;
    }
  }
  // An interim 100 Continue lets clients that wait for it go on to send the body.
  if (iequals(req.Header("Expect"), "100-continue")) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  if (iequals(req.Header("Transfer-Encoding"), "chunked")) {
    if (!readChunked(fd, buf, headEnd, req.body)) return;
  } else if (const std::string cl = req.Header("Content-Length"); !cl.empty()) {
    const size_t n = std::stoul(cl);
    if (n > kMaxRequestBytes || !readUntil(fd, buf, headEnd + n)) return;
    req.body = buf.substr(headEnd, n);
  }
  {
    // The request is recorded before the handler runs, so it is visible even if Stop cuts the
    // delay short.
    std::lock_guard l(mu_);
    requests_.push_back(req);
  }
  TestResponse res = handler_(req);
  if (res.delay.count() > 0) {
    std::unique_lock l(mu_);
    // The wait ends early when Stop sets stopping_, and then no response is sent.
    stopCv_.wait_for(l, res.delay, [&] { return stopping_.load(); });
    if (stopping_) return;
  }
  // Raw bytes go out exactly as given, with no status line or headers added.
  if (res.raw) {
    sendAll(fd, *res.raw);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : res.headers) {
    out += k + ": " + v + "\r\n";
    hasLength = hasLength || iequals(k, "Content-Length");
  }
  // Content-Length is added only when the handler did not set one.
  if (!hasLength) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // HEAD replies keep Content-Length but omit the body.
  if (req.method != "HEAD") out += res.body;
  sendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace orvane::testing
