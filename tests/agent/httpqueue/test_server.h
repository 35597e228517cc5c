/*
 * Serves HTTP/1.1 on an ephemeral loopback port for tests. The constructor binds and starts an
 * acceptor thread, and each accepted connection gets a thread that reads one request, records it
 * in seen_, asks the handler for an Answer and writes the reply before closing. The destructor
 * sets stopping_, wakes delayed answers through cv_ and shuts the listening socket to end accept,
 * then joins the acceptor and every connection thread.
 */
#pragma once

// A small HTTP/1.1 server on a loopback ephemeral port for tests: one thread
// per connection, one request per connection, answers chosen by a handler.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct SeenRequest {
  std::string method, path, contentType, body;
};

// The defaulted constructor lets handlers write short forms such as Answer{204} or {404, "no such
// ad"}.
struct Answer {
  Answer(int s = 200, std::string b = {}, std::string loc = {}, std::chrono::milliseconds d = {}, size_t huge = 0)
      : status(s), body(std::move(b)), location(std::move(loc)), delay(d), hugeBytes(huge) {}
  int status = 200;
  std::string body;
  std::string location;                    // for redirects
  std::chrono::milliseconds delay{0};      // before answering
  size_t hugeBytes = 0;                    // streams this many bytes instead of body
};

class TestServer {
 public:
  // A zeroed port lets the kernel pick one; getsockname reads the chosen port back.
  explicit TestServer(std::function<Answer(const SeenRequest&)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stopping_ is set under the lock before notify, so a delayed serve cannot miss the wakeup.
  // Connection threads are swapped out under the lock but joined outside it, because serve takes
  // mu_ itself.
  ~TestServer() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }

  std::vector<SeenRequest> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      // accept fails once the listening socket is shut down, which ends the acceptor.
      if (c < 0) return;
      std::lock_guard l(mu_);
      // Checked under the same lock the destructor uses, so no connection thread is added after
      // conns_ has been swapped out.
      if (stopping_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    // Reads until the blank line ending the headers; a peer that closes first is dropped without
    // being recorded.
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest r;
    const std::string head = in.substr(0, headerEnd);
    // For "POST /ok HTTP/1.1", sp1 is 4 and sp2 is 8, giving method "POST" and path "/ok".
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = head.find("\r\n");
    // pos sits at each CRLF; the last header line runs to the end of head, where next is npos.
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Header names are lowercased so matching ignores case.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "content-length") length = std::stoul(value);
        if (name == "content-type") r.contentType = value;
      }
      pos = next;
    }
    r.body = in.substr(headerEnd + 4);
    // Reads more body bytes until Content-Length is reached; if the peer closes early, the partial
    // body is kept.
    while (r.body.size() < length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler and any delay, so Count reports a request whose answer is
      // still pending.
      std::lock_guard l(mu_);
      seen_.push_back(r);
    }
    Answer a = handler_(r);
    if (a.delay.count() > 0) {
      std::unique_lock l(mu_);
      // The stopping_ predicate lets the destructor end the delay early.
      cv_.wait_for(l, a.delay, [&] { return stopping_; });
    }
    const size_t size = a.hugeBytes > 0 ? a.hugeBytes : a.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " + std::to_string(size) +
                      "\r\nConnection: close\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    out += "\r\n";
    if (a.hugeBytes == 0) out += a.body;
    // MSG_NOSIGNAL turns a write to a client that has already gone into an error instead of
    // SIGPIPE.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
    if (a.hugeBytes > 0) {
      const std::string chunk(64 * 1024, 'x');
      // 8 MiB goes out as 128 chunks of 64 KiB; a failed send stops the stream once the client
      // closes.
      for (size_t sent = 0; sent < a.hugeBytes; sent += chunk.size()) {
        if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    close(c);
  }

  std::function<Answer(const SeenRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards seen_, conns_, stopping_
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> conns_;
  bool stopping_ = false;
};

}  // namespace orvane::testing
