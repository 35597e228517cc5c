/*
 * Mounts the player page on a real router and server on a loopback port and checks it through an
 * HTTP client. Served files must equal the embedded assets, the bare folder redirects, and any
 * other name gets a 404. A /status route beside it shows that mounting the player leaves other
 * routes working.
 */
#include "agent/api/player/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "agent/api/player/assets.h"
#include "api/router.h"
#include "api/server.h"
#include "common/http_client.h"

namespace orvane::api::player {
namespace {

using namespace std::chrono_literals;

// Compares header names case-insensitively; a missing header gives "".
std::string header(const http::Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return "";
}

// The page mounted on a router beside another route, served on loopback.
class PlayerServer : public ::testing::Test {
 protected:
  // Listen binds before the serving thread starts, so Port is already known and requests wait
  // until Serve accepts them.
  void SetUp() override {
    auto router = NewRouter();
    MountPlayer(*router);
    ASSERT_TRUE(router->HandleFunc("GET", "/status", [](ResponseWriter& w, Request&) { w.Write("{}"); }).has_value());
    server_ = NewServer({.address = "127.0.0.1:0"}, router->AsHandler());
    ASSERT_TRUE(server_->Listen().has_value());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown makes Serve return so the join cannot hang.
  void TearDown() override {
    server_->Shutdown();
    thread_.join();
  }
  http::Response get(const std::string& target, const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
    // With -1 the tests see the 301 and its Location rather than the redirect target.
    req.maxRedirects = -1;
    req.timeout = 5s;
    auto res = http::NewClient()->Do(req);
    EXPECT_TRUE(res.has_value()) << target;
    // A failed transfer is reported by the EXPECT and yields an empty Response.
    return res ? *res : http::Response{};
  }

  std::shared_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(PlayerServer, ServesTheFilesWithTheirTypes) {
  struct Case {
    const char* target;
    const char* file;
  };
  for (const Case& c : {Case{"/player/", "index.html"}, Case{"/player/bundle.js", "bundle.js"},
                        Case{"/player/bundle.js.map?v=1", "bundle.js.map"}}) {
    SCOPED_TRACE(c.target);
    const auto res = get(c.target);
    const auto asset = FindPlayerAsset(c.file);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, asset->content);
    EXPECT_EQ(header(res, "Content-Type"), asset->contentType);
  }
  EXPECT_NE(get("/player/").body.find("<title>Agent Client</title>"), std::string::npos);
  EXPECT_EQ(get("/status").body, "{}");
}

TEST_F(PlayerServer, RedirectsToTheFolderAndRefusesOtherNames) {
  // index.html is not served under its own name; it redirects to the folder.
  for (const char* target : {"/player", "/player/index.html"}) {
    const auto res = get(target);
    EXPECT_EQ(res.status, 301) << target;
    EXPECT_EQ(header(res, "Location"), "/player/") << target;
  }
  // The redirect keeps the query string.
  EXPECT_EQ(header(get("/player?x=1"), "Location"), "/player/?x=1");
  for (const char* target : {"/player/missing.js", "/playerx", "/player/src/main.ts", "/player/bundle.js/"}) {
    const auto res = get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "404 page not found\n") << target;
  }
}

}  // namespace
}  // namespace orvane::api::player
