/*
 * Builds one advertising test environment from real modules and one loopback HTTP server.
 * ConfigBytes turns JSON parameter objects into a serialized client configuration, and Deploy
 * hands it to the parameter manager. The constructor wires the cache, HTTP queue and publisher
 * into an enqueue function and a merrox client, then puts the manager and client into a background
 * context. Tests change what the server answers through SetLoop, SetAds or assetsBody under mu,
 * and build bodies with LoopBody, Scheduled and AdJson. NewUas then creates UAS clients that share
 * this cache, publisher, queue and loop folder.
 */
#pragma once

// Real modules and loopback servers for the advertising tests: parameter
// manager with a deployed configuration, content cache, persistent HTTP
// request queue, event publisher, and one server playing the UAS server, the
// ad server, the media host and the tracking endpoints.

#include <google/protobuf/struct.pb.h>

#include <atomic>
#include <mutex>

#include "../../merrox/test_http_server.h"
#include "agent/ads/ads.h"
#include "agent/ads/uas_client.h"
#include "agent/cache/cache.h"
#include "agent/event/publisher.h"
#include "agent/httpqueue/http_queue.h"
#include "agent/parameter/manager.h"
#include "agent/status/collector.h"
#include "config.pb.h"
#include "db/database.h"
#include "orvane/build_info.h"
#include "test_support.h"

namespace orvane::ads {

using testing::TestHttpServer;

// Builds one screen with one zone whose strategy has id 1, and fills one parameter struct per app
// name. Booleans, numbers and strings map to the matching protobuf kinds, and every number becomes
// a double, so width 1920 is stored as 1920.0. Array elements are read as strings. For an object
// or null the key is still added, but with a value of no kind.
inline std::string ConfigBytes(const json::Json& uasParams, const json::Json& adServingParams = json::Json::object()) {
  client::Config cfg;
  auto* screen = cfg.add_screens();
  auto* zone = screen->add_zones();
  auto* strategy = zone->mutable_strategy();
  strategy->set_id(1);
  auto fill = [](google::protobuf::Struct& s, const json::Json& params) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      google::protobuf::Value v;
      const auto& x = it.value();
      if (x.is_boolean()) v.set_bool_value(x.get<bool>());
      else if (x.is_number()) v.set_number_value(x.get<double>());
      else if (x.is_string()) v.set_string_value(x.get<std::string>());
      else if (x.is_array()) {
        for (const auto& e : x) v.mutable_list_value()->add_values()->set_string_value(e.get<std::string>());
      }
      (*s.mutable_fields())[it.key()] = v;
    }
  };
  // operator[] creates the struct for the app name when absent, so both apps get an entry even
  // when their parameter object is empty.
  fill((*strategy->mutable_application_params())[std::string(build::kUasAppName)], uasParams);
  fill((*strategy->mutable_application_params())[std::string(build::kAdServingAppName)], adServingParams);
  return cfg.SerializeAsString();
}

class AdsWorld {
 public:
  // Members are built in declaration order, so mu and the bodies exist before the server whose
  // handler reads them, and collector is built before the manager that takes it.
  AdsWorld()
      : server([this](const TestHttpServer::Request& r) { return handle(r); }),
        collector(status::NewCollector()),
        manager(parameter::NewManager(*collector)) {
    cache = cache::NewCache(dir.file("cache"), dir.file("cache/tmp"), dir.file("cache/cache.json"), collector).value();
    cacheFn = cache::NewCacheFn("localhost:9999", cache);
    // The HTTP queue and the event publisher use two separate database files in the same db
    // folder.
    queue = httpqueue::NewHttpQueue(db::New(dir.file("db"), "http.db").value(), http::NewClient({}));
    publisher = event::NewPublisher(db::New(dir.file("db"), "events.db").value());
    // A null data value sends no body; any other value is dumped and reparsed into an ordered JSON
    // body. The lambda holds its own shared pointer to the queue.
    enqueue = [q = queue](const std::string& method, const std::string& url, const json::Json& data) {
      std::optional<json::OrderedJson> body;
      if (!data.is_null()) body = json::OrderedJson::parse(data.dump());
      auto out = q->Enqueue(method, url, body);
      return merrox::PopOutcome{out.response, out.error};
    };
    // Proof-of-play requests go through the same enqueue path: the request is marshalled to JSON
    // text and parsed back, and an absent request becomes null, so no body is sent.
    merroxClient = merrox::NewClient(
        {.eventFn = event::NewEventFn(publisher),
         .cacheFn = cacheFn,
         .popFunc = [e = enqueue](const std::string& m, const std::string& u,
                                  const std::optional<merrox::ProofOfPlayRequest>& b) {
           return e(m, u, b ? json::Json::parse(json::MustMarshal(b->ToJson())) : json::Json());
         }});
    // Code that needs the manager or the merrox client looks them up in this context; a bare
    // Background context lacks both, which the tests use to provoke the missing-manager error.
    ctx = Context::Background()
              ->WithValue(std::string(kParameterManagerKey), manager)
              ->WithValue(std::string(kMerroxClientKey), merroxClient);
  }

