/*
 * Checks the parameter helpers and the request/response records. The Parse*Value helpers read a
 * key from a JSON params object. They return the caller's value when one is set, the default when
 * the key is absent, and an error naming the key, the value text and the wanted type on a
 * mismatch. The screen helpers parse values sent as text. The record tests pin down Data's field
 * order and omissions, DataFromJson's type checks, DecodeAdResponse, and Stats totals.
 */
#include "merrox/parameter.h"

#include <gtest/gtest.h>

#include "merrox/types.h"

namespace orvane::merrox {
namespace {

using J = json::Json;

// One shared params object covering a string, fractional and huge numbers, a bool, a good and a
// mixed list, numeric text and an object.
const Params kParams = J::parse(R"({
  "s": "text", "n": 1.9, "neg": -2.7, "big": 1e300, "b": true, "list": ["a", "b"],
  "wrongList": ["a", 1], "numText": "1920", "obj": {"k": 1}
})");

TEST(ParseHelpers, StringValue) {
  // want holds either the expected string or a Fail whose message must match exactly.
  struct Case { std::string key, def, caller; Result<std::string> want; };
  const std::vector<Case> cases = {
      {"s", "d", "", "text"},
      {"s", "d", "mine", "mine"},
      {"absent", "d", "", "d"},
      {"n", "d", "", Fail("Invalid typed value for param n: 1.9, should be of type string")},
      {"list", "d", "", Fail("Invalid typed value for param list: [a b], should be of type string")},
      {"big", "d", "", Fail("Invalid typed value for param big: 1e+300, should be of type string")},
      {"b", "d", "", Fail("Invalid typed value for param b: true, should be of type string")},
  };
  for (const auto& c : cases) {
    auto got = ParseStringValue(kParams, c.key, c.def, c.caller);
    // Presence is compared first, so the value or the error is read only on the side that exists.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key;
    if (got) EXPECT_EQ(*got, *c.want) << c.key;
    else EXPECT_EQ(got.error().message, c.want.error().message);
  }
}

TEST(ParseHelpers, NumberValues) {
  // 1.9 gives 1 and -2.7 gives -2 (truncation toward zero), 1e300 saturates to INT64_MAX, and a
  // non-zero caller value such as 7 wins; numeric text like "1920" is rejected.
  EXPECT_EQ(ParseIntValue(kParams, "n", 0, 0).value(), 1);
  EXPECT_EQ(ParseIntValue(kParams, "neg", 0, 0).value(), -2);
  EXPECT_EQ(ParseIntValue(kParams, "big", 0, 0).value(), INT64_MAX);
  EXPECT_EQ(ParseIntValue(kParams, "n", 0, 7).value(), 7);
  EXPECT_EQ(ParseIntValue(kParams, "absent", 5, 0).value(), 5);
  EXPECT_EQ(ParseIntValue(kParams, "numText", 0, 0).error().message,
            "Invalid typed value for param numText: 1920, should be of type number");
  EXPECT_DOUBLE_EQ(ParseFloatValue(kParams, "n", 0, 0).value(), 1.9);
  EXPECT_DOUBLE_EQ(ParseFloatValue(kParams, "absent", 1, 0).value(), 1);
  // A non-zero caller value of 0.5 overrides the stored 1.9.
  EXPECT_DOUBLE_EQ(ParseFloatValue(kParams, "n", 1, 0.5).value(), 0.5);
  EXPECT_EQ(ParseFloatValue(kParams, "s", 0, 0).error().message,
            "Invalid typed value for param s: text, should be of type number");
}

TEST(ParseHelpers, BoolAndListValues) {
  EXPECT_TRUE(ParseBoolValue(kParams, "b", false, false).value());
  // A caller true overrides a stored false, while a caller false leaves the stored or default
  // value in place.
  EXPECT_TRUE(ParseBoolValue(J::parse(R"({"b": false})"), "b", false, true).value());
  EXPECT_FALSE(ParseBoolValue(J::parse(R"({"b": false})"), "b", true, false).value());
  EXPECT_TRUE(ParseBoolValue(kParams, "absent", true, false).value());
  EXPECT_EQ(ParseBoolValue(kParams, "s", false, false).error().message,
            "Invalid typed value for param s: text, should be of type boolean");

  // A non-empty caller list wins, an empty one counts as unset, an absent key gives nullopt, and
  // mixed or object values fail; the object is shown as "map[k:1]".
  EXPECT_EQ(ParseArrayValue(kParams, "list", std::nullopt, std::nullopt).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseArrayValue(kParams, "list", std::nullopt, std::vector<std::string>{"x"}).value(),
            (std::vector<std::string>{"x"}));
  EXPECT_EQ(ParseArrayValue(kParams, "list", std::nullopt, std::vector<std::string>{}).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ParseArrayValue(kParams, "absent", std::nullopt, std::nullopt).value().has_value());
  EXPECT_EQ(ParseArrayValue(kParams, "wrongList", std::nullopt, std::nullopt).error().message,
            "Invalid typed value for param wrongList: [a 1], should be of type list of string");
  EXPECT_EQ(ParseArrayValue(kParams, "obj", std::nullopt, std::nullopt).error().message,
            "Invalid typed value for param obj: map[k:1], should be of type list of string");
}

TEST(ParseHelpers, ScreenTexts) {
  const Params p = J::parse(R"({"lvl": "1", "plus": "+12", "bad": "1x", "num": 3, "huge": "99999999999999999999",
                                 "on": "T", "off": "False", "yes": "yes"})");
  // Text integers accept a leading plus; "1x" is a syntax error, a 20-digit value is out of range,
  // and a JSON number is rejected because a string is required.
  EXPECT_EQ(ParseIntScreenParam(p, "lvl", 2).value(), 1);
  EXPECT_EQ(ParseIntScreenParam(p, "plus", 2).value(), 12);
  EXPECT_EQ(ParseIntScreenParam(p, "absent", 2).value(), 2);
  EXPECT_EQ(ParseIntScreenParam(p, "bad", 2).error().message, "strconv.ParseInt: parsing \"1x\": invalid syntax");
  EXPECT_EQ(ParseIntScreenParam(p, "huge", 2).error().message,
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseIntScreenParam(p, "num", 2).error().message,
            "Invalid typed value for param num: 3, should be of type string");
  // "T" and "False" parse, an absent key returns the default, and "yes" is rejected.
  EXPECT_TRUE(ParseBoolScreenParam(p, "on", false).value());
  EXPECT_FALSE(ParseBoolScreenParam(p, "off", true).value());
  EXPECT_FALSE(ParseBoolScreenParam(p, "absent", false).value());
  EXPECT_EQ(ParseBoolScreenParam(p, "yes", false).error().message,
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Plain form is kept up to 6 significant digits and down to 0.0001; beyond that an exponent with
// at least two digits is used, e.g. 1234567 gives "1.234567e+06".
TEST(ParseHelpers, ValueTextUsesDefaultFloatForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1920, "1920"}, {0.5, "0.5"}, {1e6, "1e+06"}, {123456, "123456"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(ValueText(J(v)), want) << v;
}

// The key keeps its last four characters behind "****"; the five-character "short" becomes just
// "****", and other fields are untouched.
TEST(ParseHelpers, MaskApiKeyHidesTheSecret) {
  auto masked = MaskApiKey(J::parse(R"({"api_key": "secret-key-1234", "url": "u"})"));
  EXPECT_EQ(masked["api_key"], "****1234");
  EXPECT_EQ(masked["url"], "u");
  EXPECT_EQ(MaskApiKey(J::parse(R"({"api_key": "short"})"))["api_key"], "****");
}

// Unset latitude and duration are left out, while unset display_area and device_attribute are
// written as null; display area keys come out in alphabetical order.
TEST(Records, DataEncodesInDeclaredOrderWithOmissions) {
  Data d;
  d.apiKey = "k";
  d.requiredCompletion = 1;
  d.displayTime = 100;
  d.numberOfScreens = 1;
  EXPECT_EQ(json::MustMarshal(d.ToJson()),
            R"({"api_key":"k","network_id":"","device_id":"","venue_id":"","required_completion":1,)"
            R"("direct_connection":false,"display_time":100,"number_of_screens":1,"display_area":null,)"
            R"("device_attribute":null})");
  DisplayArea a;
  a.id = "display-0";
  a.width = 1920;
  a.maxDuration = 30;
  a.supportedMedia = std::vector<std::string>{"image/jpeg"};
  d.displayArea = std::vector<DisplayArea>{a};
  d.deviceAttribute = std::vector<DeviceAttribute>{{"UserAgent", "MerroxAdClient"}};
  d.latitude = 1.5;
  d.duration = 10;
  EXPECT_EQ(json::MustMarshal(d.ToJson()),
            R"({"api_key":"k","network_id":"","device_id":"","venue_id":"","required_completion":1,)"
            R"("direct_connection":false,"latitude":1.5,"display_time":100,"number_of_screens":1,)"
            R"("display_area":[{"allow_audio":false,"height":0,"id":"display-0","max_duration":30,)"
            R"("supported_media":["image/jpeg"],"width":1920}],)"
            R"("device_attribute":[{"name":"UserAgent","value":"MerroxAdClient"}],"duration":10})");
}

// A fractional required_completion, an integral float width of 1920.0, unknown keys and an
// attribute without a value are all accepted.
TEST(Records, DataFromJsonChecksTypes) {
  auto ok = DataFromJson(J::parse(R"({"api_key": "k", "required_completion": 0.5, "display_area":
      [{"id": "a", "width": 1920.0, "supported_media": ["video/mp4"]}], "device_attribute": [{"name": "n"}],
      "unknown": 1})"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->apiKey, "k");
  EXPECT_DOUBLE_EQ(ok->requiredCompletion, 0.5);
  ASSERT_EQ(ok->displayArea->size(), 1u);
  EXPECT_EQ((*ok->displayArea)[0].width, 1920);
  EXPECT_EQ(ok->deviceAttribute->size(), 1u);

  // Rejected inputs include wrong scalar types, a fractional integer, an object where a list is
  // expected, bad list entries, a top-level array, and a value above the largest signed 64-bit
  // integer.
  const std::vector<std::string> bad = {
      R"({"api_key": 5})", R"({"duration": 1.5})", R"({"display_area": {}})", R"({"display_area": [5]})",
      R"({"display_area": [{"supported_media": [1]}]})", R"({"direct_connection": "yes"})", R"([1])",
      R"({"display_time": 18446744073709551615})"};
  for (const auto& b : bad) EXPECT_FALSE(DataFromJson(J::parse(b))) << b;
}

// Nested unknown fields and null entries round-trip verbatim, an empty response encodes as "{}",
// and "{}" and "null" both decode to no ads.
TEST(Records, AdResponseDecoding) {
  auto r = DecodeAdResponse(R"({"advertisement": [{"id": "a", "x": {"deep": [1, 2]}}, null]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->advertisement.size(), 2u);
  EXPECT_EQ(json::MustMarshal(r->ToJson()), R"({"advertisement":[{"id":"a","x":{"deep":[1,2]}},null]})");
  EXPECT_EQ(json::MustMarshal(AdResponse{}.ToJson()), "{}");
  for (std::string_view bad : {"not json", R"({"advertisement": 5})", R"({"advertisement": [1]})", "[]"}) {
    EXPECT_FALSE(DecodeAdResponse(bad)) << bad;
  }
  EXPECT_TRUE(DecodeAdResponse("{}")->advertisement.empty());
  EXPECT_TRUE(DecodeAdResponse("null")->advertisement.empty());
}

// Sent bytes 100+100=200, received 900+1900=2800, total 3000, and the average per request over 2
// calls is 1500.
TEST(Records, StatsAccumulate) {
  Stats s;
  s.Add(100, 900);
  s.Add(100, 1900);
  EXPECT_EQ(json::MustMarshal(s.ToJson()),
            R"({"average_per_request":1500,"bytes_received":2800,"bytes_sent":200,"count":2,"total_bytes":3000})");
}

}  // namespace
}  // namespace orvane::merrox
