/*
 * Drives the cache against a real loopback HTTP server through CacheFixture, which supplies the
 * cache folder, the fake clock now_, a log counter and the server. Most tests build the cache with
 * Make, call Get with a URL and a lifetime in seconds, then check the returned entry, the files
 * under folder_, the JSON index in cache.json and how many requests the server saw. Bundles are
 * zip archives served with the bare type application/zip; their members become entries addressed
 * by the bundle's entry id plus a relative path. Clean-up tests shorten the cycle interval and
 * wait on log lines, because the cycle runs on its own thread.
 */
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cache/downloader.h"
#include "cache_fixture.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace orvane::cache {
namespace {

namespace fs = std::filesystem;
using orvane::testing::HttpReply;
using orvane::testing::ReadFile;
using orvane::testing::WaitFor;
using orvane::testing::WriteFile;

// Repeats the alphabet, so Body(28) is a through z followed by "ab"; the content changes with the
// offset, so a resumed or truncated transfer shows up as a mismatch.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(CacheFixture, PlainFileIsStoredIndexedAndFoundById) {
  const std::string body = Body(1000);
  Serve("/media/clip.mp4", body, "video/mp4");
  cache_ = Make();
  // A lifetime of 3600 s puts the expiration at now_ + 3600 on the fixture's clock, and the file
  // is named by the canonical entry id inside folder_.
  auto e = cache_->Get(Url("/media/clip.mp4"), 3600);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(uuid::IsCanonical(e->entryId));
  EXPECT_EQ(e->path, folder_ + "/" + e->entryId);
  EXPECT_EQ(e->contentType, "video/mp4");
  EXPECT_EQ(e->contentLength, 1000);
  EXPECT_EQ(e->expiration, now_ + 3600);
  EXPECT_EQ(ReadFile(e->path), body);
  EXPECT_EQ(cache_->GetByEntryId(e->entryId), *e);

