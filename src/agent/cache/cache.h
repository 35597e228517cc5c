#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/status/collector.h"
#include "common/error.h"
#include "common/json.h"

namespace orvane::config {
class Config;
}

// The on-disk cache of remote media files and HTML bundles. Entries are indexed
// by normalised URL in "cache.json"; their files lie directly in the cache
// folder under their entry id (bundles as folders of that name).
namespace orvane::cache {

inline constexpr std::string_view kLogTag = "Cache";
inline constexpr std::string_view kBundleContentType = "application/orvane-bundle";
inline constexpr std::string_view kIndexFileName = "cache.json";
inline constexpr std::string_view kTmpFolderName = "tmp";
// Remaining lifetimes this long or longer are implausible and count as expired.
inline constexpr int64_t kMaxLifetimeSeconds = 31'104'000;  // 360 days

// One cached file, bundle, or file inside a bundle.
struct Entry {
  // A random UUID; for a file inside a bundle the bundle's UUID, "/" and the
  // file's path relative to the bundle's application folder.
  std::string entryId;
  // Unix seconds after which the entry is expired; 0 or less: never.
  int64_t expiration = 0;
  // Full local path of the file; for a bundle, of its application folder.
  std::string path;
  // As received for a download, kBundleContentType for a bundle, or the type
  // of a bundle file's extension.
  std::string contentType;
  // Expected size of the file in bytes; 0 for a bundle.
  int64_t contentLength = 0;

  bool IsBundle() const { return contentType == kBundleContentType; }
  // {"entryId","expiration","path","contentType","contentLength"} in this order.
  json::OrderedJson ToJson() const;
  static Result<Entry> FromJson(const json::Json& value);

  friend bool operator==(const Entry&, const Entry&) = default;
};

class Cache {
 public:
  virtual ~Cache() = default;

  // The valid entry for the URL, downloading it first when there is none.
  // `ttl` is in whole seconds; each use moves the expiration to now + ttl.
  // Fails with "cache ttl should be positive" for a negative ttl, with the
  // URL's parse error, with the download's error, or with the index save
  // error of a new entry (a hit's save is deferred, see CacheOptions).
  virtual Result<Entry> Get(const std::string& url, int64_t ttl) = 0;

  // The entry with exactly this id whose file still has its expected size
  // (expiry plays no part); nullopt otherwise. The local API streams
  // `path` with `contentType` and `contentLength` from it.
  virtual std::optional<Entry> GetByEntryId(const std::string& id) = 0;

  // {"cache": {url: Entry...}, "disk": {path: {"name","modifiedTime","size"}...}}
  virtual status::StatusMap Collect() = 0;
};

// Turns a remote URL and a time to live into the local URL
// "http://<address>/cache/<entryId>", caching the content first.
using CacheFunc = std::function<Result<std::string>(const std::string& url, std::chrono::nanoseconds ttl)>;

// Knobs of the downloader; the defaults are the production values.
struct DownloaderOptions {
  // A transfer that receives no byte for this long fails (0: never). The
  // worker is single, so one stalled server must not hold up every download.
  std::chrono::seconds stallTimeout{120};
  // Bounds of one bundle archive, checked before anything is extracted.
  uint64_t maxBundleBytes = 2ull * 1024 * 1024 * 1024;  // sum of uncompressed sizes
  uint64_t maxBundleRatio = 200;                        // uncompressed / archive size ...
  uint64_t ratioFreeBytes = 64ull * 1024 * 1024;        // ... checked above this total
  uint64_t maxBundleMembers = 20'000;
  // The platform's extension table, added to the built-in one where present.
  std::string mimeTypesFile = "/etc/mime.types";
};

struct CacheOptions {
  // Period of the clean-up of expired entries and orphan files; the first run
  // is one period after construction.
  std::chrono::nanoseconds cleanupInterval = std::chrono::hours(1);
  // Files younger than this (file times against `now`) are never taken for
  // orphans: a download is moved into the folder a moment before its entry
  // is stored.
  std::chrono::seconds orphanGrace{600};
  // A partial transfer in the temporary folder untouched for this long is
  // deleted by the clean-up: it is resumed only if its URL is asked for again,
  // and ads' media rarely are, so without this every download cut by a crash
  // or a network fault would keep its bytes for ever.
  std::chrono::seconds staleTransferAge = std::chrono::hours(24);
  // Longest time a refreshed expiration may stay only in memory. Hits only
  // mark the index dirty and one writer saves the latest state after this
  // delay, so a burst of hits costs one write; additions and removals are
  // written before the call returns. Pending changes are written on close.
  std::chrono::nanoseconds saveDelay = std::chrono::seconds(5);
  // Current Unix time in seconds.
  std::function<int64_t()> now;
  DownloaderOptions downloader;
};

// Creates the folders (0755), starts the clean-up task, loads `file` and
// registers Collect as "cache". Fails only with
// "Unable to create directory %s. err: %v", on which the agent stops; a name
// already taken in the registry is logged and the cache is returned anyway.
Result<std::shared_ptr<Cache>> NewCache(const std::string& folder, const std::string& tmpFolder,
                                        const std::string& file, std::shared_ptr<status::Collector> collector,
                                        CacheOptions options = {});

// Folder from `cache.dir` (default: data folder joined with "cache"), "tmp"
// and "cache.json" inside it. Ends the process when a folder cannot be made.
std::shared_ptr<Cache> NewCacheWithDefaults(const config::Config& cfg, std::shared_ptr<status::Collector> collector);

// `address` is the local API's listen address ("localhost:9999").
CacheFunc NewCacheFn(std::string address, std::shared_ptr<Cache> cache);

}  // namespace orvane::cache
