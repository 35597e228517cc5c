/*
 * Drives the agent's ad endpoints over HTTP against AdPeers, a single loopback server that plays
 * every remote peer. DeployUas pushes UAS parameters through ApiServer::Deploy. Because the loop
 * is fetched in the background, NextFilled and the page helper poll until an answer is non-empty.
 * One test walks request, start, confirm and expire, and checks the stored events and the status
 * report. The page tests check which media element each mime type gets, how ad fields and
 * parameters are escaped into scripts, and the 400 failure texts.
 */
#include <google/protobuf/struct.pb.h>

#include "api_fixture.h"

namespace orvane::agentapi {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TestHttpServer;
using orvane::testing::TestRequest;
using orvane::testing::TestResponse;

// The UAS server, the ad server, the media host and the proof-of-play and
// expiry endpoints on one loopback server.
class AdPeers {
 public:
  AdPeers()
      : server([this](const TestRequest& r) {
          std::lock_guard l(mu);
          if (r.path == "/loop") return TestResponse::Json(loop);
          if (r.path == "/ads") {
            // Every answer a new ad: "ad-1", "ad-2", ...
            std::string body = ads;
            // Each answer replaces every "ad-N" with a fresh id, so the first answer carries ad-1
            // and the next ad-2. A body without the marker is sent unchanged and does not advance
            // served.
            const auto at = body.find("ad-N");
            if (at != std::string::npos) {
              const std::string id = "ad-" + std::to_string(++served);
              // Each search starts again from the beginning; this ends because a replacement id
              // such as ad-1 does not contain the marker.
              for (auto p = body.find("ad-N"); p != std::string::npos; p = body.find("ad-N")) body.replace(p, 4, id);
            }
            return TestResponse::Json(body);
          }
          if (r.path == "/assets") return TestResponse::Json(R"({"asset":[]})");
          if (r.path.starts_with("/media/")) return TestResponse::Text("bytes of " + r.path, 200, "video/mp4");
          // Proof-of-play, expiry, tracking and every other path get an empty 204.
          return TestResponse::Text("", 204);
        }) {}

  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }
  // The media URL is built from the id, so after the marker is replaced an ad-N ad points at
  // /media/ad-1.mp4. required_view_seconds 7 shows up as requiredCompletion on the page.
  std::string AdJson(const std::string& id, int seconds, const std::string& mime = "video/mp4") const {
    return R"({"id":")" + id + R"(","length_in_seconds":)" + std::to_string(seconds) + R"(,"asset_url":")" +
           Url("/media/" + id + ".mp4") + R"(","proof_of_play_url":")" + Url("/pop/" + id) +
           R"(","expiration_url":")" + Url("/expire/" + id) + R"(","mime_type":")" + mime +
           R"(","required_view_seconds":7})";
  }
  std::string Loop(const std::string& slots) const {
    return R"({"assets":[{"mime_type":"video/mp4","url":")" + Url("/media/s.mp4") + R"("}],"slots":[)" + slots + "]}";
  }
  std::string Scheduled(const std::string& media, int seconds) const {
    return R"({"type":"scheduled","length_in_seconds":)" + std::to_string(seconds) + R"(,"asset_url":")" +
           Url("/media/" + media) + R"(","tracking_url":")" + Url("/track?s=" + media) + "\"}";
  }
  void Set(std::string loopBody, std::string adsBody) {
    std::lock_guard l(mu);
    loop = std::move(loopBody);
    ads = std::move(adsBody);
  }
  // Unlike a prefix search, To matches the path exactly.
  std::vector<TestRequest> To(const std::string& path) const {
    std::vector<TestRequest> out;
    for (auto& r : server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::mutex mu;  // guards loop, ads and served
  int served = 0;
  // By default the loop has no slots and the ad server offers no ads.
  std::string loop = R"({"assets":[],"slots":[]})", ads = R"({"advertisement":[]})";
  TestHttpServer server;
};

// Values other than booleans and numbers are stored as strings, and extra overrides the defaults
// key by key.
void DeployUas(ApiServer& api, const AdPeers& peers, const json::Json& extra = json::Json::object()) {
  json::Json params = {{"uas_url", peers.Url("/loop")}, {"url", peers.Url("/ads")},
                       {"asset_cache_endpoint", peers.Url("/assets")}, {"api_key", "k"},
                       {"width", 1920}, {"height", 1080}};
  params.update(extra);
  api.Deploy([&](client::Strategy& s) {
    auto& uas = (*s.mutable_application_params())[std::string(build::kUasAppName)];
    for (auto it = params.begin(); it != params.end(); ++it) {
      google::protobuf::Value v;
      if (it->is_boolean()) v.set_bool_value(it->get<bool>());
      else if (it->is_number()) v.set_number_value(it->get<double>());
      else v.set_string_value(it->get<std::string>());
      (*uas.mutable_fields())[it.key()] = v;
    }
  });
}

// The next non-empty answer of /ads/request (the loop is fetched in the background).
json::Json NextFilled(ApiServer& api, const std::string& body = "{}") {
  // Non-200 answers and empty lists both keep the poll going for up to 10 s; after a timeout the
  // returned value is still null.
  json::Json out;
  EXPECT_TRUE(testing::WaitFor([&] {
    auto r = api.Post("/ads/request", body);
    if (r.status != 200) return false;
    auto j = json::Json::parse(r.body);
    if (j["advertisement"].empty()) return false;
    out = j["advertisement"][0];
    return true;
  }, 10s));
  return out;
}

TEST(AdEndpoints, RequestConfirmAndExpireAgainstTheAdPeers) {
  AdPeers peers;
  ApiServer api;
  // Before any configuration is deployed, the request endpoint answers 500.
  auto notReady = api.Post("/ads/request", "{}");
  EXPECT_EQ(notReady.status, 500);
  EXPECT_EQ(notReady.body, "Server not ready\n");

  peers.Set(peers.Loop(peers.Scheduled("s.mp4", 10) + R"(,{"type":"programmatic","length_in_seconds":15})"),
            R"({"advertisement":[)" + peers.AdJson("ad-N", 15) + "]}");
  DeployUas(api, peers);
  auto first = api.Post("/ads/request", "{}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, R"({"advertisement":[]})") << "the loop is being fetched";

  // One scheduled slot and one ad, in the loop's order.
  json::Json slot, ad;
  // Each item is sorted into slot or ad by its type, whichever comes first.
  for (int i = 0; i < 2; ++i) {
    json::Json item = NextFilled(api);
    (item["type"] == "scheduled" ? slot : ad) = item;
  }
  ASSERT_EQ(slot["type"], "scheduled") << slot.dump();
  ASSERT_EQ(ad["id"], "ad-1") << ad.dump();
  EXPECT_EQ(ad["display_id"], "display-0");
  // The handed-out asset URL points at the agent's own server under /cache/.
  EXPECT_TRUE(ad["asset_url"].get<std::string>().starts_with(api.base + "/cache/")) << ad.dump();
  EXPECT_FALSE(ad.contains("proof_of_play_url"));

  // The cached media is served from the local URL handed out.
  auto media = api.Get(ad["asset_url"].get<std::string>().substr(api.base.size()) + "/");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, "bytes of /media/ad-1.mp4");

  struct Case {
    const char* name;
    const char* target;
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix ending in "*"
  };
  // The cases depend on their order: the successful confirm must run before the repeated one.
  // Expiring a scheduled slot fails with "ad not found", and an empty body is rejected with EOF.
  const Case cases[] = {
      {"start", "/ads/start", R"({"id":"ad-1"})", 200, "{}"},
      {"start with a bad body", "/ads/start", R"({"id":1})", 400, "Invalid request body: *"},
      {"confirm with a text time", "/ads/confirm", R"({"id":"ad-1","display_time":"123"})", 400,
       "Invalid request body: *"},
      {"confirm", "/ads/confirm", R"({"id":"ad-1","display_time":123})", 200, "{}"},
      {"confirm again", "/ads/confirm", R"({"id":"ad-1","display_time":123})", 500,
       "Ad confirm request failed: Ad not found\n"},
      {"expire a scheduled slot", "/ads/expire", R"({"id":")" + slot["id"].get<std::string>() + "\"}", 500,
       "Ad expire request failed: ad not found\n"},
      {"expire with an empty body", "/ads/expire", "", 400, "Invalid request body: EOF\n"},
      {"request with areas of the wrong type", "/ads/request", R"({"display_area":"main"})", 400,
       "Invalid request body: *"},
  };
  for (const auto& c : cases) {
    auto r = api.Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  // Only the one successful confirm reached the proof-of-play endpoint.
  auto pops = peers.To("/pop/ad-1");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].body, R"({"display_time":123})");
  // The confirm stores exactly one content-rendered event.
  auto events = api.StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "content-rendered");
  EXPECT_EQ(events[0]["message"], peers.Url("/media/ad-1.mp4")) << "the remote URL, not the cache URL";
  EXPECT_EQ(events[0]["source"], build::kUasAppName);

  // A programmatic ad can be expired once.
  json::Json next = json::Json::object();
  // Scheduled slots are interleaved with ads, so up to three more items are read to reach a
  // programmatic one.
  for (int i = 0; i < 3 && next.value("type", "") != "programmatic"; ++i) next = NextFilled(api);
  ASSERT_EQ(next["type"], "programmatic") << next.dump();
  auto expired = api.Post("/ads/expire", R"({"id":")" + next["id"].get<std::string>() + "\"}");
  EXPECT_EQ(expired.status, 200) << expired.body;
  EXPECT_EQ(peers.To("/expire/" + next["id"].get<std::string>()).size(), 1u);

  // The status report has UAS, ad client and bandwidth sections, with bandwidth keyed by the ad
  // server URL.
  auto status = api.collector->Collect();
  EXPECT_TRUE(status.contains("uas_client"));
  EXPECT_TRUE(status.contains("ad_client"));
  EXPECT_TRUE(status["ad_bandwidth_stats"].contains(peers.Url("/ads"))) << status["ad_bandwidth_stats"].dump();
}