  // The index on disk: normalised URL -> entry with its keys in order.
  const std::string index = ReadFile(folder_ + "/cache.json");
  // The text is compared byte for byte, so any change of whitespace, key order or key format fails
  // this check.
  const std::string want = "{\"" + Url("/media/clip.mp4") + "\":{\"entryId\":\"" + e->entryId +
                           "\",\"expiration\":" + std::to_string(e->expiration) + ",\"path\":\"" + e->path +
                           "\",\"contentType\":\"video/mp4\",\"contentLength\":1000}}";
  EXPECT_EQ(index, want);
  // Only the permission bits are compared: the index must be owner read-write and read-only for
  // group and others, i.e. 0644.
  EXPECT_EQ(fs::status(folder_ + "/cache.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The cache function: duration truncated to seconds, local URL by entry id.
  auto fn = NewCacheFn("localhost:9999", cache_);
  // 90 minutes plus 999 ms is 5400.999 s; the fraction is dropped, so this hit moves the
  // expiration to now_ + 5400, as checked below.
  auto local = fn(Url("/media/clip.mp4"), std::chrono::minutes(90) + std::chrono::milliseconds(999));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "http://localhost:9999/cache/" + e->entryId);
  EXPECT_EQ(cache_->GetByEntryId(e->entryId)->expiration, now_ + 5400);
  // The hit through the cache function is served from disk, so the origin still saw only the first
  // request.
  EXPECT_EQ(server_->hits("/media/clip.mp4"), 1);

  // Collect reports the index keyed by URL and the files on disk keyed by path, each with size and
  // name.
  const auto status = cache_->Collect();
  EXPECT_EQ(status["cache"][Url("/media/clip.mp4")]["entryId"], e->entryId);
  EXPECT_EQ(status["disk"][e->path]["size"], 1000);
  EXPECT_EQ(status["disk"][e->path]["name"], e->entryId);
}

TEST_F(CacheFixture, EquivalentUrlsShareOneEntry) {
  Serve("/m/a.png", Body(10), "image/png");
  cache_ = Make();
  // The variants differ only by scheme case, trailing slash, a dot segment, an escaped unreserved
  // letter and query order.
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::string variants[] = {
      "http://" + host + "/m/a.png?y=2&x=1",
      "HTTP://" + host + "/m/a.png/?x=1&y=2",
      "http://" + host + "/m/./a.png?x=1&y=2",
      "http://" + host + "/m/%61.png?x=1&y=2",
  };
  std::set<std::string> ids;
  for (const auto& v : variants) {
    auto e = cache_->Get(v, 60);
    ASSERT_TRUE(e) << v << ": " << e.error().message;
    ids.insert(e->entryId);
  }
  EXPECT_EQ(ids.size(), 1u);
  // The server counts hits per request target, query included; one hit on the sorted query shows
  // the single download went out in normalised form.
  EXPECT_EQ(server_->hits("/m/a.png?x=1&y=2"), 1);
}

TEST_F(CacheFixture, TimeToLiveRules) {
  Serve("/f", Body(10), "text/plain");
  cache_ = Make();
  const std::string url = Url("/f");

  auto neg = cache_->Get(url, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "cache ttl should be positive");

  struct Case {
    const char* name;
    int64_t ttl;
    int64_t advance;  // seconds the clock moves before the second Get
    bool hit;         // whether the second Get finds the first entry
  };
  // Expiry is exclusive: with ttl 100 the entry is still a hit at now_ + 99 but a miss at now_ +
  // 100, and ttl 0 misses even without the clock moving. A lifetime of exactly kMaxLifetimeSeconds
  // is stored but not found again, while one second less is.
  const Case cases[] = {
      {"zero ttl is accepted and expires at once", 0, 0, false},
      {"inside its lifetime", 100, 99, true},
      {"at its expiration", 100, 100, false},
      {"implausibly long lifetime", kMaxLifetimeSeconds, 0, false},
      {"just below the longest lifetime", kMaxLifetimeSeconds - 1, 0, true},
  };
  for (const auto& c : cases) {
    // The case's index in the array, taken by pointer difference, goes into the query so each case
    // has its own key and earlier entries cannot answer later ones.
    auto first = cache_->Get(url + "?case=" + std::to_string(&c - cases), c.ttl);
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    EXPECT_EQ(first->expiration, now_ + c.ttl) << c.name;
    now_ += c.advance;
    // The second lifetime only matters for the comparison; a miss downloads again and gets a new
    // entry id.
    auto second = cache_->Get(url + "?case=" + std::to_string(&c - cases), 10);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->entryId == first->entryId, c.hit) << c.name;
  }

  // Each use slides the expiration.
  auto a = cache_->Get(url, 100);
  now_ += 60;
  auto b = cache_->Get(url, 100);
  now_ += 60;
  auto c = cache_->Get(url, 100);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->entryId, c->entryId);
  EXPECT_EQ(c->expiration, now_ + 100);

  // Expiry plays no part in a lookup by id.
  now_ += 1000;
  ASSERT_TRUE(cache_->GetByEntryId(c->entryId));
}

TEST_F(CacheFixture, TruncatedFileIsNeitherServedNorFoundById) {
  Serve("/v.mp4", Body(500), "video/mp4");
  cache_ = Make();
  auto first = cache_->Get(Url("/v.mp4"), 600);
  ASSERT_TRUE(first);
  // Shrinking the file from 500 to 100 bytes leaves it at odds with the stored contentLength; both
  // lookups reject it, and Get downloads a new copy under a new id.
  fs::resize_file(first->path, 100);
  EXPECT_FALSE(cache_->GetByEntryId(first->entryId));
  auto second = cache_->Get(Url("/v.mp4"), 600);
  ASSERT_TRUE(second);
  EXPECT_NE(second->entryId, first->entryId);
  EXPECT_EQ(server_->hits("/v.mp4"), 2);
  EXPECT_GE(log_->Count("Entry cache size file does not match the expected size"), 1);
}

