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
            const auto at = body.find("ad-N");
            if (at != std::string::npos) {
              const std::string id = "ad-" + std::to_string(++served);
              for (auto p = body.find("ad-N"); p != std::string::npos; p = body.find("ad-N")) body.replace(p, 4, id);
            }
            return TestResponse::Json(body);
          }
          if (r.path == "/assets") return TestResponse::Json(R"({"asset":[]})");
          if (r.path.starts_with("/media/")) return TestResponse::Text("bytes of " + r.path, 200, "video/mp4");
          return TestResponse::Text("", 204);
        }) {}

  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }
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
  std::vector<TestRequest> To(const std::string& path) const {
    std::vector<TestRequest> out;
    for (auto& r : server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::mutex mu;  // guards loop, ads and served
  int served = 0;
  std::string loop = R"({"assets":[],"slots":[]})", ads = R"({"advertisement":[]})";
  TestHttpServer server;
};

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
  for (int i = 0; i < 2; ++i) {
    json::Json item = NextFilled(api);
    (item["type"] == "scheduled" ? slot : ad) = item;
  }
  ASSERT_EQ(slot["type"], "scheduled") << slot.dump();
  ASSERT_EQ(ad["id"], "ad-1") << ad.dump();
  EXPECT_EQ(ad["display_id"], "display-0");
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
  auto pops = peers.To("/pop/ad-1");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].body, R"({"display_time":123})");
  auto events = api.StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "content-rendered");
  EXPECT_EQ(events[0]["message"], peers.Url("/media/ad-1.mp4")) << "the remote URL, not the cache URL";
  EXPECT_EQ(events[0]["source"], build::kUasAppName);

  // A programmatic ad can be expired once.
  json::Json next = json::Json::object();
  for (int i = 0; i < 3 && next.value("type", "") != "programmatic"; ++i) next = NextFilled(api);
  ASSERT_EQ(next["type"], "programmatic") << next.dump();
  auto expired = api.Post("/ads/expire", R"({"id":")" + next["id"].get<std::string>() + "\"}");
  EXPECT_EQ(expired.status, 200) << expired.body;
  EXPECT_EQ(peers.To("/expire/" + next["id"].get<std::string>()).size(), 1u);

  auto status = api.collector->Collect();
  EXPECT_TRUE(status.contains("uas_client"));
  EXPECT_TRUE(status.contains("ad_client"));
  EXPECT_TRUE(status["ad_bandwidth_stats"].contains(peers.Url("/ads"))) << status["ad_bandwidth_stats"].dump();
}

}  // namespace
}  // namespace orvane::agentapi
