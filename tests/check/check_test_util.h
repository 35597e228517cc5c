#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace orvane::check::testutil {

// A loopback HTTP host that answers each connection with the raw bytes its
// function returns (one request per connection), so tests can cut bodies
// short or lie about lengths.
class RawHost {
 public:
  using Fn = std::function<std::string(const std::string& head)>;
  explicit RawHost(Fn fn);
  ~RawHost();
  std::string url(const std::string& path) const;
  std::vector<std::string> requests() const;

 private:
  void loop();
  Fn fn_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  std::thread thread_;
};

// An answer that serves `content` for GET and HEAD, honours "Range: bytes=N-",
// and after `cutAfter` body bytes closes the connection early (the announced
// length stays the full one). Extra header lines end with "\r\n".
std::string ServeBytes(const std::string& head, const std::string& content, size_t cutAfter = SIZE_MAX,
                       const std::string& extraHeaders = "");

// The "Range" start of a request head, or -1.
long long RangeStart(const std::string& head);

// Keeps the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& message) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// Events raised through an event function. The function shares the record,
// so waiters that report after a test ended stay safe.
class EventLog {
 public:
  std::function<void(const std::string&, const std::string&, const std::string&)> Fn();
  std::vector<std::vector<std::string>> Named(const std::string& name) const;

 private:
  struct State {
    std::mutex mu;  // guards events
    std::vector<std::vector<std::string>> events;  // name, message, severity
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string PeerBinary();
// The peer binary with the version mark appended.
std::string PeerBytes(const std::string& version);

}  // namespace orvane::check::testutil