  // update replaces top-level keys, so Params({{"width", "1920"}}) swaps the number for a string
  // and keeps all other defaults.
  json::Json Params(const json::Json& extra = json::Json::object()) {
    json::Json p = {{"uas_url", server.Url("/loop")}, {"url", server.Url("/ads")},
                    {"asset_cache_endpoint", server.Url("/assets")}, {"api_key", "secret-api-key"},
                    {"width", 1920}, {"height", 1080}, {"mime_types", {"image/jpeg", "video/mp4"}}};
    p.update(extra);
    return p;
  }

  // A null uas argument deploys the default Params(). Because this is a helper, a failing
  // ASSERT_TRUE only returns from Deploy and does not end the calling test.
  void Deploy(const json::Json& uas = json::Json(), const json::Json& adServing = json::Json::object()) {
    ASSERT_TRUE(manager->Update(ConfigBytes(uas.is_null() ? Params() : uas, adServing)));
  }

  // An empty folder selects the world's loops directory, so a second client created later reads
  // the loop files that an earlier one wrote.
  std::shared_ptr<UASClient> NewUas(const std::string& folder = "") {
    UASClientOptions o;
    o.cache = cacheFn;
    o.publisher = publisher;
    o.httpQueue = enqueue;
    o.loopFolder = folder.empty() ? dir.file("loops") : folder;
    return NewUASClient(o).value();
  }

  // slots is a comma-separated list of slot objects without the surrounding brackets. The loop
  // always lists a.jpg and b.mp4 as assets.
  std::string LoopBody(const std::string& slots) {
    return R"({"assets":[{"mime_type":"image/jpeg","url":")" + server.Url("/media/a.jpg") +
           R"("},{"mime_type":"video/mp4","url":")" + server.Url("/media/b.mp4") + R"("}],"slots":[)" + slots + "]}";
  }
  // track is a raw query string placed after /track?, so tests can pass keys out of order.
  std::string Scheduled(const std::string& media, int seconds, const std::string& track) {
    return R"({"type":"scheduled","length_in_seconds":)" + std::to_string(seconds) + R"(,"asset_url":")" +
           server.Url("/media/" + media) + R"(","tracking_url":")" + server.Url("/track?" + track) + "\"}";
  }
  // The ad's proof-of-play and expiration URLs end in its id, so an id starting with "fail" gets a
  // 404 from the proof-of-play route, and a media name starting with "missing" gets a 404 for the
  // asset.
  std::string AdJson(const std::string& id, int seconds, const std::string& media = "ad.mp4") {
    return R"({"id":")" + id + R"(","length_in_seconds":)" + std::to_string(seconds) + R"(,"asset_url":")" +
           server.Url("/media/" + media) + R"(","proof_of_play_url":")" + server.Url("/pop/" + id) +
           R"(","expiration_url":")" + server.Url("/expire/" + id) + R"(","mime_type":"video/mp4"})";
  }

  // The lock is needed because the server thread reads the bodies inside handle.
  void SetLoop(std::string body) {
    std::lock_guard l(mu);
    loopBody = std::move(body);
  }
  void SetAds(std::string body) {
    std::lock_guard l(mu);
    adsBody = std::move(body);
  }

  testing::TempDir dir;
  std::mutex mu;  // guards loopBody, adsBody, assetsBody
  // An empty loopBody makes /loop answer 503. The ad and asset lists start empty.
  std::string loopBody, adsBody = R"({"advertisement":[]})", assetsBody = R"({"asset":[]})";
  std::atomic<int> adCounter{0};
  TestHttpServer server;
  std::shared_ptr<status::Collector> collector;
  std::shared_ptr<parameter::Manager> manager;
  std::shared_ptr<cache::Cache> cache;
  cache::CacheFunc cacheFn;
  std::shared_ptr<httpqueue::HttpQueue> queue;
  std::shared_ptr<event::Publisher> publisher;
  EnqueueFunc enqueue;
  std::shared_ptr<merrox::Client> merroxClient;
  std::shared_ptr<Context> ctx;

 private:
  // /loop, /ads and /assets match only exactly, so a query string would fall through to 204. The
  // /media/missing prefix is checked before /media/ so it yields 404. Media bodies include the
  // target so files can be told apart. Tracking, expiry and every other request get an empty 204.
  TestHttpServer::Response handle(const TestHttpServer::Request& r) {
    std::lock_guard l(mu);
    if (r.target == "/loop") return loopBody.empty() ? TestHttpServer::Response{503, "down"} : TestHttpServer::Response{200, loopBody};
    if (r.target == "/ads") return {200, adsBody};
    if (r.target == "/assets") return {200, assetsBody};
    if (r.target.starts_with("/media/missing")) return {404, "no", "text/plain"};
    if (r.target.starts_with("/media/")) return {200, "media-bytes-of-" + r.target, "video/mp4"};
    if (r.target.starts_with("/pop/fail")) return {404, "unknown ad"};
    return {204, ""};
  }
};

}  // namespace orvane::ads
