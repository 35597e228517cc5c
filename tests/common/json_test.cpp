/*
 * Tests json::Marshal and MustMarshal. It covers string escaping, including replacement of invalid
 * UTF-8, and the shortest round-trip text for floats. It also checks key order for sorted Json
 * against insertion-ordered OrderedJson, failure on non-finite numbers, and Error values encoded
 * as their message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

namespace orvane::json {
namespace {

TEST(Marshal, EscapesTextLikeGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},          // cut multi-byte sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Json(c.in)), c.out) << c.out;
  }
}

TEST(Marshal, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain decimal is used from 1e-6 up to 1e20; beyond those bounds an exponent with an explicit
  // sign appears, as 1e21 and 1e-7 show.
  const Case cases[] = {
      {5.0, "5"},          {-0.0, "-0"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},         {1e21, "1e+21"},
      {123456789.125, "123456789.125"},        {0.000001, "0.000001"},
      {1e-7, "1e-7"},      {1.5e-10, "1.5e-10"}, {2.5e300, "2.5e+300"},
      {-3.25, "-3.25"},    {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Json(c.in)), c.out) << c.out;
  }
  // These integers are beyond what a double holds exactly, so every digit surviving shows they are
  // not routed through a double.
  EXPECT_EQ(MustMarshal(Json(int64_t{-9007199254740993})), "-9007199254740993");
  EXPECT_EQ(MustMarshal(Json(uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(Marshal, MapsSortedRecordsInDeclaredOrder) {
  Json map = {{"b", 1}, {"a", Json::array({true, nullptr})}, {"B", Json::object()}, {"\u00e9", "x"}, {"z", 2}};
  // Json sorts keys bytewise, so uppercase "B" comes before "a" and the two-byte UTF-8 key sorts
  // last.
  EXPECT_EQ(MustMarshal(map), R"({"B":{},"a":[true,null],"b":1,"z":2,"é":"x"})");

  OrderedJson record = OrderedJson::object();
  record["z"] = 1;
  record["a<"] = OrderedJson::array();
  record["m"] = Json{{"y", 1}, {"x", 2}};
  // The nested Json keeps its own sorted order inside the insertion-ordered record, and keys are
  // escaped like values.
  EXPECT_EQ(MustMarshal(record), R"({"z":1,"a\u003c":[],"m":{"x":2,"y":1}})");
}

TEST(Marshal, NonFiniteFloatsFail) {
  struct Case {
    Json in;
    const char* error;
  };
  const Case cases[] = {
      {Json(std::nan("")), "json: unsupported value: NaN"},
      {Json::array({1, std::numeric_limits<double>::infinity()}), "json: unsupported value: +Inf"},
      {Json{{"a", {{"b", -std::numeric_limits<double>::infinity()}}}}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto r = Marshal(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // MustMarshal does not fail on the same input; it yields the text null instead.
    EXPECT_EQ(MustMarshal(c.in), "null");
  }
}

TEST(Marshal, ErrorValuesShowTheirText) {
  Json j = {{"error", Error("open x: no such file")}};
  EXPECT_EQ(MustMarshal(j), R"({"error":"open x: no such file"})");
}

}  // namespace
}  // namespace orvane::json
