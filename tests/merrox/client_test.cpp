/*
 * Runs the ad client against a local HTTP server that plays the ad endpoint, the proof-of-play
 * URLs and the expiration URLs, and records every request so tests can check what the client sent.
 * The fixture's handler serves the adjustable adStatus and adBody for "/ads", 404 for targets
 * under "/pop/404", and 204 for everything else. Each test builds a client through Make, which
 * wires in event capture, an optional cache function and an HTTP-backed proof-of-play function. It
 * then drives GetAd, Confirm and Expire and checks the in-progress ads, stats and captured events.
 */
#include "merrox/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "test_http_server.h"
#include "test_support.h"

namespace orvane::merrox {
namespace {

using testing::TestHttpServer;
using J = json::Json;

// Collects events reported by the client under a mutex, so the test thread can read the list while
// a client thread may still be appending to it.
struct Events {
  std::mutex mu;
  std::vector<std::array<std::string, 4>> list;  // name, message, source, severity
  // The callback captures a raw pointer to this Events, so the Events must outlive every client
  // that holds the callback; the fixture member does, because clients are locals inside each test
  // body.
  EventFunc Fn() {
    return [this](const std::string& n, const std::string& m, const std::string& s, const std::string& v) {
      std::lock_guard l(mu);
      list.push_back({n, m, s, v});
    };
  }
  // Returns copies filtered on the event name at index 0, so tests can then compare the message
  // (1), source (2) and severity (3).
  std::vector<std::array<std::string, 4>> Named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<std::array<std::string, 4>> out;
    for (const auto& e : list) {
      if (e[0] == name) out.push_back(e);
    }
    return out;
  }
};

// Sends proofs of play over real HTTP the way the persistent queue does.
PoPFunc HttpPoP() {
  // One HTTP client is shared by every call of the returned function.
  auto httpClient = http::NewClient({});
  return [httpClient](const std::string& method, const std::string& url, const std::optional<ProofOfPlayRequest>& b) {
    // When no ProofOfPlayRequest is given, the body is the JSON literal null.
    http::Request req{method, url, {{"Content-Type", "application/json"}},
                      b ? json::MustMarshal(b->ToJson()) : "null"};
    auto resp = httpClient->Do(req);
    // A transport failure yields no response, only the error.
    if (!resp) return PopOutcome{std::nullopt, resp.error()};
    PopOutcome out{*resp, std::nullopt};
    // A status of 400 or more keeps the response but also sets an error, e.g. a 404 from
    // "/pop/404" becomes "Server responded 404".
    if (resp->status >= 400) out.error = Error("Server responded " + std::to_string(resp->status));
    return out;
  };
}

// Only apiKey is set, and it shows up as "api_key":"key" in the posted body.
std::shared_ptr<Request> AdRequest(const std::string& url) {
  auto data = std::make_shared<Data>();
  data->apiKey = "key";
  return NewRequest({.data = data, .url = url});
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : server([this](const TestHttpServer::Request& r) -> TestHttpServer::Response {
          // The handler reads adStatus and adBody at request time, so a test can change them
          // between GetAd calls.
          if (r.target == "/ads") return {adStatus, adBody};
          // Any ad whose id is "404" gets a proof-of-play URL under this prefix and so receives a
          // 404.
          if (r.target.starts_with("/pop/404")) return {404, "no such ad"};
          return {204, ""};
        }) {}

  // Defaults allow 1000 in-progress ads and check lease expiry every 60 s.
  std::shared_ptr<Client> Make(CacheFunc cache, size_t maxInProgress = 1000,
                               std::chrono::milliseconds expiry = std::chrono::milliseconds(60000)) {
    return NewClient({.eventFn = events.Fn(),
                      .cacheFn = std::move(cache),
                      .popFunc = HttpPoP(),
                      .adExpiryInterval = expiry,
                      .maxInProgressAds = maxInProgress});
  }

  // extra is spliced in before the closing brace, so it must begin with a comma; Ad("a1","u")
  // yields
  // {"id":"a1","asset_url":"u","proof_of_play_url":"<server>/pop/a1","expiration_url":"<server>/expire/a1"}.
  std::string Ad(const std::string& id, const std::string& asset, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","asset_url":")" + asset + R"(","proof_of_play_url":")" +
           server.Url("/pop/" + id) + R"(","expiration_url":")" + server.Url("/expire/" + id) + "\"" + extra + "}";
  }

  int adStatus = 200;
  std::string adBody;
  Events events;
  // Declared last so it is destroyed first, joining its threads before adStatus and adBody, which
  // the handler reads, go away.
  TestHttpServer server;
};