TEST_F(CacheFixture, IndexSurvivesRestartAndCorruptIndexIsReplaced) {
  Serve("/f", Body(10), "text/plain");
  cache_ = Make();
  auto first = cache_->Get(Url("/f"), 600);
  ASSERT_TRUE(first);
  // Replacing the cache object re-reads cache.json from the same folder, so the second Get is
  // answered from the loaded index without another request.
  cache_ = Make();
  EXPECT_EQ(log_->Count("Cache contents loaded"), 1);
  auto again = cache_->Get(Url("/f"), 600);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entryId, first->entryId);
  EXPECT_EQ(server_->hits("/f"), 1);

  // Three kinds of bad index: text that is not JSON, JSON that is not an object, and an entry
  // whose expiration is not a number; each must be logged once, dropped whole, and replaced by a
  // valid file after the next download.
  for (const char* corrupt : {"{not json", "[1,2]", "{\"u\":{\"expiration\":\"soon\"}}"}) {
    // Destroying the old cache first keeps its close from writing cache.json after the corrupt
    // text is in place.
    cache_.reset();
    WriteFile(folder_ + "/cache.json", corrupt);
    const int before = log_->Count("Corrupted cache file, discarding cache contents.");
    cache_ = Make();
    EXPECT_EQ(log_->Count("Corrupted cache file, discarding cache contents."), before + 1) << corrupt;
    EXPECT_FALSE(cache_->GetByEntryId(first->entryId)) << corrupt;
    ASSERT_TRUE(cache_->Get(Url("/f"), 600)) << corrupt;
    EXPECT_TRUE(json::Parse(ReadFile(folder_ + "/cache.json"))) << corrupt;
  }
}

// What a restart finds: a new entry at once, a hit's new expiration after the
// save delay or when the cache is closed, whichever comes first.
TEST_F(CacheFixture, IndexOnDiskFollowsAdditionsHitsAndClose) {
  Serve("/a", Body(10), "text/plain");
  Serve("/b", Body(20), "text/plain");
  // Reads the expiration saved on disk for url, or nullopt when the file is missing, does not
  // parse or lacks that key.
  auto onDisk = [&](const std::string& url) -> std::optional<int64_t> {
    auto parsed = json::Parse(ReadFile(folder_ + "/cache.json"));
    if (!parsed || !parsed->contains(url)) return std::nullopt;
    return (*parsed)[url]["expiration"].get<int64_t>();
  };
  const std::string a = Url("/a");
  const std::string b = Url("/b");

  // With an hour's save delay, only additions and closing can write during this part, so each
  // check shows which of them wrote.
  auto slow = Options();
  slow.saveDelay = std::chrono::hours(1);
  cache_ = Make(slow);
  ASSERT_TRUE(cache_->Get(a, 100));
  EXPECT_EQ(onDisk(a), now_ + 100);  // written before Get returned
  now_ += 10;
  // a was saved at now_ - 10 + 100; the 50 hits move it to now_ + 100 in memory but not yet on
  // disk.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache_->Get(a, 100));
  EXPECT_EQ(onDisk(a), now_ - 10 + 100);  // hits wait for the delay ...
  // Adding b writes the whole index, carrying a's newer expiration along with it.
  ASSERT_TRUE(cache_->Get(b, 300));
  EXPECT_EQ(onDisk(a), now_ + 100);  // ... unless an addition writes the latest state
  EXPECT_EQ(onDisk(b), now_ + 300);
  now_ += 10;
  ASSERT_TRUE(cache_->Get(b, 300));
  // Destroying the cache flushes b's hit, which the hour-long delay would otherwise hold back.
  cache_.reset();
  EXPECT_EQ(onDisk(b), now_ + 300);  // closing writes what is pending

  auto fast = Options();
  // A 20 ms delay lets a hit's new expiration reach disk while the cache stays open; WaitFor polls
  // until it does.
  fast.saveDelay = std::chrono::milliseconds(20);
  cache_ = Make(fast);
  now_ += 10;
  auto hit = cache_->Get(a, 500);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(WaitFor([&] { return onDisk(a) == now_ + 500; }));  // the delay bounds an unsaved hit
  // A second cache on the same folder, opened while the first is still alive, reads the saved hit
  // from disk.
  auto restarted = Make(fast);
  auto again = restarted->GetByEntryId(hit->entryId);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->expiration, now_ + 500);
  EXPECT_EQ(server_->hits("/a"), 1);
}

