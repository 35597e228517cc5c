#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/orvanenet/packet/codec.h"
#include "common/concurrency.h"
#include "common/error.h"

namespace orvane::orvanenet::net {

class IoRunner;

// One WebSocket connection over TLS. Every operation runs on the I/O thread of
// its runner; the blocking ones wait for it from the calling thread. One read,
// one data write and one ping may be in progress at the same time.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next data message (text or binary).
  virtual Result<std::string> Read() = 0;
  // One binary message.
  virtual Status Write(std::string payload) = 0;
  // Sends a ping with an empty payload; waits at most `limit` for it to be written.
  virtual Status Ping(std::chrono::nanoseconds limit) = 0;
  // Closes the network connection; pending operations fail.
  virtual void Close() = 0;
  // Called on the I/O thread for every pong received.
  virtual void OnPong(std::function<void()> fn) = 0;
};

struct DialOptions {
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(45);
  // Largest message accepted from the server.
  uint64_t maxMessageBytes = packet::kMaxPacketBytes + packet::kMaxPacketBytes / 8;
  // Loopback hosts ("localhost", 127.0.0.0/8, ::1) never use the proxy unless
  // this is set; tests of the tunnel have no other host to reach.
  bool proxyLoopback = false;
  // Cancelling it ends a dial in progress (connection, proxy, handshakes) at once.
  std::shared_ptr<Context> cancel;
};

// The thread that runs every connection's I/O; lives while anything uses it.
std::shared_ptr<IoRunner> NewIoRunner();

// Opens a WebSocket connection to a "wss://" address: TLS with the system's
// trust store, SNI and host-name check, a proxy from https_proxy/no_proxy
// reached through an HTTP CONNECT tunnel.
Result<std::shared_ptr<WsConn>> Dial(const std::shared_ptr<IoRunner>& io, const std::string& address,
                                     const DialOptions& options);

// The proxy to use for a host and port from the environment, as "host:port"
// with optional credentials; nullopt for a direct connection. Loopback hosts
// are direct unless `proxyLoopback`; no_proxy applies to them either way.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};
Result<std::optional<ProxyTarget>> ProxyFor(const std::string& host, const std::string& port,
                                            bool proxyLoopback = false);

struct TransportOptions {
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds pongTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds pingWriteTimeout = std::chrono::seconds(5);
};

// Serialises reads and data writes on one connection and watches its health
// with pings: a connection without a pong for longer than the pong timeout is
// closed, which makes the pending read fail.
class Transport {
 public:
  Transport(std::shared_ptr<WsConn> conn, TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<std::string> ReadMessage();
  Status WriteMessage(std::string payload);
  void Close();

 private:
  void pinger(std::stop_token stop);

  std::mutex readLock_;   // held during one read
  std::mutex writeLock_;  // held during one data write
  std::shared_ptr<WsConn> conn_;
  TransportOptions options_;
  // Steady-clock nanoseconds of the last pong (or of the connection); written
  // on the I/O thread, read by the pinger.
  std::shared_ptr<std::atomic<int64_t>> lastPongTime_;
  Ticker ticker_;
  std::jthread pinger_;
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<WsConn> conn, TransportOptions options = {});

// Packets over the transport, one per message.
class Framer {
 public:
  Framer(std::shared_ptr<packet::Codec> codec, std::shared_ptr<Transport> transport)
      : codec_(std::move(codec)), transport_(std::move(transport)) {}
  Result<packet::Packet> Recv();
  Status Send(const packet::Packet& pkt);

 private:
  std::shared_ptr<packet::Codec> codec_;
  std::shared_ptr<Transport> transport_;
};

std::shared_ptr<Framer> NewFramer(std::shared_ptr<packet::Codec> codec, std::shared_ptr<Transport> transport);

}  // namespace orvane::orvanenet::net