// The cache is asked for both assets with a 720-hour TTL; broken.mp4 fails, so a2 is dropped from
// the response, expired with a GET and reported as a warning with an empty source, while a1 keeps
// its other fields and gets the cached URL.
TEST_F(ClientTest, FailedMediaIsExpiredAndCachedAdRewritten) {
  adBody = R"({"advertisement":[)" + Ad("a1", "http://media/ok.mp4", R"(,"custom":{"k":[1,"x"]})") + "," +
           Ad("a2", "http://media/broken.mp4") + "]}";
  auto c = Make([](const std::string& url, std::chrono::nanoseconds ttl) -> Result<std::string> {
    EXPECT_EQ(ttl, std::chrono::hours(720));
    if (url.ends_with("broken.mp4")) return Fail("download failed");
    return "http://localhost:9999/cache/entry-1";
  });
  auto resp = c->GetAd(*AdRequest(server.Url("/ads")));
  ASSERT_TRUE(resp) << resp.error().message;
  ASSERT_EQ(resp->advertisement.size(), 1u);
  const auto& ad = resp->advertisement[0];
  EXPECT_EQ(ad["id"], "a1");
  EXPECT_EQ(ad["asset_url"], "http://localhost:9999/cache/entry-1");
  EXPECT_EQ(ad["original_asset_url"], "http://media/ok.mp4");
  EXPECT_EQ(ad["custom"], J::parse(R"({"k":[1,"x"]})"));

  auto expiries = server.RequestsTo("/expire/");
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(expiries[0].target, "/expire/a2");
  EXPECT_EQ(expiries[0].method, "GET");
  auto cacheFailed = events.Named("app-cache-failed");
  ASSERT_EQ(cacheFailed.size(), 1u);
  EXPECT_EQ(cacheFailed[0][1], "url: http://media/broken.mp4, error: download failed");
  EXPECT_EQ(cacheFailed[0][2], "");
  EXPECT_EQ(cacheFailed[0][3], "warning");

  // Only the ad that survived caching is tracked, still holding its proof-of-play URL.
  auto inProgress = c->GetInProgressAds();
  ASSERT_EQ(inProgress.size(), 1u);
  EXPECT_EQ(inProgress.begin()->first, "a1");
  EXPECT_EQ(inProgress.begin()->second["proof_of_play_url"], server.Url("/pop/a1"));

  // The ad request went out as JSON with its content type.
  auto posted = server.RequestsTo("/ads");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].headers["content-type"], "application/json");
  EXPECT_EQ(J::parse(posted[0].body)["api_key"], "key");
}

// The confirmed ad is removed from tracking, so a second Confirm and an Expire both fail with "ad
// not found".
TEST_F(ClientTest, ConfirmSendsProofOnceThenAdNotFound) {
  adBody = R"({"advertisement":[)" + Ad("a1", "http://media/x.jpg") + "]}";
  auto c = Make(nullptr);
  ASSERT_TRUE(c->GetAd(*AdRequest(server.Url("/ads"))));
  auto first = c->Confirm("a1", 1234);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "");  // without a cache function the URL is not replaced
  auto pops = server.RequestsTo("/pop/a1");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].method, "POST");
  EXPECT_EQ(pops[0].body, R"({"display_time":1234})");
  auto second = c->Confirm("a1", 1234);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "ad not found");
  EXPECT_EQ(c->Expire("a1").error().message, "ad not found");
}

// noPop has no proof-of-play URL and a numeric expiration_url, and noExp has no expiration URL;
// both give 400 errors, and the failed confirm still drops noPop from tracking.
TEST_F(ClientTest, StoredAdsWithoutUsableUrlsGivePoPErrors) {
  adBody = R"({"advertisement":[{"id":"noPop","expiration_url":5},{"id":"noExp"},)" + Ad("404", "u") + "]}";
  auto c = Make(nullptr);
  ASSERT_TRUE(c->GetAd(*AdRequest(server.Url("/ads"))));

  auto r = c->Confirm("noPop", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "400: Invalid proof of play URL");
  EXPECT_EQ(r.error().httpStatus, 400);
  EXPECT_EQ(c->GetInProgressAds().count("noPop"), 0u);

  auto e = c->Expire("noExp");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "400: Invalid expire url");

  // The 404 body "no such ad" becomes the error text in the ad-pop-failed event.
  auto notFound = c->Confirm("404", 9);
  ASSERT_FALSE(notFound);
  auto popFailed = events.Named("ad-pop-failed");
  ASSERT_EQ(popFailed.size(), 1u);
  EXPECT_EQ(popFailed[0][1], "adId: 404, error: no such ad");
}