TEST_F(CacheFixture, DownloadFailuresAreReturnedAndLeaveNothingBehind) {
  // The raw reply promises 100 bytes but sends five and closes, so the client gets a short body.
  ServeReply("/short",
             HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort"));
  ServeReply("/empty", HttpReply::Of(200, {{"Content-Type", "text/plain"}}, ""));
  ServeReply("/forbidden", HttpReply::Of(403, {}, "no"));
  cache_ = Make();
  struct Case {
    std::string url;
    std::string want;  // part of the error text
  };
  // 404 comes from an unserved path, 403 and the empty 200 body from their handlers; the last two
  // inputs fail as an unparsable URL and an ftp scheme.
  const Case cases[] = {
      {Url("/missing"), "404"},
      {Url("/forbidden"), "403"},
      {Url("/short"), "GET"},
      {Url("/empty"), "Expected file size must be greater than zero: 0"},
      {"not a url", "parse"},
      {"ftp://127.0.0.1:1/x", "ftp"},
  };
  for (const auto& c : cases) {
    auto e = cache_->Get(c.url, 60);
    ASSERT_FALSE(e) << c.url;
    EXPECT_NE(e.error().message.find(c.want), std::string::npos) << c.url << ": " << e.error().message;
  }
  // No failed case may leave an index entry or a file; only tmp remains, so cache.json was never
  // written either.
  EXPECT_EQ(cache_->Collect()["cache"], json::Json::object());
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"tmp"});
}

TEST_F(CacheFixture, PartialTransferIsResumed) {
  const std::string body = Body(1000);
  Serve("/big.bin", body, "application/octet-stream");
  // ServeOnce answers the first request with 400 of 1000 bytes, then the regular handler takes
  // over; the first Get fails and the second asks only for the rest.
  ServeOnce("/big.bin",
            HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n" +
                           body.substr(0, 400)));
  cache_ = Make();
  ASSERT_FALSE(cache_->Get(Url("/big.bin"), 60));
  auto e = cache_->Get(Url("/big.bin"), 60);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(ReadFile(e->path), body);
  EXPECT_EQ(e->contentLength, 1000);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  // Header names are recorded in lower case; the open-ended range from 400 makes the server reply
  // 206 with the remaining 600 bytes.
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=400-");
}

TEST_F(CacheFixture, ZipWithParametersIsAPlainFile) {
  const std::string zip = Zip({{"index.html", "<html></html>"}});
  // With parameters after the type the archive is not unpacked: it is kept byte for byte as a
  // regular file, with its content type as served.
  Serve("/b.zip", zip, "application/zip; charset=binary");
  cache_ = Make();
  auto e = cache_->Get(Url("/b.zip"), 60);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->contentType, "application/zip; charset=binary");
  EXPECT_TRUE(fs::is_regular_file(e->path));
  EXPECT_EQ(ReadFile(e->path), zip);
}

