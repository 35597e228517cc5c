/*
 * Table tests for Normalize, which turns a URL into a cache key, and for MimeTable, which maps a
 * file path's extension to a content type. Each normalisation result is fed back in to check it is
 * stable, equivalent spellings must give one key, and input that does not parse must fail with an
 * error mentioning parse. The MIME test writes a small mime.types file and checks which source
 * wins for each extension.
 */
#include "agent/cache/url_normalize.h"

#include <gtest/gtest.h>

#include "agent/cache/mime_table.h"
#include "test_support.h"

namespace orvane::cache {
namespace {

TEST(NormalizeTest, AppliesExactlyTheListedNormalisations) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Ports are dropped only when they match the scheme's default, so 80 stays on https. In the
  // host, escapes of unreserved characters are decoded and lower-cased while others stay escaped
  // with upper-case digits. A query key without a value gains =, and a space in a value becomes +.
  // Empty path segments are kept, even where removing dot segments leaves them behind.
  const Case cases[] = {
      // scheme and host case
      {"HTTP://Example.COM/Path", "http://example.com/Path"},
      // default ports only
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"https://example.com:80/a", "https://example.com:80/a"},
      {"http://[::1]:80/a", "http://[::1]/a"},
      {"http://User%3a@Example.com/a", "http://User%3A@example.com/a"},
      {"http://Ex%41mple%2ecom%e2/a", "http://example.com%E2/a"},
      // escapes: upper-case digits, unreserved decoded, reserved kept
      {"http://example.com/a%2fb", "http://example.com/a%2Fb"},
      {"http://example.com/%7Euser/%41%62", "http://example.com/~user/Ab"},
      {"http://example.com/a#Frag%7e%2f", "http://example.com/a#Frag~%2F"},
      // characters that need encoding
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"http://example.com/\xC3\xA4", "http://example.com/%C3%A4"},
      // empty query, trailing slash, dot segments
      {"http://example.com/a?", "http://example.com/a"},
      {"http://example.com/a/", "http://example.com/a"},
      {"http://example.com/", "http://example.com"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/b/..", "http://example.com/a"},
      {"http://example.com/a/%2E%2E/b", "http://example.com/b"},
      // query sorted by key, then value, and encoded again
      {"http://example.com/a?b=2&a=1&b=1", "http://example.com/a?a=1&b=1&b=2"},
      {"http://example.com/a?q=x y&z=%2f&flag", "http://example.com/a?flag=&q=x+y&z=%2F"},
      // left alone
      {"http://example.com//a//b", "http://example.com//a//b"},
      {"http://example.com/a//", "http://example.com/a//"},
      {"http://example.com//", "http://example.com//"},
      {"http://example.com/a/b/..//", "http://example.com/a//"},
      // no authority: a path that resolves to "//..." stays a path
      {"HTTP:/a/..//cG/", "http:/.//cG"},
      {"urn:a/..//x", "urn:/.//x"},
      {"http://www.example.com/index.html", "http://www.example.com/index.html"},
      {"http://example.com/a#frag", "http://example.com/a#frag"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.in;
    // A key is its own key, or one resource gets two cache entries.
    EXPECT_EQ(Normalize(c.want).value_or("?"), c.want) << c.want;
  }
}

TEST(NormalizeTest, EquivalentUrlsGiveOneKey) {
  const char* variants[] = {
      "http://cdn.example.com/media/clip.mp4?b=2&a=1",
      "HTTP://CDN.example.com:80/media/clip.mp4?a=1&b=2",
      "http://cdn.example.com/media/./clip.mp4/?a=1&b=2",
      "http://cdn.example.com/media/%63lip.mp4?a=1&b=2",
  };
  auto first = Normalize(variants[0]);
  ASSERT_TRUE(first);
  for (const char* v : variants) EXPECT_EQ(Normalize(v).value_or("?"), *first) << v;
}

TEST(NormalizeTest, RefusesWhatDoesNotParse) {
  // Bad or short escapes, a control character, a space in the host, an unclosed IPv6 bracket, a
  // non-numeric port, an empty string and relative references are all refused.
  const char* bad[] = {
      "not a url", "/relative/path", "http://example.com/%zz", "http://example.com/a%4",
      "http://example.com/\x01", "http://exa mple.com/", "http://[::1/a", "",
      "http://example.com:80x/a", "http://h:8080'a/p",
  };
  for (const char* b : bad) {
    auto got = Normalize(b);
    EXPECT_FALSE(got) << b << " gave " << got.value_or("");
    if (!got) {
      EXPECT_NE(got.error().message.find("parse"), std::string::npos) << got.error().message;
    }
  }
}

TEST(MimeTableTest, BuiltInTableExtendedByTheSystemFile) {
  orvane::testing::TempDir dir;
  // Each line of the system file is a type followed by its extensions; the comment line and the
  // blank line must be skipped.
  orvane::testing::WriteFile(dir.file("mime.types"),
                             "# comment\napplication/x-thing thing THG\nvideo/x-other mp4\n\n");
  MimeTable table(dir.file("mime.types"));
  struct Case {
    const char* path;
    const char* want;
  };
  // Extensions match without regard to case, as app.JS and THG read as thg show; a dot only in a
  // folder name, or a trailing dot, yields no type.
  const Case cases[] = {
      {"/b/index.html", "text/html; charset=utf-8"},
      {"/b/js/app.JS", "text/javascript; charset=utf-8"},
      {"/b/clip.mp4", "video/mp4"},  // the built-in table wins
      {"/b/x.thing", "application/x-thing"},
      {"/b/x.thg", "application/x-thing"},
      {"/b/unknown.zzz", ""},
      {"/b/noext", ""},
      {"/b/dir.d/noext", ""},
      {"/b/trailing.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.ByPath(c.path), c.want) << c.path;
  // A missing system file leaves only the built-in table, which does not know thing.
  EXPECT_EQ(MimeTable(dir.file("absent")).ByPath("a.thing"), "");
}

}  // namespace
}  // namespace orvane::cache
