// Prints the rate of cache hits with 10,000 entries in the index, and the
// download rate of a 200 MB file from loopback beside curl on the same file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "agent/cache/cache.h"
#include "common/files.h"
#include "common/json.h"
#include "common/uuid.h"
#include "loopback_server.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a clock duration to seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes a 10,000-entry index and its files directly to disk, opens a cache on it, and times
// random Get hits for 3 s and GetByEntryId lookups for 1 s.
void benchHits(const std::string& dir) {
  constexpr int kEntries = 10'000;
  const std::string folder = dir + "/hits";
  std::filesystem::create_directories(folder);
  // Seconds since the epoch; each entry expires a day after this, so none expires during the run.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::string index = "{";
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = uuid::NewV4();
    const std::string path = folder + "/" + id;
    (void)files::WriteAtomic(path, "0123456789");
    if (i > 0) index += ",";
    // The key is the item URL with its index i; the value points at the 10-byte file written
    // above, so contentLength matches "0123456789"; doubled braces in the format string are
    // literal braces.
    index += fmt::format(R"("http://media.example.com/item/{}.mp4":{{"entryId":"{}","expiration":{},"path":"{}","contentType":"video/mp4","contentLength":10}})",
                         i, id, now + 86400, path);
  }
  index += "}";
  (void)files::WriteAtomic(folder + "/cache.json", index);
  // The cache is given the folder, a tmp folder inside it and the index file written above.
  auto cache = cache::NewCache(folder, folder + "/tmp", folder + "/cache.json", nullptr);
  if (!cache) {
    fmt::print("cache: {}\n", cache.error().message);
    return;
  }
  // Fixed seed 1, so each run asks for the same key sequence; rng() % kEntries always falls in 0
  // to 9999.
  std::mt19937 rng(1);
  int hits = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(3)) {
    auto e = (*cache)->Get(fmt::format("http://media.example.com/item/{}.mp4", rng() % kEntries), 86400);
    // A failed Get stops the benchmark without printing a rate.
    if (!e) {
      fmt::print("unexpected miss: {}\n", e.error().message);
      return;
    }
    ++hits;
  }
  // The rate is hits divided by the measured time, which slightly overshoots 3 s because the last
  // Get finishes after the limit.
  const double s = seconds(Clock::now() - start);
  fmt::print("Get hits, {} entries in the index: {:.0f} per second ({} in {:.2f} s)\n",
             kEntries, hits / s, hits, s);
  const auto lookStart = Clock::now();
  int lookups = 0;
  // Item 1 is fetched once, then its entryId is looked up repeatedly for one second.
  auto any = (*cache)->Get("http://media.example.com/item/1.mp4", 86400);
  while (Clock::now() - lookStart < std::chrono::seconds(1)) {
    if ((*cache)->GetByEntryId(any->entryId)) ++lookups;
  }
  fmt::print("GetByEntryId, {} entries: {:.0f} per second\n", kEntries, lookups / seconds(Clock::now() - lookStart));
}

void benchDownload(const std::string& dir) {
  // 200 MiB, that is 209,715,200 bytes, a multiple of 8, so the 8-byte loop fills every byte with
  // seeded random data.
  constexpr size_t kSize = 200ull * 1024 * 1024;
  std::string body(kSize, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const uint64_t v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  // Every request gets the whole body with status 200 and type video/mp4.
  orvane::testing::LoopbackServer server([&](const orvane::testing::HttpRequestSeen&) {
    return orvane::testing::HttpReply::Of(200, {{"Content-Type", "video/mp4"}}, body);
  });
  const std::string folder = dir + "/download";
  auto cache = cache::NewCache(folder, folder + "/tmp", folder + "/cache.json", nullptr);
  if (!cache) return;
  const auto start = Clock::now();
  // The first Get of a new URL is the download being timed.
  auto e = (*cache)->Get(server.url("/big.mp4"), 3600);
  const double s = seconds(Clock::now() - start);
  if (!e) {
    fmt::print("download failed: {}\n", e.error().message);
    return;
  }
  // The rate is 200 divided by the seconds; 0.5 s prints 400 MB/s.
  fmt::print("cache download of 200 MB from loopback: {:.2f} s, {:.0f} MB/s\n", s, 200 / s);
  const auto curlStart = Clock::now();
  // curl fetches the same URL into dir; the value system returns is printed as the exit.
  const int rc = std::system(fmt::format("curl -s -o {}/curl.out {}", dir, server.url("/big.mp4")).c_str());
  const double cs = seconds(Clock::now() - curlStart);
  fmt::print("curl on the same file:                {:.2f} s, {:.0f} MB/s (exit {})\n", cs, 200 / cs, rc);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/cache-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl and creates the folder.
  const std::string dir = ::mkdtemp(tmpl);
  benchHits(dir);
  benchDownload(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