TEST_F(CacheFixture, BundlesAreUnpackedIntoEntries) {
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    std::string appDir;                             // relative to the bundle folder
    std::map<std::string, std::string> files;       // relative path -> content type
    std::vector<std::string> absent;                // relative paths that get no entry
  };
  // Members are name, content and, when the third field is true, a folder; files maps paths
  // relative to the app folder to content types, and folders get an empty type. In the second case
  // index.html lies under app, so member paths are relative to app: assets/logo.png and
  // app/index.html get no entry under those names, and ../ cannot climb out of it.
  const Case cases[] = {
      {"index at the root",
       {{"index.html", "<html>root</html>"}, {"js", "", true}, {"js/app.js", "run()"}},
       "",
       {{"index.html", "text/html; charset=utf-8"}, {"js/app.js", "text/javascript; charset=utf-8"}, {"js", ""}},
       {}},
      {"index in a subfolder",
       {{"assets", "", true}, {"assets/logo.png", "png"}, {"app", "", true}, {"app/index.html", "<html/>"},
        {"app/style.css", "a{}"}},
       "app",
       {{"index.html", "text/html; charset=utf-8"}, {"style.css", "text/css; charset=utf-8"}},
       {"assets/logo.png", "app/index.html", "../assets/logo.png"}},
      {"nested archive stays a file",
       {{"index.html", "<html/>"}, {"inner.zip", "PK\x05\x06" + std::string(18, '\0')}},
       "",
       {{"inner.zip", "application/zip"}},
       {"inner.zip/index.html"}},
  };
  cache_ = Make();
  for (const auto& c : cases) {
    // Each case is served under its own path, derived from its index, so bundles never share an
    // entry.
    const std::string path = "/bundle" + std::to_string(&c - cases) + ".zip";
    Serve(path, Zip(c.members), "application/zip");
    auto bundle = cache_->Get(Url(path), 600);
    ASSERT_TRUE(bundle) << c.name << ": " << bundle.error().message;
    // A bundle entry carries kBundleContentType and a length of 0; its path is the app folder
    // inside the folder named by its entry id.
    EXPECT_EQ(bundle->contentType, kBundleContentType) << c.name;
    EXPECT_EQ(bundle->contentLength, 0) << c.name;
    EXPECT_EQ(bundle->path, paths::Join(folder_ + "/" + bundle->entryId, c.appDir)) << c.name;
    for (const auto& [rel, type] : c.files) {
      // Members are looked up by the bundle's id, a slash and the path relative to the app folder,
      // and share the bundle's expiration.
      auto item = cache_->GetByEntryId(bundle->entryId + "/" + rel);
      ASSERT_TRUE(item) << c.name << ": " << rel;
      EXPECT_EQ(item->contentType, type) << c.name << ": " << rel;
      EXPECT_EQ(item->path, bundle->path + "/" + rel) << c.name;
      EXPECT_EQ(item->expiration, now_ + 600) << c.name;
      // Folders have no file size to compare, so only regular files check contentLength.
      if (fs::is_regular_file(item->path)) {
        EXPECT_EQ(item->contentLength, static_cast<int64_t>(fs::file_size(item->path))) << c.name << ": " << rel;
      }
      // A member's index key is the bundle URL joined with its relative path.
      EXPECT_TRUE(cache_->Collect()["cache"].contains(paths::Join(Url(path), rel))) << c.name << ": " << rel;
    }
    for (const auto& rel : c.absent) EXPECT_FALSE(cache_->GetByEntryId(bundle->entryId + "/" + rel)) << c.name << rel;
    // A second Get is a hit on the bundle.
    auto again = cache_->Get(Url(path), 600);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entryId, bundle->entryId);
    EXPECT_EQ(server_->hits(path), 1) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(folder_ + "/tmp"));  // archives are not kept once unpacked
}

