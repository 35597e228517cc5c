#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A WebSocket server over TLS on an ephemeral loopback port, with a test CA
// made for it, that plays the management server in tests.
namespace orvane::testing {

// A CA and a server certificate signed by it, made with the openssl tool.
struct TestPki {
  std::string dir;
  std::string caCert;      // PEM of the CA: what clients should trust
  std::string serverCert;  // PEM chain of the server
  std::string serverKey;
};
// Names: DNS names and IP addresses of the server certificate's SAN.
TestPki MakePki(const std::string& dir, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ips = {"127.0.0.1"});

class TlsWsServer {
 public:
  TlsWsServer(const std::string& certFile, const std::string& keyFile);
  ~TlsWsServer();

  int Port() const;
  // Connections that completed the WebSocket handshake so far.
  int Connections() const;
  // Waits until at least n connections were made.
  bool WaitConnections(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  // The next message from the current connection; nullopt on timeout or when it ended.
  std::optional<std::string> Recv(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // One binary message on the current connection.
  bool Send(const std::string& payload);
  // Drops the current connection without a close frame.
  void Drop();
  // Stops reading on new and current connections, so pings go unanswered.
  void StopReading();
  // Whether the current connection has ended.
  bool CurrentEnded() const;
  // The request target of the last handshake and whether it carried a User-Agent.
  std::string LastTarget() const;
  std::string LastHeaders() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
