#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  HeaderList headers;
  std::string body;    // Content-Length or chunked bodies, decoded

  // First value of a header, case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // When set, these bytes are sent as they are instead of a formed answer,
  // then the connection is closed (malformed or cut-off answers).
  std::optional<std::string> raw;

  static TestResponse Json(std::string body, int status = 200);
  static TestResponse Text(std::string body, int status = 200, std::string contentType = "text/plain");
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// A small HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port by
// default, ready (listening) when the constructor returns, one thread per
// connection, one request per connection ("Connection: close"). Every request
// is recorded.
class TestHttpServer {
 public:
  // Throws std::runtime_error when the port cannot be bound.
  explicit TestHttpServer(TestHandler handler, int port = 0);
  // nullptr (and the reason in *error) when the port cannot be bound, for
  // tests that need a fixed port and skip when it is taken.
  static std::unique_ptr<TestHttpServer> TryListen(TestHandler handler, int port, std::string* error = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<TestRequest> Requests() const;
  size_t RequestCount() const;

  // Stops accepting, ends pending delays and waits for every connection.
  void Stop();

 private:
  struct Tag {};
  TestHttpServer(Tag, TestHandler handler);
  bool listen(int port, std::string& error);
  void acceptLoop();
  void serve(int fd);

  TestHandler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards requests_, connections_ and the stop wake-up
  std::condition_variable stopCv_;
  std::vector<TestRequest> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace orvane::testing