TEST_F(CacheFixture, BadBundlesAreRefused) {
  auto o = Options();
  // The 7 MiB member exceeds maxBundleBytes of 6 MiB; the 2 MiB member stays under that but above
  // ratioFreeBytes of 1 MiB, and is expected to fail the ratio bound of 200 instead.
  o.downloader.maxBundleBytes = 6 << 20;
  o.downloader.ratioFreeBytes = 1 << 20;
  o.downloader.maxBundleRatio = 200;
  cache_ = Make(o);
  const std::string index = "<html/>";
  struct Case {
    const char* name;
    std::string archive;
    std::string want;  // part of the error text
  };
  // The file-before-folder case has no folder entry for js, so writing js/app.js fails with the
  // operating system's error text.
  const Case cases[] = {
      {"two index pages", Zip({{"index.html", index}, {"b", "", true}, {"b/index.html", index}}),
       std::string(kMultipleIndex)},
      {"index page as a folder too", Zip({{"index.html", index}, {"x", "", true}, {"x/index.html", "", true}}),
       std::string(kMultipleIndex)},
      {"no index page", Zip({{"main.html", index}}), std::string(kMissingIndex)},
      {"member leaving the folder", Zip({{"index.html", index}, {"../evil.txt", "x"}}), "illegal file path"},
      {"deep member leaving the folder", Zip({{"index.html", index}, {"a/../../../evil.txt", "x"}}),
       "illegal file path"},
      {"absolute member", Zip({{"index.html", index}, {"/tmp/evil.txt", "x"}}), "absolute"},
      {"symbolic link", Zip({{"index.html", index}, {"link", "/etc/passwd", false, true}}), "symbolic link"},
      {"file before its folder", Zip({{"index.html", index}, {"js/app.js", "x"}}), "No such file or directory"},
      {"corrupt archive", "PK\x03\x04" + std::string(200, 'x'), "zip:"},
      {"empty archive", "PK\x05\x06" + std::string(18, '\0'), std::string(kMissingIndex)},
      {"expands beyond the size bound", Zip({{"index.html", index}, {"big.bin", std::string(7 << 20, '\0')}}),
       "more than the"},
      {"expands far beyond its own size", Zip({{"index.html", index}, {"big.bin", std::string(2 << 20, '\0')}}),
       "times its size"},
  };
  for (const auto& c : cases) {
    const std::string path = "/bad" + std::to_string(&c - cases) + ".zip";
    Serve(path, c.archive, "application/zip");
    auto e = cache_->Get(Url(path), 600);
    ASSERT_FALSE(e) << c.name;
    EXPECT_NE(e.error().message.find(c.want), std::string::npos) << c.name << ": " << e.error().message;
    // Nothing stays: no bundle folder, no archive, no index entry.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"tmp"}) << c.name;
    EXPECT_TRUE(fs::is_empty(folder_ + "/tmp")) << c.name;
  }
  // Members with ../ or an absolute path must not have been written outside the cache folder,
  // neither beside it in dir_ nor in /tmp.
  EXPECT_FALSE(fs::exists(dir_.file("evil.txt")));
  EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  EXPECT_EQ(cache_->Collect()["cache"], json::Json::object());
}

TEST_F(CacheFixture, RequestersOfOneUrlShareOneTransfer) {
  Serve("/a", Body(100), "text/plain");
  Serve("/b", Body(200), "text/plain");
  // The downloader is used directly here, without the cache, and needs its tmp folder to exist.
  fs::create_directories(folder_ + "/tmp");
  auto d = NewDownloader(folder_, folder_ + "/tmp", http::NewClient());
  // Gate holds the reply for /a until OpenGate, so the first transfer is still under way while the
  // other requests arrive.
  Gate("/a");
  auto a1 = d->Get(Url("/a"));
  // Waiting for the server to count the hit ensures a2 joins a transfer already started instead of
  // racing to start its own.
  ASSERT_TRUE(WaitFor([&] { return server_->hits("/a") == 1; }));
  auto a2 = d->Get(Url("/a"));  // joins the transfer under way
  auto b1 = d->Get(Url("/b"));  // queued behind it ...
  auto b2 = d->Get(Url("/b"));  // ... and shared while queued
  OpenGate();
  auto ra1 = a1.Wait(), ra2 = a2.Wait(), rb1 = b1.Wait(), rb2 = b2.Wait();
  ASSERT_TRUE(ra1 && ra2 && rb1 && rb2);
  // Requesters of one URL get equal results; each result is a map whose first entry's id
  // identifies the download.
  EXPECT_EQ(*ra1, *ra2);
  EXPECT_EQ(*rb1, *rb2);
  EXPECT_NE(ra1->begin()->second.entryId, rb1->begin()->second.entryId);
  EXPECT_EQ(server_->hits("/a"), 1);
  EXPECT_EQ(server_->hits("/b"), 1);
  // Once delivered, the next request downloads anew.
  auto a3 = d->Get(Url("/a")).Wait();
  ASSERT_TRUE(a3);
  // A new transfer gets a new entry id and a second request to the origin.
  EXPECT_NE(a3->begin()->second.entryId, ra1->begin()->second.entryId);
  EXPECT_EQ(server_->hits("/a"), 2);
}

