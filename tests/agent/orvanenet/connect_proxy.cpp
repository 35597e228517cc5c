#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::testing {

namespace {

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int dialTarget(const std::string& authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), authority.substr(colon + 1).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(int refuseWith) : refuseWith_(refuseWith) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : open_) close(fd);
  close(listenFd_);
}

std::vector<std::string> ConnectProxy::Requests() {
  std::lock_guard l(mu_);
  return heads_;
}

void ConnectProxy::track(int fd) {
  std::lock_guard l(mu_);
  open_.push_back(fd);
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    std::lock_guard l(mu_);
    open_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const std::string early = head.substr(end + 4);  // bytes sent before our answer
  head.resize(end);
  {
    std::lock_guard l(mu_);
    heads_.push_back(head);
  }
  if (refuseWith_ != 0) {
    const std::string answer = "HTTP/1.1 " + std::to_string(refuseWith_) + " Forbidden\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, answer.data(), answer.size());
    shutdown(client, SHUT_RDWR);
    return;
  }
  // "CONNECT host:port HTTP/1.1"
  const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const int target = head.compare(0, sp1, "CONNECT") == 0 && sp2 != std::string::npos
                         ? dialTarget(head.substr(sp1 + 1, sp2 - sp1 - 1))
                         : -1;
  if (target < 0) {
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, answer.data(), answer.size());
    return;
  }
  track(target);
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!writeAll(client, ok.data(), ok.size()) || !writeAll(target, early.data(), early.size())) return;
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  while (!stopping_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) ended = true;
    }
    if (ended) break;
  }
  // Either side ending ends the tunnel for both.
  shutdown(client, SHUT_RDWR);
  shutdown(target, SHUT_RDWR);
}

}  // namespace orvane::testing
