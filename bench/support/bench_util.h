// Helpers shared by the benchmarks that start real servers on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "common/logger.h"

namespace orvane::bench {

// Drops every log line: the figures must not include writing the log.
class QuietSink final : public logger::Sink {
 public:
  Status Write(std::string_view) override { return {}; }
};

// A loopback port that was free a moment ago, for a peer started by the benchmark.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvane::bench