// An empty ad list encodes as "{}" and raises the no-ads event.
TEST_F(ClientTest, NoAdsAndServerErrors) {
  adBody = R"({"advertisement":[]})";
  auto c = Make(nullptr);
  auto empty = c->GetAd(*AdRequest(server.Url("/ads")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::MustMarshal(empty->ToJson()), "{}");
  EXPECT_EQ(events.Named("ad-server-returned-no-ads").size(), 1u);

  // A 404 from the ad server fails GetAd; the message and the event both carry the URL, the code
  // and the body.
  adStatus = 404;
  adBody = "gone";
  auto failed = c->GetAd(*AdRequest(server.Url("/ads")));
  ASSERT_FALSE(failed);
  const std::string details = "url: " + server.Url("/ads") + ", code: 404, body: gone";
  EXPECT_EQ(failed.error().message, "Ad server returned an error. " + details);
  auto ev = events.Named("ad-server-endpoint-failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], details);
  auto stats = c->GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->second.count, 2);  // the failed exchange counts too
  EXPECT_GT(stats.begin()->second.bytesReceived, 0);

  adStatus = 200;
  // Bodies that are not JSON, hold a non-object ad, or hold a non-list advertisement all fail even
  // with status 200.
  for (std::string bad : {"not json", R"({"advertisement":[5]})", R"({"advertisement":"x"})"}) {
    adBody = bad;
    EXPECT_FALSE(c->GetAd(*AdRequest(server.Url("/ads")))) << bad;
  }
  // Null ads pass through untouched; ads without a text id are left out.
  adBody = R"({"advertisement":[null,{"id":5,"asset_url":"u"},{"asset_url":"u"}]})";
  auto odd = c->GetAd(*AdRequest(server.Url("/ads")));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->advertisement.size(), 1u);
  EXPECT_TRUE(odd->advertisement[0].is_null());
  EXPECT_TRUE(c->GetInProgressAds().empty());

  // A request built without data fails with "missing request data".
  auto noData = c->GetAd(*NewRequest({.url = server.Url("/ads")}));
  ASSERT_FALSE(noData);
  EXPECT_EQ(noData.error().message, "missing request data");
}

// A numeric asset_url cannot be cached, so the ad is dropped and its expiration URL is called
// once.
TEST_F(ClientTest, AdWithoutTextAssetUrlIsExpiredWhenCaching) {
  adBody = R"({"advertisement":[{"id":"n","asset_url":7,"expiration_url":")" + server.Url("/expire/n") + "\"}]}";
  auto c = Make([](const std::string&, std::chrono::nanoseconds) -> Result<std::string> { return "local"; });
  auto resp = c->GetAd(*AdRequest(server.Url("/ads")));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->advertisement.empty());
  EXPECT_EQ(server.RequestsTo("/expire/n").size(), 1u);
}

// "due" has a lease ending within the current second, "later" an hour on, "none" no lease, and
// "odd" a text lease; with a 20 ms check interval, only "due" is removed.
TEST_F(ClientTest, LeaseExpiryAndInProgressBound) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  adBody = R"({"advertisement":[)" + Ad("due", "u", ",\"lease_expiry\":" + std::to_string(now) + ".9") + "," +
           Ad("later", "u", ",\"lease_expiry\":" + std::to_string(now + 3600)) + "," + Ad("none", "u") + "," +
           Ad("odd", "u", ",\"lease_expiry\":\"soon\"") + "]}";
  auto c = Make(nullptr, 1000, std::chrono::milliseconds(20));
  ASSERT_TRUE(c->GetAd(*AdRequest(server.Url("/ads"))));
  EXPECT_TRUE(testing::WaitFor([&] { return c->GetInProgressAds().count("due") == 0; }));
  auto left = c->GetInProgressAds();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(server.RequestsTo("/expire/").size(), 0u);  // nothing is sent for a lapsed lease
  c->Close();

  // With a bound of 2 and three ads, two are kept and ad "1" is the one dropped.
  auto bounded = Make(nullptr, 2);
  adBody = R"({"advertisement":[)" + Ad("1", "u") + "," + Ad("2", "u") + "," + Ad("3", "u") + "]}";
  ASSERT_TRUE(bounded->GetAd(*AdRequest(server.Url("/ads"))));
  auto kept = bounded->GetInProgressAds();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.count("1"), 0u);
}

// 100 is 12 for the header name, plus 16 for its value, plus 72 body bytes; the second total of 5
// equals both names and both values, 1+1+1+2.
TEST(ClientSizes, RequestAndResponseSizes) {
  EXPECT_EQ(RequestSize({{"Content-Type", "application/json"}}, std::string(72, 'x')), 100);
  EXPECT_EQ(RequestSize({{"A", "1"}, {"A", "22"}}, ""), 1 + 4);
  http::Response r;
  r.status = 200;
  r.headers = {{"Content-Length", "2"}};
  r.body = "{}";
  // The response size matches the length of the serialized status line, headers, blank line and
  // body.
  EXPECT_EQ(ResponseSize(r), static_cast<int64_t>(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}").size()));
}

// The server sleeps 600 ms against a 100 ms timeout; the timed-out exchange leaves no stats entry.
TEST(ClientTimeout, SlowAdServerFailsWithinTheLimit) {
  TestHttpServer slow([](const TestHttpServer::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return TestHttpServer::Response{200, "{}"};
  });
  auto c = NewClient({.requestTimeout = std::chrono::milliseconds(100)});
  auto r = c->GetAd(*AdRequest(slow.Url("/ads")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(c->GetStats().empty());
}

}  // namespace
}  // namespace orvane::merrox
