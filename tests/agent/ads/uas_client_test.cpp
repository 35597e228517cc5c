/*
 * Exercises the UAS client end to end against AdsWorld. Each test deploys parameters, sets what
 * the loopback server answers, asks for slots, and checks both the returned JSON and the requests
 * the server recorded. Refills run in the background, so the helpers poll Collect for a display's
 * queue size before asking again. Confirm is checked against the tracking and proof-of-play
 * requests. The last tests cover LoopFileName, TrackingUrl, FormatDuration and the asset cacher.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ads_fixture.h"
#include "agent/ads/asset_cacher.h"

namespace orvane::ads {
namespace {

using J = json::Json;

// Request data holding a single display area with the given id.
std::shared_ptr<merrox::Data> Area(const std::string& id) {
  auto d = std::make_shared<merrox::Data>();
  merrox::DisplayArea a;
  a.id = id;
  d->displayArea = std::vector<merrox::DisplayArea>{a};
  return d;
}

// A display without a manager in the status report counts as an empty queue, so WaitFor keeps
// polling until the refill has created and filled it.
size_t QueueSize(UASClient& uas, const Context& ctx, const std::string& displayId) {
  auto status = uas.Collect(ctx);
  if (!status.contains("managers") || !status["managers"].contains(displayId)) return 0;
  return status["managers"][displayId]["queue"].size();
}

// Requests until the first non-empty answer (the first request of a display
// only starts the refill).
J NextFilled(UASClient& uas, const Context& ctx, const std::string& displayId) {
  // A timeout here is only an EXPECT, so the helper still asks and may fall through to the null
  // return.
  EXPECT_TRUE(testing::WaitFor([&] { return QueueSize(uas, ctx, displayId) > 0; }));
  auto r = uas.GetNextSlots(ctx, Area(displayId));
  EXPECT_TRUE(r) << r.error().message;
  // Callers get a null Json on a failed or empty answer and can test it with is_null.
  if (!r || r->advertisement.empty()) return J();
  return J::parse(r->advertisement[0].dump());
}

TEST(UASClient, WalksALoopOfScheduledAndProgrammaticSlots) {
  AdsWorld w;
  w.Deploy();
  // The loop has a 10 s scheduled image, a 30 s programmatic slot and a 20 s scheduled video. The
  // first tracking query is unsorted and already carries a display_time, so the later rewrite can
  // be checked.
  w.SetLoop(w.LoopBody(w.Scheduled("a.jpg", 10, "b=2&a=1&display_time=5") + R"(,{"type":"programmatic","length_in_seconds":30},)" +
                       w.Scheduled("b.mp4", 20, "x=1")));
  w.SetAds(R"({"advertisement":[)" + w.AdJson("ad-1", 15) + "]}");
  auto uas = w.NewUas();

  auto first = uas->GetNextSlots(*w.ctx, Area("main"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->ToJson().dump(), R"({"advertisement":[]})");  // queue empty: the refill starts

  J a = NextFilled(*uas, *w.ctx, "main");
  EXPECT_EQ(a["type"], "scheduled");
  EXPECT_EQ(a["IsLastSlot"], false);
  EXPECT_EQ(a["Remaining"], 0);
  EXPECT_EQ(a["mime_type"], "image/jpeg");
  // Slot lengths are converted from seconds to milliseconds: 10 becomes 10000.
  EXPECT_EQ(a["length_in_milliseconds"], 10000);
  EXPECT_EQ(a["original_asset_url"], w.server.Url("/media/a.jpg"));
  // The asset URL is replaced by the local cache URL, while original_asset_url keeps the remote
  // one.
  EXPECT_TRUE(a["asset_url"].get<std::string>().starts_with("http://localhost:9999/cache/"));
  EXPECT_TRUE(a.contains("tracking_url"));

  for (int i = 0; i < 2; ++i) {  // 30 s filled by two ads of 15 s
    auto r = uas->GetNextSlots(*w.ctx, Area("main"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->advertisement.size(), 1u);
    J ad = J::parse(r->advertisement[0].dump());
    EXPECT_EQ(ad["type"], "programmatic");
    EXPECT_EQ(ad["display_id"], "main");
    EXPECT_FALSE(ad.contains("proof_of_play_url"));
    EXPECT_FALSE(ad.contains("expiration_url"));
  }
  // The first ad request asks for the whole 30 s slot. The second asks for the 15 s left after the
  // first 15 s ad, so max_duration follows what remains of the slot.
  auto adRequests = w.server.RequestsTo("/ads");
  ASSERT_EQ(adRequests.size(), 2u);
  EXPECT_EQ(J::parse(adRequests[0].body)["display_area"][0]["max_duration"], 30);
  EXPECT_EQ(J::parse(adRequests[1].body)["display_area"][0]["max_duration"], 15);

  // The second scheduled slot ends the loop, and serving it starts a new /loop fetch.
  auto last = uas->GetNextSlots(*w.ctx, Area("main"));
  ASSERT_TRUE(last);
  J b = J::parse(last->advertisement.at(0).dump());
  EXPECT_EQ(b["IsLastSlot"], true);
  EXPECT_TRUE(testing::WaitFor([&] { return w.server.RequestsTo("/loop").size() == 2; }));  // refill fetched again

  // Confirmations reach the tracking URL and the proof-of-play URL.
  auto url = uas->Confirm(*w.ctx, a["id"], 123);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, w.server.Url("/media/a.jpg"));
  // RequestsTo matches by prefix here, as the full target checked below shows.
  auto tracks = w.server.RequestsTo("/track?a=");
  ASSERT_EQ(tracks.size(), 1u);
  // Query keys come back sorted, and the old display_time of 5 is replaced by the confirmed 123.
  EXPECT_EQ(tracks[0].target, "/track?a=1&b=2&display_time=123");
  EXPECT_EQ(tracks[0].method, "GET");
  EXPECT_EQ(tracks[0].body, "null");
  // A confirmed slot is removed, so confirming it a second time fails.
  EXPECT_EQ(uas->Confirm(*w.ctx, a["id"], 123).error().message, "Ad not found");

  auto adUrl = uas->Confirm(*w.ctx, "ad-1", 456);
  ASSERT_TRUE(adUrl) << adUrl.error().message;
  EXPECT_EQ(*adUrl, w.server.Url("/media/ad.mp4"));
  auto pops = w.server.RequestsTo("/pop/ad-1");
  ASSERT_EQ(pops.size(), 1u);
  // For a programmatic ad the display time travels as a JSON body to its proof-of-play URL.
  EXPECT_EQ(pops[0].body, R"({"display_time":456})");
}

TEST(UASClient, FallsBackToTheLoopFileAfterARestart) {
  AdsWorld w;
  w.Deploy();
  w.SetLoop(w.LoopBody(w.Scheduled("a.jpg", 10, "t=1")));
  {
    auto uas = w.NewUas();
    (void)uas->GetNextSlots(*w.ctx, Area("lobby/../x"));
    ASSERT_FALSE(NextFilled(*uas, *w.ctx, "lobby/../x").is_null());
  }
  // Exactly one entry in the loops folder shows that the id did not create a subfolder or escape
  // through the dots.
  EXPECT_TRUE(std::filesystem::exists(w.dir.file("loops/" + LoopFileName("lobby/../x"))));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.dir.file("loops")), {}), 1);

  w.SetLoop("");  // the UAS server answers 503 from now on
  auto uas = w.NewUas();
  auto first = uas->GetNextSlots(*w.ctx, Area("lobby/../x"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->advertisement.empty());
  J slot = NextFilled(*uas, *w.ctx, "lobby/../x");
  EXPECT_EQ(slot["type"], "scheduled");
  // The one-slot loop read back from the file is served with IsLastSlot true.
  EXPECT_EQ(slot["IsLastSlot"], true);

  // A display with neither server nor file keeps answering with nothing.
  for (int i = 0; i < 3; ++i) {
    auto r = uas->GetNextSlots(*w.ctx, Area("never"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->advertisement.empty());
  }
}

// Two areas in one request each get one item, returned in request order.
TEST(UASClient, TwoDisplayAreasInOneRequest) {
  AdsWorld w;
  w.Deploy();
  w.SetLoop(w.LoopBody(w.Scheduled("a.jpg", 10, "t=1")));
  auto uas = w.NewUas();
  auto data = std::make_shared<merrox::Data>();
  merrox::DisplayArea left, right;
  left.id = "left";
  right.id = "right";
  data->displayArea = std::vector<merrox::DisplayArea>{left, right};
  (void)uas->GetNextSlots(*w.ctx, data);
  ASSERT_TRUE(testing::WaitFor([&] { return QueueSize(*uas, *w.ctx, "left") > 0 && QueueSize(*uas, *w.ctx, "right") > 0; }));
  data->displayArea = std::vector<merrox::DisplayArea>{left, right};
  auto r = uas->GetNextSlots(*w.ctx, data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->advertisement.size(), 2u);
  EXPECT_EQ(r->advertisement[0]["display_id"], "left");
  EXPECT_EQ(r->advertisement[1]["display_id"], "right");
  // Plain ids are used unchanged as loop file names.
  EXPECT_TRUE(std::filesystem::exists(w.dir.file("loops/left")));
  EXPECT_TRUE(std::filesystem::exists(w.dir.file("loops/right")));
}

TEST(UASClient, FailedMediaLeadsToTheExpiryGetAndPopFailureIsReported) {
  AdsWorld w;
  w.Deploy();
  // One 60 s programmatic slot. The first ad's media answers 404 and the second ad's proof-of-play
  // URL answers 404.
  w.SetLoop(w.LoopBody(R"({"type":"programmatic","length_in_seconds":60})"));
  w.SetAds(R"({"advertisement":[)" + w.AdJson("broken", 15, "missing.mp4") + "," + w.AdJson("fail-pop", 15) + "]}");
  auto uas = w.NewUas();
  (void)uas->GetNextSlots(*w.ctx, Area("d"));
  J ad = NextFilled(*uas, *w.ctx, "d");
  // The ad whose media failed is dropped, the next ad is served, and the dropped ad's expiration
  // URL is called once with GET.
  EXPECT_EQ(ad["id"], "fail-pop");
  auto expiries = w.server.RequestsTo("/expire/broken");
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(expiries[0].method, "GET");

  auto r = uas->Confirm(*w.ctx, "fail-pop", 1);
  ASSERT_FALSE(r);  // answered 404: not retried, error returned
  // The error message carries the HTTP status of the failed proof-of-play call.
  EXPECT_NE(r.error().message.find("404"), std::string::npos);
}

TEST(UASClient, BadLoopsAndDisplayIdsKeepTheAgentServing) {
  AdsWorld w;
  w.Deploy();
  auto uas = w.NewUas();
  const std::vector<std::string> badLoops = {
      "not json", R"({"slots":[]})", R"({"slots":[{"type":"scheduled","asset_url":"nowhere","length_in_seconds":5}]})",
      R"({"slots":[{"type":"programmatic","length_in_seconds":-5}]})",
      R"({"slots":[{"type":"programmatic","length_in_seconds":1e30}]})", R"({"slots":[{"type":5}]})",
      R"({"slots":{"a":1}})", R"([1,2])"};
  for (const auto& body : badLoops) {
    w.SetLoop(body);
    // The pointer difference gives the body's index, for example bad-0 for "not json", so every
    // bad loop gets a display of its own.
    const std::string id = "bad-" + std::to_string(&body - &badLoops[0]);
    // Neither the first request, which starts the refill, nor the one after it may serve anything
    // from a rejected loop.
    for (int i = 0; i < 2; ++i) {
      auto r = uas->GetNextSlots(*w.ctx, Area(id));
      ASSERT_TRUE(r) << body;
      EXPECT_TRUE(r->advertisement.empty()) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(w.dir.file("loops/" + id))) << body;  // no fallback overwritten
  }

  // A slot of an unknown type is served like a programmatic slot: one ad.
  w.SetLoop(w.LoopBody(R"({"type":"mystery","length_in_seconds":30})"));
  w.SetAds(R"({"advertisement":[)" + w.AdJson("m1", 5) + "]}");
  (void)uas->GetNextSlots(*w.ctx, Area("mystery"));
  EXPECT_EQ(NextFilled(*uas, *w.ctx, "mystery")["id"], "m1");

  // Ad server answers with a null ad.
  w.SetLoop(w.LoopBody(R"({"type":"programmatic","length_in_seconds":30})"));
  // A null entry in the ad list fills the queue, yet the answer stays empty.
  w.SetAds(R"({"advertisement":[null]})");
  (void)uas->GetNextSlots(*w.ctx, Area("nullad"));
  ASSERT_TRUE(testing::WaitFor([&] { return QueueSize(*uas, *w.ctx, "nullad") > 0; }));
  auto r = uas->GetNextSlots(*w.ctx, Area("nullad"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->advertisement.empty());

  // A wrong parameter type fails the request with 400; missing manager 500.
  ASSERT_TRUE(w.manager->Update(ConfigBytes(w.Params({{"width", "1920"}}))));
  auto bad = uas->GetNextSlots(*w.ctx, Area("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().httpStatus, 400);
  EXPECT_EQ(bad.error().message, "Invalid typed value for param width: 1920, should be of type number");
  // A context without a parameter manager fails with 500.
  auto none = uas->GetNextSlots(*Context::Background(), Area("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Unable to get parameter manager");
  EXPECT_EQ(none.error().httpStatus, 500);
  EXPECT_EQ(uas->Confirm(*w.ctx, "unknown", 1).error().message, "Ad not found");
}

TEST(UASClient, DisplayAreasAreBounded) {
  AdsWorld w;
  w.Deploy();
  UASClientOptions o;
  // Only the loop folder and the area limit are set; every other option keeps its default.
  o.loopFolder = w.dir.file("loops");
  o.maxDisplayAreas = 2;
  auto uas = NewUASClient(o).value();
  for (const char* id : {"a", "b", "c"}) (void)uas->GetNextSlots(*w.ctx, Area(id));
  auto managers = uas->Collect(*w.ctx)["managers"];
  // With a limit of 2, the third display id gets no manager.
  EXPECT_EQ(managers.size(), 2u);
  EXPECT_FALSE(managers.contains("c"));
  // The deployed key is reported masked, as ****-key.
  EXPECT_EQ(uas->Collect(*w.ctx)["params"]["api_key"], "****-key");
}

// Slashes, dots that form a whole name, control bytes, percent signs and non-ASCII bytes are
// percent-encoded, and é becomes its UTF-8 bytes %C3%A9. An empty id becomes "%". In "../etc" only
// the slash is encoded, because the dots no longer form a whole name.
TEST(LoopFiles, NamesStayOneComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"display-0", "display-0"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"}, {"../etc", "..%2Fetc"},
      {"a\nb\x01", "a%0Ab%01"}, {"", "%"}, {"50%", "50%25"}, {"é", "%C3%A9"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(LoopFileName(id), want) << id;
  // A 300-character id is shortened to a 65-character name that starts with '~'.
  const std::string longName = LoopFileName(std::string(300, 'x'));
  EXPECT_EQ(longName.size(), 65u);
  EXPECT_EQ(longName[0], '~');
}

// Keys are sorted, every existing display_time collapses into the single new value, a URL without
// a query gains one, and existing encodings such as + and %2F are kept verbatim.
TEST(ScheduledProof, TrackingUrlQueryIsRewrittenSorted) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"http://h/t?b=2&a=1", "http://h/t?a=1&b=2&display_time=123"},
      {"http://h/t?display_time=5&display_time=6", "http://h/t?display_time=123"},
      {"http://h/t", "http://h/t?display_time=123"},
      {"http://h/t?q=a+b&z=%2F", "http://h/t?display_time=123&q=a+b&z=%2F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrackingUrl(in, 123).value(), want) << in;
  // A URL that cannot be parsed yields an error instead of a rewritten string.
  EXPECT_FALSE(TrackingUrl("ht tp://bad url", 1));
}

TEST(AssetCacher, CachesListedAssetsAndFollowsTheInterval) {
  AdsWorld w;
  {
    std::lock_guard l(w.mu);
    // Three listed assets: one that is served, one that answers 404, and one whose asset_url is a
    // number.
    w.assetsBody = R"({"asset":[{"asset_url":")" + w.server.Url("/media/x.jpg") + R"("},{"asset_url":")" +
                   w.server.Url("/media/missing.jpg") + R"("},{"asset_url":5}]})";
  }
  AssetCacherOptions o;
  // The cacher sleeps 10 ms between checks while no configuration is deployed.
  o.noConfigSleep = std::chrono::milliseconds(10);
  auto cacher = NewAssetCacher(w.merroxClient, w.manager, w.publisher, w.cache, o);
  // Before any run, the last run is the zero time and the interval is 0s.
  EXPECT_EQ(cacher->Collect().dump(), R"({"lastRun":"0001-01-01T00:00:00Z","interval":"0s"})");
  // The jthread joins when it goes out of scope, so Stop must make Start return before then.
  std::jthread task([&] { cacher->Start(); });
  // An asset_cache_interval of 90000 is reported as 1m30s, so the parameter is read as
  // milliseconds.
  w.Deploy(w.Params(), {{"asset_cache_interval", 90000}});
  ASSERT_TRUE(testing::WaitFor([&] { return w.server.RequestsTo("/media/missing").size() == 1; }));
  EXPECT_EQ(cacher->Collect()["interval"], "1m30s");
  EXPECT_TRUE(w.cache->Get(w.server.Url("/media/x.jpg"), 10).has_value());
  EXPECT_EQ(w.server.RequestsTo("/media/x.jpg").size(), 1u);  // served from the cache the second time
  cacher->Stop();
}

// Zero prints as 0s, fractional seconds keep their decimals, durations under a second print in ms,
// and hours are not folded into days (26h0m1s).
TEST(AssetCacher, DurationTexts) {
  using namespace std::chrono;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {hours(1), "1h0m0s"}, {seconds(90), "1m30s"}, {seconds(0), "0s"}, {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"}, {hours(26) + seconds(1), "26h0m1s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace orvane::ads
