/*
 * Helpers for the checker tests. RawHost binds a loopback socket on port 0 and records the port it
 * got, then runs a thread that polls every 50 ms. That thread accepts one connection at a time,
 * reads up to the blank line, stores the head under a mutex, sends whatever its function returns
 * and closes. ServeBytes builds such answers, with Range support and optional truncation.
 * LogCapture installs a sink that keeps log lines. EventLog records event callbacks in a state
 * that outlives it. PeerBinary and PeerBytes read the test peer program and append a version mark.
 */
#include "check_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvane::check::testutil {

RawHost::RawHost(Fn fn) : fn_(std::move(fn)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd_, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RawHost::~RawHost() {
  // stop_ is only checked between polls. Join therefore waits up to one 50 ms poll plus any
  // exchange already in progress.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string RawHost::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawHost::requests() const {
  std::lock_guard l(mu_);
  return heads_;
}

void RawHost::loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The poll timeout is what lets the loop notice stop_. A timeout or error just retries.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    // Only the head is read. One recv may also return bytes past the blank line, and those stay in
    // head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      heads_.push_back(head);
    }
    const std::string answer = fn_(head);
    size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL makes a client that already hung up produce an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
}

long long RangeStart(const std::string& head) {
  const auto pos = head.find("Range: bytes=");
  if (pos == std::string::npos) return -1;
  // 13 is the length of "Range: bytes="; stoll reads the leading digits and stops at '-'. For
  // example, "Range: bytes=500-" gives 500.
  return std::stoll(head.substr(pos + 13));
}

std::string ServeBytes(const std::string& head, const std::string& content, size_t cutAfter,
                       const std::string& extraHeaders) {
  const bool isHead = head.rfind("HEAD ", 0) == 0;
  const long long start = RangeStart(head);
  std::string body = content;
  std::string status = "200 OK";
  std::string extra = extraHeaders + "Accept-Ranges: bytes\r\n";
  if (start >= 0) {
    // A start at or past the end gets 416. For 1000 bytes and start 400, the body is the last 600
    // bytes and the Content-Range is "bytes 400-999/1000".
    if (static_cast<size_t>(start) >= content.size()) {
      return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    body = content.substr(static_cast<size_t>(start));
    status = "206 Partial Content";
    extra += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" +
             std::to_string(content.size()) + "\r\n";
  }
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n" + extra + "\r\n";
  // Content-Length always announces the full body, but at most cutAfter bytes follow. The default
  // SIZE_MAX sends everything.
  if (!isHead) out += body.substr(0, std::min(cutAfter, body.size()));
  return out;
}

struct LogCapture::Sink : logger::Sink {
  mutable std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  Status Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
    return {};
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logger::ConfigureSink(sink_, ""); }
// Installing a fresh sink means lines logged after this capture ends no longer land in its list.
LogCapture::~LogCapture() { logger::ConfigureSink(std::make_shared<Sink>(), ""); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard l(sink_->mu);
  return sink_->lines;
}

size_t LogCapture::Count(const std::string& message) const {
  size_t n = 0;
  for (const auto& line : Lines()) {
    // Matches the literal text "message":"<message>", so each line whose message field equals the
    // argument counts once.
    if (line.find("\"message\":\"" + message + "\"") != std::string::npos) ++n;
  }
  return n;
}

std::function<void(const std::string&, const std::string&, const std::string&)> EventLog::Fn() {
  // The lambda holds its own shared_ptr to the state, so calls made after the EventLog is gone
  // still write to live storage.
  return [state = state_](const std::string& name, const std::string& message, const std::string& severity) {
    std::lock_guard l(state->mu);
    state->events.push_back({name, message, severity});
  };
}

std::vector<std::vector<std::string>> EventLog::Named(const std::string& name) const {
  std::lock_guard l(state_->mu);
  std::vector<std::vector<std::string>> out;
  for (const auto& e : state_->events) {
    // Each event is {name, message, severity}, so e[0] is the name.
    if (e[0] == name) out.push_back(e);
  }
  return out;
}

std::string PeerBinary() {
  std::ifstream in(ORVANE_TEST_PEER, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mark gives each version its own bytes and therefore its own hash.
std::string PeerBytes(const std::string& version) { return PeerBinary() + "\nPEERVERSION=" + version + "\n"; }

}  // namespace orvane::check::testutil
