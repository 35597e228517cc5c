#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/orvanenet/packet/codec.h"
#include "common/logger.h"
#include "test_support.h"
#include "tls_ws_server.h"

namespace orvane::orvanenet::testlink {

// Keeps every log line so tests can look for the texts the link writes.
class MemorySink : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  int Count(const std::string& needle) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string Encode(const packet::Packet& p) {
  packet::ZlibCodec c;
  return c.Encode(p).value();
}

inline packet::Packet Decode(const std::string& payload) {
  packet::ZlibCodec c;
  packet::Packet p;
  EXPECT_TRUE(c.Decode(payload, p));
  return p;
}

inline packet::Packet Request(const std::string& sid, const std::string& route, const std::string& body = "") {
  packet::Packet p;
  p.set_session(sid);
  p.set_route(route);
  p.set_body(body);
  return p;
}

// A test CA, a server for "localhost" signed by it and trusted through
// SSL_CERT_FILE, no proxy, and the log captured.
class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new testing::TestPki(testing::MakePki(dir_->path(), {"localhost"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    // Log queries read an empty file: the lines go to the sink only.
    testing::WriteFile(dir_->file("agent.json"), "");
    logger::ConfigureSink(sink_, dir_->file("agent.json"));
    server_ = std::make_unique<testing::TlsWsServer>(pki_->serverCert, pki_->serverKey);
  }
  void TearDown() override { server_.reset(); }

  std::string Address() const { return "wss://localhost:" + std::to_string(server_->Port()) + "/compressed"; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  testing::ScopedEnv certs_{"SSL_CERT_FILE", pki_ ? pki_->caCert.c_str() : nullptr};
  testing::ScopedEnv proxyUpper_{"HTTPS_PROXY", nullptr};
  testing::ScopedEnv proxyLower_{"https_proxy", nullptr};
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<testing::TlsWsServer> server_;
};

}  // namespace orvane::orvanenet::testlink