TEST_F(CacheFixture, CleanupRemovesExpiredEntriesAndOrphans) {
  auto o = Options();
  // Cycles run every 20 ms, and partial transfers older than 1000 s count as stale.
  o.cleanupInterval = std::chrono::milliseconds(20);
  o.staleTransferAge = std::chrono::seconds(1000);
  Serve("/short", Body(10), "text/plain");
  Serve("/long", Body(20), "text/plain");
  // app.zip has its index under app, so its entry path is that subfolder while its files,
  // other.txt included, lie in the folder named by its id.
  Serve("/app.zip", Zip({{"app", "", true}, {"app/index.html", "<html/>"}, {"other.txt", "x"}}), "application/zip");
  Serve("/kept.zip", Zip({{"index.html", "<html/>"}}), "application/zip");
  cache_ = Make(o);
  const int64_t start = now_;
  auto shortLived = cache_->Get(Url("/short"), 700);
  auto longLived = cache_->Get(Url("/long"), 5000);
  auto bundle = cache_->Get(Url("/app.zip"), 700);
  auto kept = cache_->Get(Url("/kept.zip"), 1000);
  ASSERT_TRUE(shortLived && longLived && bundle && kept);
  WriteFile(folder_ + "/stray.bin", "x");
  fs::create_directories(folder_ + "/emptydir");
  // Partial transfers: one abandoned long ago, one written to recently.
  WriteFile(folder_ + "/tmp/abandoned.part", "half");
  WriteFile(folder_ + "/tmp/recent.part", "half");
  // recent.part's write time is pushed 1100 s forward, so at start + 1200 it is expected to be
  // younger than the 1000 s stale age while abandoned.part is older.
  fs::last_write_time(folder_ + "/tmp/recent.part",
                      fs::last_write_time(folder_ + "/tmp/recent.part") + std::chrono::seconds(1100));

  // A hit on a bundle keeps its files alive with it.
  now_ = start + 900;
  ASSERT_TRUE(cache_->Get(Url("/kept.zip"), 1000));
  // Past the orphan grace too.
  now_ = start + 1200;
  const int cycles = log_->Count("Remove expired cache cycle is starting");
  // Two further cycle starts guarantee at least one whole cycle began after the clock moved.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Remove expired cache cycle is starting") >= cycles + 2; }));

  EXPECT_FALSE(fs::exists(shortLived->path));
  EXPECT_FALSE(fs::exists(folder_ + "/" + bundle->entryId));  // the whole bundle folder, not only its app folder
  EXPECT_FALSE(fs::exists(folder_ + "/stray.bin"));
  EXPECT_FALSE(fs::exists(folder_ + "/emptydir"));
  EXPECT_FALSE(fs::exists(folder_ + "/tmp/abandoned.part"));
  EXPECT_TRUE(fs::exists(folder_ + "/tmp/recent.part"));
  EXPECT_FALSE(cache_->GetByEntryId(shortLived->entryId));
  EXPECT_FALSE(cache_->GetByEntryId(bundle->entryId + "/index.html"));
  EXPECT_TRUE(cache_->GetByEntryId(longLived->entryId));
  EXPECT_TRUE(cache_->GetByEntryId(kept->entryId + "/index.html"));
  // Only the index, tmp and the two live entries remain: the stray file, the empty folder and the
  // expired bundle's whole folder are gone.
  std::vector<std::string> left{"cache.json", kept->entryId, longLived->entryId, "tmp"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FolderNames(), left);
  const std::string index = ReadFile(folder_ + "/cache.json");
  EXPECT_EQ(index.find(shortLived->entryId), std::string::npos);
  EXPECT_EQ(index.find(bundle->entryId), std::string::npos);
  EXPECT_GE(log_->Count("Cache entry deleted"), 3);
}

