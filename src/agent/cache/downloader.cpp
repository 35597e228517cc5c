/*
 * Runs the single download worker behind Downloader. Get makes one shared promise per URL under
 * lock_ and queues the URL on a bounded channel. The worker thread started in the constructor
 * takes URLs one at a time: fetch streams each into a file in the temporary folder named by
 * transferName, resuming an earlier partial file, and saveFile either unpacks a zip into a bundle
 * folder or renames the file into the cache folder under a new UUID after checking its size.
 * process then removes the URL's Pending before fulfilling it, so a later Get for that URL starts
 * a new transfer. The destructor stops the worker before failing every promise still waiting.
 */
#include "agent/cache/downloader.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/cache/bundle.h"
#include "agent/cache/mime_table.h"
#include "common/concurrency.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace orvane::cache {

// A zero or negative expectation fails before stat, so an empty file never passes. The comparison
// is exact: a file one byte short or long fails as well.
Status DoesFsEqualContentLength(const std::string& path, int64_t expected) {
  if (expected <= 0) return Fail(fmt::format("Expected file size must be greater than zero: {}", expected));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (static_cast<int64_t>(st.st_size) != expected) {
    return Fail(fmt::format("Cache file size is not the same as the expected size: {}", path));
  }
  return {};
}

namespace {

constexpr std::string_view kZipType = "application/zip";

// EVP_Digest sets `len` to the digest size, 32 bytes for SHA-256, which give 64 lower-case hex
// digits; transferName keeps the first 16.
std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The transfer's file in the temporary folder: the last element of the URL's
// path, made safe as one file name, behind a digest of the whole URL. The
// digest keeps two URLs with the same last element from resuming each
// other's partial files; the name is never taken from the server.
std::string transferName(const std::string& url) {
  std::string last;
  if (auto u = boost::urls::parse_uri(url)) {
    std::string_view path = u->encoded_path();
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    last = path;
  }
  std::string safe;
  for (const char c : last) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    safe += ok ? c : '_';
    if (safe.size() >= 80) break;
  }
  // A name made only of dots would be "." or ".." once joined to the folder, which are not files,
  // so it is replaced as well.
  if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) safe = "download";
  return sha256Hex(url).substr(0, 16) + "-" + safe;
}

class downloader final : public Downloader {
 public:
  downloader(std::string baseDir, std::string tmpDir, std::shared_ptr<http::Client> client, DownloaderOptions o)
      : baseDir_(std::move(baseDir)),
        tmpDir_(std::move(tmpDir)),
        client_(std::move(client)),
        options_(std::move(o)),
        mime_(options_.mimeTypesFile),
        queue_(kDownloadQueueSize) {
    worker_ = std::jthread([this] { start(); });
    pthread_setname_np(worker_.native_handle(), "cache-download");
  }

  ~downloader() override {
    // Set before the queue is closed: the worker checks it after each Receive, so URLs still
    // queued are dropped rather than fetched, and their promises are failed below.
    stopping_ = true;
    queue_.Close();
    if (worker_.joinable()) worker_.join();
    // Nobody will serve what is still waiting.
    std::lock_guard l(lock_);
    // What is left here was queued but never processed. process erases its entry before fulfilling
    // it, so no promise is set twice.
    for (auto& [url, p] : responses_) {
      p->promise.set_value(Fail(fmt::format("downloader stopped before {} was fetched", url), Error::Kind::Closed));
    }
  }

  Response Get(const std::string& url) override {
    std::shared_future<Result<EntryMap>> future;
    bool isNew = false;
    {
      std::lock_guard l(lock_);
      // operator[] adds an empty slot for an unknown URL. Only the requester that fills it queues
      // the URL; the others get the same future and share the transfer.
      auto& slot = responses_[url];
      if (!slot) {
        slot = std::make_shared<Pending>();
        slot->future = slot->promise.get_future().share();
        isNew = true;
      }
      future = slot->future;
    }
    // Waiting for room in the queue happens outside the lock.
    if (isNew && !queue_.Send(url)) {
      std::shared_ptr<Pending> p;
      {
        std::lock_guard l(lock_);
        if (auto it = responses_.find(url); it != responses_.end()) {
          p = it->second;
          responses_.erase(it);
        }
      }
      if (p) p->promise.set_value(Fail("downloader stopped", Error::Kind::Closed));
    }
    return Response(future);
  }

 private:
  // One promise per URL: every requester of the URL waits on its future.
  struct Pending {
    std::promise<Result<EntryMap>> promise;
    std::shared_future<Result<EntryMap>> future;
  };