// The page once the loop has an ad ready (the first request starts the fetch).
http::Response BroadsignPage(ApiServer& api) {
  // Polls until the page stops answering that there are no ads, because the first request only
  // starts the loop fetch.
  http::Response page;
  EXPECT_TRUE(testing::WaitFor([&] {
    page = api.Get("/broadsign");
    return page.body != "Ad server returned no ads\n";
  }, 10s));
  return page;
}

TEST(BroadsignPage, RendersTheAdWithEscapingByPlace) {
  struct Case {
    const char* name;
    std::string mime;
    json::Json params;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The verification URL prefix that must appear only when verification is enabled.
  const std::string verify = std::string(build::kIasEndpoint) + "?anId=";
  const Case cases[] = {
      {"muted video", "video/mp4", json::Json::object(),
       {"<video id=\"video\" src=\"http://localhost:", " autoplay muted></video>",
        "src=\"" + std::string(build::kAdAssetHost) + "/broadsign-agent/production/bundle-1.13.7.js\""},
       {"<iframe", "<img", verify}},
      {"video with audio", "video/mp4", {{"allow_audio", true}}, {" autoplay></video>"}, {"muted"}},
      {"bundle", "application/orvane-bundle", json::Json::object(), {"<iframe id=\"bundle\" src=\"http://"},
       {"<video", "<img"}},
      {"image", "image/png", json::Json::object(), {"<img id=\"image\" src=\"http://"}, {"<video", "<iframe"}},
      {"web page: no media element", "text/html", json::Json::object(), {"window.MerroxAd"}, {"<video", "<iframe", "<img"}},
      {"verification with capital True", "image/png", {{"merrox.verification.ias", "True"}}, {}, {verify}},
      {"verification", "image/png", {{"merrox.verification.ias", "true"}, {"venue_id", "Lobby 1&<x>\""}},
       {verify, "&amp;placementId=Lobby%2B1%2526%253Cx%253E%2522&amp;adsafe_par"}, {"<x>"}},
  };
  for (const auto& c : cases) {
    // Each case uses fresh peers and a fresh API server, so ad ids start again at ad-1.
    AdPeers peers;
    peers.Set(peers.Loop(R"({"type":"programmatic","length_in_seconds":15})"),
              R"({"advertisement":[)" + peers.AdJson("ad-N", 15, c.mime) + "]}");
    ApiServer api;
    DeployUas(api, peers, c.params);
    auto page = BroadsignPage(api);
    ASSERT_EQ(page.status, 200) << c.name << ": " << page.body;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    for (const auto& text : c.present) EXPECT_NE(page.body.find(text), std::string::npos) << c.name << ": " << text << "\n" << page.body;
    for (const auto& text : c.absent) EXPECT_EQ(page.body.find(text), std::string::npos) << c.name << ": " << text;
  }
}

TEST(BroadsignPage, GlobalsCarryTheLocalAdAndCannotBreakOutOfTheScript) {
  AdPeers peers;
  const std::string hostile = R"(</script><script>alert(1)</script>)";
  std::string ad = peers.AdJson("ad-N", 15);
  // Inserts a title field before the ad's closing brace; it holds a closing script tag and ends
  // with U+2028.
  ad.insert(ad.size() - 1, R"(,"title":")" + hostile + "\u2028\"");
  peers.Set(peers.Loop(R"({"type":"programmatic","length_in_seconds":15})"), R"({"advertisement":[)" + ad + "]}");
  ApiServer api;
  DeployUas(api, peers, {{"note", hostile}});
  auto page = BroadsignPage(api);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("\xe2\x80\xa8"), std::string::npos) << "U+2028 ends a script line";
  // Parses the JSON assigned to a window global, taken from after "window.NAME = " up to the next
  // ";\n".
  auto global = [&](const std::string& name) {
    const std::string start = "window." + name + " = ";
    const auto at = page.body.find(start);
    EXPECT_NE(at, std::string::npos) << name;
    const auto end = page.body.find(";\n", at);
    return json::Json::parse(page.body.substr(at + start.size(), end - at - start.size()));
  };
  const json::Json merroxAd = global("MerroxAd");
  const json::Json merroxConfig = global("MerroxConfig");
  EXPECT_EQ(merroxAd["title"], hostile + "\u2028");
  EXPECT_TRUE(merroxAd["asset_url"].get<std::string>().starts_with(api.base + "/cache/"));
  // On the page, original_asset_url is also the local cache URL, not the remote one.
  EXPECT_EQ(merroxAd["original_asset_url"], merroxAd["asset_url"]);
  EXPECT_EQ(merroxConfig["requiredCompletion"], 7);
  EXPECT_EQ(merroxConfig["note"], hostile);
  // The page configuration carries the deployed parameters, including the unmasked api_key.
  EXPECT_EQ(merroxConfig["api_key"], "k");
}

TEST(BroadsignPage, FailuresAnswer400) {
  AdPeers peers;
  ApiServer api;
  // Before deployment the page answers 400, where the request endpoint answers 500.
  auto r = api.Get("/broadsign");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Server not ready\n");
  // A loop with only a scheduled slot gives the page nothing it can render as an ad.
  peers.Set(peers.Loop(peers.Scheduled("s.mp4", 10)), R"({"advertisement":[]})");
  DeployUas(api, peers);
  // The first page request only starts the loop fetch, so no ads are available yet.
  r = api.Get("/broadsign");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Ad server returned no ads\n");
  // Once the loop is ready, the item served is a scheduled slot; the page cannot parse it as an
  // ad, answers 400 and logs the failure.
  r = BroadsignPage(api);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to parse ad\n");
  EXPECT_FALSE(api.log->With("Failed to parse ad").empty());
}

}  // namespace
}  // namespace orvane::agentapi
