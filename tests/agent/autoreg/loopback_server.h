/*
 * Runs a test HTTP server on a background thread that takes one connection at a time and reads one
 * request from each. Each request's method, target, head and body are recorded under a mutex
 * before the fixed reply is sent. The constructor binds and starts the thread, requests() returns
 * a copy of what has been seen, and the destructor stops the loop and joins.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// A one-route HTTP/1.1 server on 127.0.0.1 and an ephemeral port: answers
// every request with the configured status and body, then closes the
// connection. Listening before the constructor returns, so it is ready.
class LoopbackServer {
 public:
  struct Request {
    std::string method, target, head, body;
  };

  LoopbackServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0 so the kernel picks a free port, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      // Reads until the blank line after the head has arrived and Content-Length body bytes follow
      // it, or until the peer closes.
      while (true) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          const auto pos = lower(data.substr(0, headEnd)).find("content-length:");
          // The header name is matched in lower case, and stoul skips the space after it. For
          // "Content-Length: 10" the text after the 15-character prefix is " 10", which gives 10.
          want = pos == std::string::npos ? 0 : std::stoul(data.substr(pos + 15));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      }
      // A connection that closes before a complete head is dropped without a reply. The body is
      // everything after the blank line.
      if (headEnd != std::string::npos) {
        Request r;
        r.head = data.substr(0, headEnd);
        r.body = data.substr(headEnd + 4);
        const auto sp1 = r.head.find(' ');
        const auto sp2 = r.head.find(' ', sp1 + 1);
        r.method = r.head.substr(0, sp1);
        r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(r));
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  const int status_;
  const std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
};

}  // namespace orvane::testing
