/*
 * Checks the client from NewClient against a local TestHttpServer. Loopback targets are reached
 * directly even when the proxy variables point at a port that refuses connections. The request's
 * timeout also bounds the whole exchange, including waiting for the answer.
 */
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "test_http_server.h"
#include "test_support.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using orvane::testing::TestHttpServer;
using orvane::testing::TestRequest;
using orvane::testing::TestResponse;

TEST(HttpClient, LoopbackRequestsBypassTheEnvironmentsProxy) {
  // The handler echoes the path with status 503, so a success result means the client hands back a
  // non-2xx answer instead of turning it into an error.
  TestHttpServer server([](const TestRequest& r) { return TestResponse::Json(R"({"path":")" + r.path + "\"}", 503); });
  // A proxy that refuses every connection: going through it would fail.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:1");
  // No_proxy is tried unset and naming an unrelated host, so the bypass cannot come from no_proxy
  // listing the loopback host.
  for (const char* noProxy : {static_cast<const char*>(nullptr), "example.com"}) {
    ScopedEnv np("no_proxy", noProxy);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      Request req;
      req.url = "http://" + host + ":" + std::to_string(server.Port()) + "/status";
      req.timeout = 5s;
      auto res = NewClient()->Do(req);
      ASSERT_TRUE(res) << host << ": " << res.error().message;
      EXPECT_EQ(res->status, 503);  // any status is an answer
      EXPECT_EQ(res->body, R"({"path":"/status"})");
    }
  }
  // Two no_proxy settings times two hosts gives four requests, and each must have reached this
  // server.
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST(HttpClient, OverallTimeLimit) {
  TestHttpServer server([](const TestRequest&) {
    auto r = TestResponse::Json("{}");
    // The 3s delay far exceeds the 200ms limit, so only the client's own timeout can end the
    // request.
    r.delay = 3s;
    return r;
  });
  Request req;
  req.url = server.BaseUrl() + "/slow";
  req.timeout = 200ms;
  auto res = NewClient()->Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Timeout);
}

}  // namespace
}  // namespace orvane::http
