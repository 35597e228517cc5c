#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// An HTTP CONNECT proxy on an ephemeral loopback port. It answers each CONNECT
// with 200 and then copies bytes both ways, or refuses every request with the
// given status when one is set.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuseWith = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  // The request heads received so far, in order.
  std::vector<std::string> Requests();

 private:
  void acceptLoop();
  void serve(int client);
  void track(int fd);

  int refuseWith_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;                  // guards the three below
  std::vector<std::string> heads_;
  std::vector<int> open_;          // sockets to shut down on destruction
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace orvane::testing
