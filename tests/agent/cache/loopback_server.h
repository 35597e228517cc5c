/*
 * Each accepted connection is served on its own thread: serve reads up to the end of the headers,
 * records the target and headers under mu_, asks the handler for a reply and writes it with
 * Connection: close before closing. The destructor sets stopping_ and shuts the listening socket
 * so the accept loop ends, then joins every connection thread. hits and requests read the records,
 * so a test can see a request while its handler is still blocked.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one request per
// connection, for tests and benchmarks that need a real peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When false, a Range header is ignored and the full body goes out with the reply's own status.
  bool honourRange = true;
  // Sent verbatim instead of the above, then the connection is closed.
  std::optional<std::string> raw;

  static HttpReply Of(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
  static HttpReply Raw(std::string text) {
    HttpReply r;
    r.raw = std::move(text);
    return r;
  }
};

struct HttpRequestSeen {
  // The request target as sent, query included, such as /m/a.png?x=1&y=2.
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port asks the system for an ephemeral one, read back with getsockname below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening already: clients can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Connection threads are moved out under mu_ and joined after releasing it, since serve takes
  // mu_ to record its request and would block on a held lock.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int hits(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::vector<HttpRequestSeen> requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      // Any failure other than the shutdown in the destructor is retried.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer an error instead of SIGPIPE; partial sends
      // loop until all the data is out.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    // Any request body, and anything after the blank line, is ignored.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    HttpRequestSeen req;
    const size_t lineEnd = in.find("\r\n");
    const std::string line = in.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    // The target is the text between the first two spaces of the request line.
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    while (pos < in.size()) {
      const size_t end = in.find("\r\n", pos);
      // The blank line ends the header block; a repeated header keeps its last value.
      if (end == pos || end == std::string::npos) break;
      const std::string h = in.substr(pos, end - pos);
      const size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = end + 2;
    }
    {
      std::lock_guard l(mu_);
      // Counted before the handler runs, so a gated handler's request is already visible to hits.
      ++hits_[req.path];
      seen_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.raw) {
      sendAll(c, *reply.raw);
    } else {
      std::string_view body = reply.body;
      std::string extra;
      auto range = req.headers.find("range");
      if (range != req.headers.end() && reply.status == 200 && reply.honourRange &&
          range->second.starts_with("bytes=") && range->second.ends_with("-")) {
        // Only open-ended ranges are served: for a 1000-byte body, bytes=400- gives 206 with
        // Content-Range bytes 400-999/1000 and the last 600 bytes, while a start at or past 1000
        // gives 416 with no body.
        const size_t from = std::stoull(range->second.substr(6));
        if (from >= body.size()) {
          reply.status = 416;
          extra = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
          body = {};
        } else {
          reply.status = 206;
          extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                  std::to_string(body.size()) + "\r\n";
          body.remove_prefix(from);
        }
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n" + extra;
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      if (sendAll(c, head)) sendAll(c, body);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards conns_, hits_, seen_
  std::vector<std::thread> conns_;
  std::map<std::string, int> hits_;
  std::vector<HttpRequestSeen> seen_;
};

}  // namespace orvane::testing