TEST_F(CacheFixture, ReadsWhileCleanupRuns) {
  auto o = Options();
  o.cleanupInterval = std::chrono::milliseconds(1);
  // Downloads keep landing in the folder; files younger than the grace
  // (600 s by default) are never swept as orphans.
  constexpr int kUrls = 8;
  for (int i = 0; i < kUrls; ++i) Serve("/f" + std::to_string(i), Body(100 + static_cast<size_t>(i)), "text/plain");
  Serve("/churn", Body(50), "text/plain");
  cache_ = Make(o);
  std::vector<Entry> entries;
  // Eight entries with lifetimes of 1000 s, which the clock never reaches here, so every read
  // below must find the same ids.
  for (int i = 0; i < kUrls; ++i) entries.push_back(*cache_->Get(Url("/f" + std::to_string(i)), 1000));

  const int cyclesBefore = log_->Count("Remove expired cache cycle is starting");
  std::atomic<int> failures{0};
  // Six threads read in staggered order through Get, GetByEntryId and, every tenth pass, Collect,
  // while a seventh keeps adding entries with a lifetime of 0.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 40; ++n) {
        const int i = (t + n) % kUrls;
        auto e = cache_->Get(Url("/f" + std::to_string(i)), 1000);
        if (!e || e->entryId != entries[static_cast<size_t>(i)].entryId) {
          ADD_FAILURE() << (e ? e->entryId : e.error().message);
          ++failures;
        }
        if (!cache_->GetByEntryId(entries[static_cast<size_t>(i)].entryId)) ++failures;
        if (n % 10 == 0 && !cache_->Collect()["cache"].is_object()) ++failures;
      }
    });
  }
  // Entries that expire at once, so the clean-up has work while readers run.
  readers.emplace_back([&] {
    for (int n = 0; n < 40; ++n) {
      if (!cache_->Get(Url("/churn"), 0)) ++failures;
    }
  });
  // Clearing the jthreads joins them, so every read has finished before failures is checked.
  readers.clear();
  EXPECT_EQ(failures, 0);
  // More than three further cycle starts show clean-up ran beside the readers and still left every
  // live entry.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Remove expired cache cycle is starting") > cyclesBefore + 3; }));
  for (const auto& e : entries) EXPECT_TRUE(cache_->GetByEntryId(e.entryId));
  // The index on disk matches the files left.
  auto index = json::Parse(ReadFile(folder_ + "/cache.json"));
  ASSERT_TRUE(index);
  // Expired churn entries may still be listed between cycles, so only unexpired ones must have a
  // file.
  for (const auto& [url, e] : index->items()) {
    if (e["expiration"].get<int64_t>() > now_) {
      EXPECT_TRUE(fs::exists(e["path"].get<std::string>())) << url;
    }
  }
}

TEST_F(CacheFixture, FolderThatCannotBeMadeIsReported) {
  // afile is a regular file, so no folder can be created beneath it; the error names the path and
  // appends the system's error text after "err: ".
  WriteFile(dir_.file("afile"), "x");
  auto c = NewCache(dir_.file("afile/cache"), dir_.file("afile/cache/tmp"), dir_.file("afile/cache/cache.json"),
                    nullptr, Options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("Unable to create directory " + dir_.file("afile/cache") + ". err: "))
      << c.error().message;
}

}  // namespace
}  // namespace orvane::cache
