/*
 * Checks how the ads layer turns deployed parameters and a player's posted Data into an ad
 * request: display-area merging, caller-over-parameter precedence, exact error texts, GetAd's
 * hiding of proof-of-play URLs along with its HTTP statuses, and GetParams' readiness checks.
 */
#include <gtest/gtest.h>

#include "ads_fixture.h"

namespace orvane::ads {
namespace {

using J = json::Json;

// With no caller areas, one area is built from the parameters with id "display-0", and the float
// max_duration 30.9 is cut to 30.
TEST(AdRequest, DisplayAreasFromParametersAndCaller) {
  const J params = {{"width", 1920}, {"height", 1080}, {"allow_audio", true}, {"mime_types", {"image/jpeg", "video/mp4"}},
                    {"max_duration", 30.9}};
  auto one = getDisplayAreas(params, std::nullopt).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "display-0");
  EXPECT_EQ(one[0].width, 1920);
  EXPECT_EQ(one[0].maxDuration, 30);

  // A caller area keeps its non-zero fields and its own media list. Only fields at exactly 0, here
  // width, take the parameter, and an empty id stays empty.
  merrox::DisplayArea mine;
  mine.id = "";
  mine.width = 0;
  mine.height = 720;
  mine.maxDuration = -1;
  mine.supportedMedia = std::vector<std::string>{"image/png"};
  auto merged = getDisplayAreas(params, std::vector<merrox::DisplayArea>{mine}).value();
  EXPECT_EQ(merged[0].id, "");
  EXPECT_EQ(merged[0].width, 1920);
  EXPECT_EQ(merged[0].height, 720);
  EXPECT_EQ(merged[0].maxDuration, -1);  // only exactly 0 takes the parameter
  EXPECT_TRUE(merged[0].allowAudio);
  EXPECT_EQ(*merged[0].supportedMedia, std::vector<std::string>{"image/png"});

