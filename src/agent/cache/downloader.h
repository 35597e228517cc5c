#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>

#include "agent/cache/cache.h"
#include "common/error.h"
#include "common/http_client.h"

namespace orvane::cache {

// Entries produced by one download, keyed by URL: one for a plain file; the
// bundle and one per item below its application folder for a bundle.
using EntryMap = std::map<std::string, Entry>;

// What a requester waits on: exactly one delivery, the entries or the error.
class Response {
 public:
  explicit Response(std::shared_future<Result<EntryMap>> f) : result_(std::move(f)) {}
  Result<EntryMap> Wait() const { return result_.get(); }

 private:
  std::shared_future<Result<EntryMap>> result_;
};

// Fetches URLs one at a time on a single worker. Requests for a URL that is
// queued or being transferred share that transfer.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Response Get(const std::string& url) = 0;
};

inline constexpr size_t kDownloadQueueSize = 1000;
inline constexpr std::string_view kMultipleIndex = "Multiple index.html file found.";
inline constexpr std::string_view kMissingIndex = "Orvane Bundle is missing index.html file";

// Transfers land in `tmpDir`; files and bundles end up in `baseDir`.
std::shared_ptr<Downloader> NewDownloader(std::string baseDir, std::string tmpDir,
                                          std::shared_ptr<http::Client> client, DownloaderOptions options = {});

// The size test of a cached file: fails with
// "Expected file size must be greater than zero: %d", the stat error, or
// "Cache file size is not the same as the expected size: %s".
Status DoesFsEqualContentLength(const std::string& path, int64_t expected);

}  // namespace orvane::cache
