/*
 * Exercises the download updater. Update checks the offered version and hash, downloads the URL
 * into the updater's folder and verifies the file's SHA-256 digest, and CalcHash hashes a file.
 * RawHost stands in for the HTTP server: it answers each raw request head through a lambda and
 * records the heads. That lets the tests prove that nothing was fetched, or that a resumed
 * download sent a Range. Update gives the downloaded file's path, an empty string when no update
 * is offered, or an error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "check/updater.h"
#include "check_test_util.h"
#include "test_support.h"

namespace orvane::check {
namespace {

namespace fs = std::filesystem;
using testutil::RawHost;
using testutil::ServeBytes;

// At 300000 bytes, cutting the first transfer at 100000 leaves a clearly partial file to resume
// from.
const std::string kContent(300000, 'x');
// Lower-case hex SHA-256 of "abc", as CalcHashIsLowerCaseSha256 confirms.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds an expected digest by writing the content to a fresh temporary file; the result is
// dereferenced unchecked because the file was just written.
std::string hashOf(const std::string& content) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f"), content);
  return *CalcHash(dir.file("f"));
}

TEST(DownloadUpdaterTest, RefusesBeforeFetchingAnything) {
  testing::TempDir dir;
  RawHost host([](const std::string& head) { return ServeBytes(head, "abc"); });
  auto u = NewUpdater("T", dir.file("tmp"));
  // The download folder is created when the updater is built, before any Update call.
  EXPECT_TRUE(fs::is_directory(dir.file("tmp")));
  struct Case {
    std::string current, incoming, hash, error;
  };
  // The first three cases fail on the version check, including a prerelease of the same version,
  // which ranks below the plain release. The others fail on format: a "v" prefix, two-part
  // version, non-hex hash, or 63 or 62 hash characters. Only the first three check the message.
  const std::vector<Case> cases = {
      {"1.0.0", "1.0.0", kAbcHash, "Current version is newer than the incoming version: 1.0.0 > 1.0.0"},
      {"2.0.0", "1.5.0", kAbcHash, "Current version is newer than the incoming version: 2.0.0 > 1.5.0"},
      {"1.0.0", "1.0.0-rc.1", kAbcHash, "Current version is newer than the incoming version: 1.0.0 > 1.0.0-rc.1"},
      {"1.0.0", "v2.0.0", kAbcHash, ""},
      {"1.0.0", "2.0", kAbcHash, ""},
      {"1.0.0", "2.0.0", "zz" + kAbcHash.substr(2), ""},
      {"1.0.0", "2.0.0", kAbcHash.substr(0, 63), ""},
      {"1.0.0", "2.0.0", kAbcHash.substr(0, 62), ""},
  };
  for (const auto& c : cases) {
    auto r = u->Update(c.current, UpdateResponse{host.url("/peer.exe"), c.incoming, c.hash});
    ASSERT_FALSE(r.has_value()) << c.incoming << " " << c.hash;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // All refusals happen before any HEAD or GET reaches the host.
  EXPECT_TRUE(host.requests().empty());
  // No offered update is a success with an empty path, not an error.
  auto none = u->Update("1.0.0", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(DownloadUpdaterTest, NamesTheFileAndVerifiesTheDigest) {
  testing::TempDir dir;
  RawHost host([](const std::string& head) {
    // The redirect's target name is not used: the file is named after the last segment of the
    // requested path, "moved".
    if (head.find("GET /moved") == 0 || head.find("HEAD /moved") == 0) {
      return std::string("HTTP/1.1 302 Found\r\nLocation: /files/real.exe\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    if (head.find(" /named") != std::string::npos) {
      // The ../../ in the Content-Disposition filename is dropped and only evil.exe is kept, so
      // the file stays inside the folder.
      return ServeBytes(head, "abc", SIZE_MAX, "Content-Disposition: attachment; filename=\"../../evil.exe\"\r\n");
    }
    if (head.find(" /missing") != std::string::npos) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return ServeBytes(head, "abc");
  });
  auto u = NewUpdater("T", dir.path());
  struct Case {
    std::string path, hash, file, error;
  };
  // A query string is stripped from the name, an upper-case hash still matches, a wrong digest
  // fails with "checksum mismatch" and a 404 status appears in the error.
  const std::vector<Case> cases = {
      {"/dl/agent.exe?x=1", kAbcHash, "agent.exe", ""},
      {"/named", kAbcHash, "evil.exe", ""},
      {"/moved", kAbcHash, "moved", ""},
      {"/dl/upper.exe", std::string("BA7816BF") + kAbcHash.substr(8), "upper.exe", ""},
      {"/dl/wrong.exe", hashOf("abd"), "", "checksum mismatch"},
      {"/missing/x.exe", kAbcHash, "", "404"},
  };
  for (const auto& c : cases) {
    // An empty current version (peer never answered) skips the comparison.
    auto r = u->Update("", UpdateResponse{host.url(c.path), "2.0.0", c.hash});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
      EXPECT_EQ(*r, dir.file(c.file));
      EXPECT_EQ(testing::ReadFile(*r), "abc");
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // The mismatching file is gone, nothing escaped the folder.
  EXPECT_FALSE(fs::exists(dir.file("wrong.exe")));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "evil.exe"));
}

TEST(DownloadUpdaterTest, ACutDownloadResumesWithARange) {
  testing::TempDir dir;
  std::atomic<int> calls{0};
  RawHost host([&](const std::string& head) {
    // HEAD always gets the full content; only the first GET is cut at 100000 bytes.
    if (head.rfind("HEAD", 0) == 0) return ServeBytes(head, kContent);
    // The first transfer breaks after 100000 bytes.
    return ServeBytes(head, kContent, ++calls == 1 ? 100000 : SIZE_MAX);
  });
  auto u = NewUpdater("T", dir.path());
  const UpdateResponse resp{host.url("/big.exe"), "3.0.0", hashOf(kContent)};
  auto first = u->Update("2.0.0", resp);
  ASSERT_FALSE(first.has_value());
  // After the cut, the partial file stays at its received length instead of being deleted.
  EXPECT_EQ(fs::file_size(dir.file("big.exe")), 100000u);  // kept for the resume
  auto second = u->Update("2.0.0", resp);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(testing::ReadFile(*second), kContent);
  auto heads = host.requests();
  ASSERT_FALSE(heads.empty());
  // The last request started its range at the partial file's 100000 bytes, so only the rest was
  // transferred.
  EXPECT_EQ(testutil::RangeStart(heads.back()), 100000);
  // Already complete: verified again without another transfer.
  const size_t before = host.requests().size();
  // Writing the full content makes the file look finished. Any request after this point must be a
  // HEAD, proving no GET was sent.
  testing::WriteFile(dir.file("big.exe"), kContent);
  ASSERT_TRUE(u->Update("2.0.0", resp).has_value());
  for (size_t i = before; i < host.requests().size(); ++i) EXPECT_EQ(host.requests()[i].rfind("HEAD", 0), 0u);
}

TEST(DownloadUpdaterTest, CalcHashIsLowerCaseSha256) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("abc"), "abc");
  EXPECT_EQ(*CalcHash(dir.file("abc")), kAbcHash);
  // A missing file gives no digest rather than a hash of nothing.
  EXPECT_FALSE(CalcHash(dir.file("absent")).has_value());
}

}  // namespace
}  // namespace orvane::check