  void start() {
    while (auto url = queue_.Receive()) {
      if (stopping_) return;
      process(*url);
    }
  }

  void process(const std::string& url) {
    // The transfer runs without the lock, so requests for this URL keep joining its Pending while
    // it is in progress.
    Result<EntryMap> result = fetch(url);
    std::shared_ptr<Pending> p;
    {
      std::lock_guard l(lock_);
      if (auto it = responses_.find(url); it != responses_.end()) {
        p = it->second;
        responses_.erase(it);
      }
    }
    // With no Pending there is nobody to deliver to, so the result is only logged and dropped.
    if (!p) {
      logger::Errorf(kLogTag, "Downloader is in a bad state",
                     {{"error", fmt::format("Downloader is in a bad state, can't process {}", url)}});
      return;
    }
    p->promise.set_value(std::move(result));
  }

  Result<EntryMap> fetch(const std::string& url) {
    const std::string tmpPath = paths::Join(tmpDir_, transferName(url));
    http::DownloadRequest req;
    req.url = url;
    req.path = tmpPath;
    req.resume = true;
    req.stallTimeout = options_.stallTimeout;
    std::error_code ec;
    // For a missing file file_size sets `ec` and returns the all-ones value, hence the test of
    // `ec`. Only when a partial file existed is a failed resume worth a second try.
    const bool hadPartial = std::filesystem::file_size(tmpPath, ec) > 0 && !ec;
    auto transfer = client_->Download(req);
    // The retry happens at most once and without resuming. A fresh download that fails is returned
    // as is.
    if (!transfer && hadPartial && transfer.error().kind == Error::Kind::Http &&
        (transfer.error().httpStatus == 416 || (transfer.error().httpStatus >= 200 && transfer.error().httpStatus < 300))) {
      // The partial file cannot be continued (the server ignores ranges or the
      // file changed size): start over.
      std::filesystem::remove(tmpPath, ec);
      req.resume = false;
      transfer = client_->Download(req);
    }
    if (!transfer) return Fail(transfer.error());
    return saveFile(url, tmpPath, *transfer);
  }

  Result<EntryMap> saveFile(const std::string& url, const std::string& tmpPath, const http::DownloadResult& t) {
    const std::string id = uuid::NewV4();
    const std::string target = paths::Join(baseDir_, id);
    std::error_code ec;
    // The server's Content-Type decides: only "application/zip" is treated as a bundle, whatever
    // the URL's extension.
    if (t.contentType == kZipType) {
      auto entries = Unzip(url, tmpPath, target, id, options_, mime_);
      // The archive is not needed once unpacked, and kept it would make the
      // next download of the URL resume a complete file.
      std::filesystem::remove(tmpPath, ec);
      if (!entries) std::filesystem::remove_all(target, ec);
      return entries;
    }
    // For a resumed transfer, contentLength covers only the remainder. With 400 bytes already on
    // disk and 600 received, total is 600 + (1000 - 600) = 1000. Without a Content-Length, the
    // size on disk is taken as the total.
    int64_t total = static_cast<int64_t>(t.fileSize);
    if (t.contentLength >= 0) {
      total = t.contentLength + (t.resumed ? static_cast<int64_t>(t.fileSize - t.bytesWritten) : 0);
    }
    // The file is moved before its size is checked, and it is deleted on a mismatch. A partial
    // file therefore never stays in the cache folder under an id.
    std::filesystem::rename(tmpPath, target, ec);
    if (ec) return Fail(fmt::format("rename {} {}: {}", tmpPath, target, ec.message()));
    if (auto s = DoesFsEqualContentLength(target, total); !s) {
      std::filesystem::remove(target, ec);
      return Fail(s.error());
    }
    EntryMap entries;
    entries[url] = Entry{id, 0, target, t.contentType, total};
    return entries;
  }

  const std::string baseDir_;
  const std::string tmpDir_;
  const std::shared_ptr<http::Client> client_;
  const DownloaderOptions options_;
  const MimeTable mime_;
  std::mutex lock_;  // guards responses_
  std::map<std::string, std::shared_ptr<Pending>> responses_;
  Channel<std::string> queue_;
  std::atomic<bool> stopping_{false};
  std::jthread worker_;  // last: stopped before the members it uses go
};

}  // namespace

std::shared_ptr<Downloader> NewDownloader(std::string baseDir, std::string tmpDir, std::shared_ptr<http::Client> client,
                                          DownloaderOptions options) {
  return std::make_shared<downloader>(std::move(baseDir), std::move(tmpDir), std::move(client), std::move(options));
}

}  // namespace orvane::cache