  // allow_audio merges as an OR: the caller's true survives a false parameter, and above the
  // caller's false took the parameter's true.
  mine.allowAudio = true;
  EXPECT_TRUE(getDisplayAreas(J{{"allow_audio", false}}, std::vector<merrox::DisplayArea>{mine}).value()[0].allowAudio);
}

TEST(AdRequest, NewAdRequestFillsDataAndCallerWins) {
  const J params = {{"api_key", "k"}, {"width", 1920}, {"height", 1080}, {"mime_types", {"image/jpeg", "video/mp4"}},
                    {"venue_id", "v"}, {"network_id", "n"}, {"latitude", 1.5}, {"duration", 9.7},
                    {"required_completion", 0.9}, {"url", "http://ads"}, {"asset_cache_endpoint", "http://assets"},
                    {"orvane.log_level", "1"}, {"orvane.log_enabled", "T"}};
  auto data = std::make_shared<merrox::Data>();
  data->venueId = "player-venue";
  data->requiredCompletion = 0.5;
  data->deviceAttribute = std::vector<merrox::DeviceAttribute>{{"a", "1"}, {"b", "2"}};
  auto req = GetNewAdRequest(params, data).value();
  EXPECT_EQ(req->ServerUrl(), "http://ads");
  EXPECT_EQ(req->AssetEndpointUrl(), "http://assets");
  // Log settings come from text screen parameters, so "T" parses as true and "1" as 1.
  EXPECT_TRUE(req->LogEnabled());
  EXPECT_EQ(req->LogLevel(), 1);
  // Fields the player already set (venue, completion) beat the parameters; unset ones are filled,
  // with duration 9.7 truncated to 9 and number_of_screens defaulting to 1.
  EXPECT_EQ(data->venueId, "player-venue");
  EXPECT_EQ(data->networkId, "n");
  EXPECT_DOUBLE_EQ(data->requiredCompletion, 0.5);
  EXPECT_EQ(data->duration, 9);
  EXPECT_EQ(data->numberOfScreens, 1);
  EXPECT_GT(data->displayTime, 1600000000);
  // The player's two attributes are kept and two are appended after them; the last joins
  // mime_types with commas.
  ASSERT_EQ(data->deviceAttribute->size(), 4u);
  EXPECT_EQ((*data->deviceAttribute)[2].value, "MerroxAdClient");
  EXPECT_EQ((*data->deviceAttribute)[3].name, "MimeTypes");
  EXPECT_EQ((*data->deviceAttribute)[3].value, "image/jpeg,video/mp4");
  auto bare = std::make_shared<merrox::Data>();
  // With no parameters, required_completion falls back to 1 and logging stays off.
  ASSERT_TRUE(GetNewAdRequest(J::object(), bare));
  EXPECT_DOUBLE_EQ(bare->requiredCompletion, 1.0);  // absent gives 1
  EXPECT_FALSE(GetNewAdRequest(J::object(), bare).value()->LogEnabled());

  // Each bad input fails with its exact message: text where a number belongs, a number where text
  // belongs, and screen-parameter text that cannot be parsed.
  struct Case { J params; std::string error; };
  const std::vector<Case> failing = {
      {{{"orvane.log_enabled", "yes"}}, "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{{"width", "1920"}}, "Invalid typed value for param width: 1920, should be of type number"},
      {{{"api_key", 5}}, "Invalid typed value for param api_key: 5, should be of type string"},
      {{{"orvane.log_level", "high"}}, "strconv.ParseInt: parsing \"high\": invalid syntax"},
      {{{"orvane.log_level", 1}}, "Invalid typed value for param orvane.log_level: 1, should be of type string"},
  };
  for (const auto& c : failing) {
    auto r = GetNewAdRequest(c.params, std::make_shared<merrox::Data>());
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(AdRequest, GetAdHidesProofOfPlayUrlsAndReportsStatuses) {
  AdsWorld w;
  w.SetAds(R"({"advertisement":[)" + w.AdJson("ad-7", 15) + "]}");
  auto data = std::make_shared<merrox::Data>();
  auto resp = GetAd(*w.ctx, data, w.Params());
  ASSERT_TRUE(resp) << resp.error().message;
  ASSERT_EQ(resp->advertisement.size(), 1u);
  // Proof-of-play and expiration URLs are stripped from what the player receives but kept in the
  // client's in-progress ads, where Confirm uses them for exactly one call.
  EXPECT_FALSE(resp->advertisement[0].contains("proof_of_play_url"));
  EXPECT_FALSE(resp->advertisement[0].contains("expiration_url"));
  EXPECT_EQ(w.merroxClient->GetInProgressAds().at("ad-7")["proof_of_play_url"], w.server.Url("/pop/ad-7"));
  ASSERT_TRUE(w.merroxClient->Confirm("ad-7", 77));
  EXPECT_EQ(w.server.RequestsTo("/pop/ad-7").size(), 1u);

  // Parameter errors map to 400 with a prefix, an unreachable ad server to 500, and a context
  // without a Merrox client to 500.
  auto bad = GetAd(*w.ctx, std::make_shared<merrox::Data>(), w.Params({{"height", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().httpStatus, 400);
  EXPECT_EQ(bad.error().message, "Failed to prepare ad request: Invalid typed value for param height: x, should be of type number");

  auto down = GetAd(*w.ctx, std::make_shared<merrox::Data>(), w.Params({{"url", "http://127.0.0.1:1/ads"}}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().httpStatus, 500);
  EXPECT_TRUE(down.error().message.starts_with("Ad server request failed: "));

  auto noClient = GetAd(*Context::Background(), std::make_shared<merrox::Data>(), w.Params());
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message, "Unable to get the Merrox client");
  EXPECT_EQ(noClient.error().httpStatus, 500);
}

TEST(AdRequest, GetParamsNeedsManagerAndConfig) {
  AdsWorld w;
  // GetParams fails without a parameter manager, then with "Server not ready" until a config is
  // deployed; afterwards numbers read back as doubles.
  EXPECT_EQ(GetParams(*Context::Background()).error().message, "Unable to get parameter manager");
  EXPECT_EQ(GetParams(*w.ctx).error().message, "Server not ready");
  w.Deploy();
  auto p = GetParams(*w.ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["width"], 1920.0);
  EXPECT_EQ((*p)["mime_types"], J({"image/jpeg", "video/mp4"}));
}

}  // namespace
}  // namespace orvane::ads
