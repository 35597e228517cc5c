/*
 * Checks the player page files built into the agent against the build folder on disk.
 * FindPlayerAsset maps a request path to one embedded file with its bytes and content type, and
 * ContentTypeFor picks a type from the file extension.
 */
#include "agent/api/player/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orvane::api::player {
namespace {

std::string ReadBuilt(const std::string& name) {
  std::ifstream in(std::string(ORVANE_PLAYER_BUILD_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PlayerAssets, ServesTheCommittedBuildByteForByte) {
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  for (const Case& c : {
           // An empty path and "/" both give index.html, and the leading slash is optional.
           Case{"", "index.html", "text/html; charset=utf-8"},
           Case{"/", "index.html", "text/html; charset=utf-8"},
           Case{"/index.html", "index.html", "text/html; charset=utf-8"},
           Case{"/bundle.js", "bundle.js", "text/javascript; charset=utf-8"},
           Case{"bundle.js.map", "bundle.js.map", "application/json"},
       }) {
    SCOPED_TRACE(c.path);
    const auto asset = FindPlayerAsset(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->name, c.file);
    EXPECT_EQ(asset->contentType, c.type);
    const std::string want = ReadBuilt(c.file);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(asset->content, want);
  }
}

TEST(PlayerAssets, NamesOutsideTheBuildAreNotFound) {
  // Paths are matched exactly, so dot segments, doubled or trailing slashes, case changes and
  // missing extensions all fail to resolve.
  for (const char* path : {"/missing.js", "/../index.html", "/./bundle.js", "//bundle.js", "/src/main.ts",
                           "/bundle.js/", "/BUNDLE.JS", "/bundle"}) {
    EXPECT_FALSE(FindPlayerAsset(path).has_value()) << path;
  }
}

TEST(PlayerAssets, ContentTypeByExtension) {
  EXPECT_EQ(ContentTypeFor("a.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("a.b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
  // Only the last extension counts, so a gzipped script is served as plain bytes.
  EXPECT_EQ(ContentTypeFor("a.js.gz"), "application/octet-stream");
}

}  // namespace
}  // namespace orvane::api::player
