/*
 * Tests parsing of Semantic Versioning 2.0.0 strings into numeric fields and dot-split pre-release
 * and build lists, rendering back through String(), the error text for rejected input, and
 * precedence through Compare and operator<, including the rule that build metadata does not count.
 */
#include <gtest/gtest.h>

#include "common/semver.h"

namespace orvane::semver {
namespace {

TEST(Semver, ParsesValidAndRejectsInvalid) {
  struct Valid {
    const char* text;
    uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // The pre-release and build parts split on dots, and hyphens inside an identifier stay. The last
  // case is the largest uint64 value and must still parse.
  const Valid valid[] = {
      {"2.45.2", 2, 45, 2, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-alpha-1.0a", 1, 0, 0, {"alpha-1", "0a"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-rc.1+build.007-x", 1, 0, 0, {"rc", "1"}, {"build", "007-x"}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
  };
  for (const auto& c : valid) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // String() must reproduce the input exactly, including leading zeros kept in a build
    // identifier such as "007-x".
    EXPECT_EQ(v->String(), c.text);
  }
  // The rejected cases cover a missing or extra number part, leading zeros in numeric parts and in
  // numeric pre-release identifiers, empty identifiers, bad characters, surrounding spaces, signs,
  // one past the uint64 maximum, and a second '+'.
  for (const char* bad : {"", "v2.45.2", "2.45", "2.45.2.1", "2", "02.1.1", "1.01.1", "1.1.01", "1.0.0-01",
                          "1.0.0-", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0-é", " 1.0.0", "1.0.0 ", "a.b.c",
                          "-1.0.0", "1.-1.0", "18446744073709551616.0.0", "1.0.0-alpha+b+c"}) {
    auto v = Parse(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      // Every error starts with the same prefix quoting the input, followed by a colon and a
      // reason.
      EXPECT_TRUE(v.error().message.starts_with("invalid semantic version \"" + std::string(bad) + "\": "))
          << v.error().message;
    }
  }
}

TEST(Semver, PrecedenceOrder) {
  // Strictly ascending, from the Semantic Versioning 2.0.0 rules.
  const char* ascending[] = {"0.9.9",         "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.1",            "1.2.0",         "1.10.0",
                             "2.9.99",        "2.45.2",           "2.45.10",       "10.0.0"};
  // Every pair is compared in both directions, so Compare must return -1, 0 or 1 consistently and
  // operator< must agree with it.
  for (size_t i = 0; i < std::size(ascending); ++i) {
    for (size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = *Parse(ascending[i]);
      const auto b = *Parse(ascending[j]);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(a, b), want) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a < b, i < j);
    }
  }
  // Versions that differ only in build metadata compare equal.
  EXPECT_EQ(*Parse("1.0.0+a"), *Parse("1.0.0+b"));
  EXPECT_EQ(Compare(*Parse("1.0.0-1"), *Parse("1.0.0-a")), -1);    // numeric below alphanumeric
  EXPECT_EQ(Compare(*Parse("1.0.0-9"), *Parse("1.0.0-10")), -1);   // numerically, not by text
  EXPECT_EQ(Compare(*Parse("1.0.0-B"), *Parse("1.0.0-a")), -1);    // ASCII order
}

}  // namespace
}  // namespace orvane::semver
