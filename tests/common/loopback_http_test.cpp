/*
 * Tests GetLoopback, a GET limited to plain-HTTP URLs on this machine, with a time limit and a
 * byte cap on the answer. Answers of any status come back with their headers, and the proxy
 * variables are ignored. Other addresses are refused as Invalid, and refused connections,
 * timeouts, oversized answers and unparseable answers map to their own error kinds.
 */
#include <gtest/gtest.h>

#include "common/loopback_http.h"
#include "test_http_server.h"
#include "test_support.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using orvane::testing::TestHttpServer;
using orvane::testing::TestRequest;
using orvane::testing::TestResponse;

TEST(LoopbackGet, AnswersOfAnyStatusWithoutTheEnvironmentsProxy) {
  TestHttpServer server([](const TestRequest& r) {
    // Echoes the request target, path plus query, and returns the Host header seen in X-Seen, so
    // the test can check what actually reached the server.
    auto res = TestResponse::Json(R"({"target":")" + r.target + "\"}", r.path == "/gone" ? 503 : 200);
    res.headers.emplace_back("X-Seen", r.Header("Host"));
    return res;
  });
  // A proxy that refuses every connection: going through it would fail.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    long status;
    std::string body;
    std::string host;  // as the server saw it
  };
  // The cases cover both loopback names, a query with a percent escape sent unchanged, a URL
  // without a path, and a 503 returned as a result instead of an error.
  for (const auto& c : std::vector<Case>{
           {"http://localhost:" + port + "/status", 200, R"({"target":"/status"})", "localhost:" + port},
           {"http://127.0.0.1:" + port + "/status?a=1&b=%20", 200, R"({"target":"/status?a=1&b=%20"})",
            "127.0.0.1:" + port},
           {"http://127.0.0.1:" + port, 200, R"({"target":"/"})", "127.0.0.1:" + port},
           {"http://localhost:" + port + "/gone", 503, R"({"target":"/gone"})", "localhost:" + port},
       }) {
    auto res = GetLoopback(c.url, 5s, 1 << 20);
    ASSERT_TRUE(res) << c.url << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.url;
    EXPECT_EQ(res->body, c.body) << c.url;
    // Header lookup ignores case: "x-seen" finds X-Seen.
    EXPECT_EQ(res->Header("x-seen"), c.host) << c.url;
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST(LoopbackGet, RefusesAddressesOffThisMachine) {
  // Refused: other hosts, https, other schemes, credentials in the URL, a missing scheme, empty
  // text and an unclosed IPv6 bracket.
  for (const std::string url : {"http://example.com/status", "https://localhost:9999/status", "ftp://127.0.0.1/x",
                                "http://user:pw@localhost:9999/status", "localhost:9999/status", "", "http://[::1"}) {
    auto res = GetLoopback(url, 1s, 1024);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, Error::Kind::Invalid) << url;
    // The message quotes the URL as given, even when it is empty.
    EXPECT_EQ(res.error().message, "GET \"" + url + "\": not a plain-HTTP address on this machine");
  }
}

TEST(LoopbackGet, FailuresAreErrorsOfTheirKind) {
  // FreePort gives a port with no listener, so connecting is refused.
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/status";
  auto refused = GetLoopback(closedUrl, 2s, 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Network);
  EXPECT_EQ(refused.error().message, "GET \"" + closedUrl + "\": Connection refused");

  TestHttpServer server([](const TestRequest& r) {
    if (r.path == "/slow") {
      auto res = TestResponse::Json("{}");
      res.delay = 3s;
      return res;
    }
    // 2048 spaces plus "{}" exceeds the 1024-byte cap passed below.
    if (r.path == "/big") return TestResponse::Json(std::string(2048, ' ') + "{}");
    TestResponse garbage;
    // Raw is sent as it is, so the reply has no valid HTTP status line.
    garbage.raw = "not http at all\r\n\r\n";
    return garbage;
  });
  const auto started = std::chrono::steady_clock::now();
  auto slow = GetLoopback(server.BaseUrl() + "/slow", 200ms, 1024);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the limit, not the server's delay

  auto big = GetLoopback(server.BaseUrl() + "/big", 2s, 1024);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Error::Kind::Invalid);
  // The message names the cap that was passed in.
  EXPECT_EQ(big.error().message, "GET \"" + server.BaseUrl() + "/big\": answer larger than 1024 bytes");

  auto garbled = GetLoopback(server.BaseUrl() + "/garbage", 2s, 1024);
  ASSERT_FALSE(garbled);
  // A malformed answer counts as Network, not Invalid.
  EXPECT_EQ(garbled.error().kind, Error::Kind::Network);
}

}  // namespace
}  // namespace orvane::http
