/*
 * Checks how TargetDetails encodes to JSON and how GetStatus fetches and decodes a URL into
 * TargetDetails. The second test starts a local server on a port the OS picks and answers each
 * path with a canned status and body from a table. GetStatus is expected to succeed whenever the
 * body decodes, whatever the HTTP status. It must fail on arrays, non-JSON, wrongly typed fields,
 * a reply delayed 900 ms and a port nobody listens on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/handler.h"
#include "api/server.h"
#include "check/target.h"

namespace orvane::check {
namespace {

TEST(TargetTest, EncodesEveryKeyInOrder) {
  TargetDetails none{.pid = 7, .version = "2.45.2", .update = std::nullopt};
  // Keys come out in the order pid, version, update, and an absent update is written as null
  // rather than left out.
  EXPECT_EQ(json::MustMarshal(none.ToJson()), R"({"pid":7,"version":"2.45.2","update":null})");
  TargetDetails some{.pid = 1, .version = "1.0.0", .update = UpdateResponse{"http://h/a.exe", "2.0.0", "ab"}};
  EXPECT_EQ(json::MustMarshal(some.ToJson()),
            R"({"pid":1,"version":"1.0.0","update":{"url":"http://h/a.exe","version":"2.0.0","hash":"ab"}})");
}

TEST(TargetTest, GetStatusAcceptsAnyStatusWithADecodableBody) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool ok;
    TargetDetails want;
  };
  // Unknown keys such as "extra" are ignored, and missing keys keep their defaults, so {"pid":5}
  // gives an empty version. A bare null gives a default TargetDetails.
  const std::vector<Case> cases = {
      {"/ok", 200, R"({"pid":42,"version":"3.1.0","update":null,"extra":true})", true, {42, "3.1.0", std::nullopt}},
      {"/error-status", 500, R"({"pid":5})", true, {5, "", std::nullopt}},
      {"/update", 200, R"({"pid":1,"version":"1.0.0","update":{"url":"u","version":"2.0.0","hash":"h"}})", true,
       {1, "1.0.0", UpdateResponse{"u", "2.0.0", "h"}}},
      {"/null", 200, "null", true, {}},
      {"/array", 200, "[]", false, {}},
      {"/not-json", 200, "hello", false, {}},
      {"/wrong-type", 200, R"({"pid":"x"})", false, {}},
      {"/slow", 200, R"({"pid":1})", false, {}},
  };
  api::ServerOptions options;
  // Port 0 lets the OS choose a free port, which Port() reports once Listen has bound it.
  options.address = "127.0.0.1:0";
  auto server = api::NewServer(options, [&](api::ResponseWriter& w, api::Request& req) {
    if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(900));
    for (const auto& c : cases) {
      if (c.path == req.path) {
        w.WriteHeader(c.status);
        w.Write(c.body);
      }
    }
  });
  ASSERT_TRUE(server->Listen());
  // Serve blocks until Shutdown, so it runs on its own thread, which is joined after Shutdown.
  std::thread serving([&] { (void)server->Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  for (const auto& c : cases) {
    auto got = GetStatus(base + c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    // Contents are compared only for cases that should decode; failed cases only check has_value.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  server->Shutdown();
  serving.join();
  EXPECT_FALSE(GetStatus(base + "/ok").has_value());  // nobody listening
}

}  // namespace
}  // namespace orvane::check
