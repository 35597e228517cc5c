/*
 * Keeps the media cache's index, which maps normalised URLs to Entries, in memory and mirrors it
 * to a JSON file, with the Downloader fetching misses. A hit only moves the expiration and leaves
 * the saving to the saver thread, while a miss is downloaded, stored and written at once.
 * generation_ counts index changes and written_ holds the last one saved, so flush writes only
 * when something changed. A cleanup thread removes expired entries, orphan files and stale
 * transfers; both threads sleep on wake_, and the destructor stops them and then writes what is
 * left.
 */
#include "agent/cache/cache.h"

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/cache/downloader.h"
#include "agent/cache/url_normalize.h"
#include "common/config.h"
#include "common/constants.h"
#include "common/fatal.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"

namespace orvane::cache {

// Same keys and order as appendEntry, which writes the index file by hand.
json::OrderedJson Entry::ToJson() const {
  json::OrderedJson j;
  j["entryId"] = entryId;
  j["expiration"] = expiration;
  j["path"] = path;
  j["contentType"] = contentType;
  j["contentLength"] = contentLength;
  return j;
}

// Missing or null fields keep their defaults ("" or 0), while a field of the wrong type rejects
// the whole entry: {"expiration":"5"} fails as Invalid.
Result<Entry> Entry::FromJson(const json::Json& v) {
  if (!v.is_object()) return Fail("cache entry is not an object", Error::Kind::Invalid);
  Entry e;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) -> bool {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("entryId", e.entryId) || !number("expiration", e.expiration) || !text("path", e.path) ||
      !text("contentType", e.contentType) || !number("contentLength", e.contentLength)) {
    return Fail("cache entry has a field of the wrong type", Error::Kind::Invalid);
  }
  return e;
}

namespace {

namespace fs = std::filesystem;

// Whole seconds since the Unix epoch; used as options_.now when none is given.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

logger::Fields errorField(const Error& e) { return {{"error", e.message}}; }

// Builds the same text as ToJson().dump() would, appended straight into `out` without building a
// JSON value per entry.
void appendEntry(std::string& out, const Entry& e) {
  out += "{\"entryId\":";
  json::AppendQuoted(out, e.entryId);
  out += ",\"expiration\":";
  out += std::to_string(e.expiration);
  out += ",\"path\":";
  json::AppendQuoted(out, e.path);
  out += ",\"contentType\":";
  json::AppendQuoted(out, e.contentType);
  out += ",\"contentLength\":";
  out += std::to_string(e.contentLength);
  out += '}';
}

class cache final : public Cache {
 public:
  cache(std::string folder, std::string tmpFolder, std::string file, CacheOptions o)
      : folder_(std::move(folder)), tmpFolder_(std::move(tmpFolder)), file_(std::move(file)), options_(std::move(o)) {
    if (!options_.now) options_.now = unixNow;
  }

  // Stop is requested before the notification, and taking wakeMu_ in between means a thread that
  // has checked its token but not yet started waiting cannot miss the wake-up. The final flush
  // writes hits the saver has not saved yet.
  ~cache() override {
    for (auto* t : {&cleanup_, &saver_}) {
      if (!t->joinable()) continue;
      t->request_stop();
      {
        std::lock_guard l(wakeMu_);
      }
      wake_.notify_all();
      t->join();
    }
    if (auto s = flush(); !s) logger::Warningf(kLogTag, "Failed to save the updated cache content", errorField(s.error()));
  }

  // The threads start before load; the cleanup's first cycle comes only after one full
  // cleanupInterval.
  Status init(std::shared_ptr<Downloader> downloader) {
    for (const auto& dir : {folder_, tmpFolder_}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return Fail(fmt::format("Unable to create directory {}. err: mkdir {}: {}", dir, dir, ec.message()));
      ::chmod(dir.c_str(), 0755);
    }
    downloader_ = std::move(downloader);
    cleanup_ = std::jthread([this](std::stop_token st) { RemoveExpired(st); });
    pthread_setname_np(cleanup_.native_handle(), "cache-cleanup");
    saver_ = std::jthread([this](std::stop_token st) { saveDeferred(st); });
    pthread_setname_np(saver_.native_handle(), "cache-saver");
    load();
    return {};
  }

  Result<Entry> Get(const std::string& url, int64_t ttl) override {
    // The ttl is in seconds and 0 is accepted: with now 1000 it sets the expiration to 1000, which
    // isExpired already treats as expired.
    if (ttl < 0) return Fail("cache ttl should be positive", Error::Kind::Invalid);
    auto key = Normalize(url);
    if (!key) return Fail(key.error());
    {
      std::unique_lock l(lock_);
      // A hit must pass valid(); its expiration becomes now plus ttl even when that is earlier
      // than before (now 1000, ttl 60 gives 1060).
      if (auto it = contents_.find(*key); it != contents_.end() && valid(it->second, options_.now())) {
        const int64_t expiration = options_.now() + ttl;
        it->second.expiration = expiration;
        if (it->second.IsBundle()) refreshBundleItems(it->second.entryId, expiration);
        // The change is counted and left to the deferred saver, so a hit does not wait for the
        // file to be written.
        ++generation_;
        Entry hit = it->second;
        l.unlock();
        markDirty();
        return hit;
      }
    }

    // The download runs without the lock and Wait blocks until it ends; a bundle delivers several
    // entries, and all of them get the same expiration below.
    auto delivered = downloader_->Get(*key).Wait();
    if (!delivered) return Fail(delivered.error());
    auto own = delivered->find(*key);
    if (own == delivered->end()) return Fail(fmt::format("download of {} delivered no entry for it", *key));
    std::unique_lock l(lock_);
    const int64_t expiration = options_.now() + ttl;
    // Each pair is taken by value so that the copy of the entry can take the new expiration before
    // it is moved in.
    for (auto [k, e] : *delivered) {
      e.expiration = expiration;
      put(k, std::move(e));
    }
    ++generation_;
    Entry result = contents_[*key];
    l.unlock();
    // A miss is written at once; when the write fails, Get fails even though the new entries stay
    // in memory.
    if (auto s = flush(); !s) return Fail(s.error());
    return result;
  }

  // Looks up the key by entry id and applies only the size test, not expiry; the cleanup's orphan
  // check relies on this.
  std::optional<Entry> GetByEntryId(const std::string& id) override {
    std::shared_lock l(lock_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    auto c = contents_.find(it->second);
    if (c == contents_.end()) return std::nullopt;
    if (auto s = sizeTest(c->second); !s) {
      logger::Warningf(kLogTag, "Entry cache size file does not match the expected size", errorField(s.error()));
      return std::nullopt;
    }
    return c->second;
  }

  // The disk listing is also built while the shared lock is held.
  status::StatusMap Collect() override {
    std::shared_lock l(lock_);
    json::Json entries = json::Json::object();
    for (const auto& [k, e] : contents_) {
      entries[k] = {{"entryId", e.entryId}, {"expiration", e.expiration}, {"path", e.path},
                    {"contentType", e.contentType}, {"contentLength", e.contentLength}};
    }
    return json::Json{{"cache", std::move(entries)}, {"disk", getDiskStats()}};
  }

  void RemoveExpired(std::stop_token st) {
    std::unique_lock w(wakeMu_);
    while (!st.stop_requested()) {
      // The always-false predicate makes the wait last the full interval: notifications such as
      // markDirty's do not end it early, but a stop request does.
      wake_.wait_for(w, st, options_.cleanupInterval, [] { return false; });
      if (st.stop_requested()) return;
      // wakeMu_ is released during the cycle so that markDirty and the saver are not blocked by
      // the clean-up.
      w.unlock();
      logger::Info(kLogTag, "Remove expired cache cycle is starting");
      removeExpired();
      removeOrphanFiles();
      w.lock();
    }
  }

 private:
  // An expiration of 0 or less never expires. Otherwise, with now 1000, 999 has expired, and so
  // has any value kMaxLifetimeSeconds or more beyond now.
  static bool isExpired(const Entry& e, int64_t now) {
    if (e.expiration <= 0) return false;
    if (e.expiration <= now) return true;
    return e.expiration - now >= kMaxLifetimeSeconds;
  }

  static Status sizeTest(const Entry& e) {
    // A bundle's path is a folder, so there is no single file length to compare.
    if (e.IsBundle()) return {};
    return DoesFsEqualContentLength(e.path, e.contentLength);
  }

  // Lookup rule of a URL: present, not expired, file of the expected size.
  static bool valid(const Entry& e, int64_t now) {
    if (isExpired(e, now)) return false;
    if (auto s = sizeTest(e); !s) {
      logger::Warningf(kLogTag, "Entry cache size file does not match the expected size", errorField(s.error()));
      return false;
    }
    return true;
  }

  // The files of a bundle live as long as the bundle they belong to.
  void refreshBundleItems(const std::string& bundleId, int64_t expiration) {
    const std::string prefix = bundleId + "/";
    for (auto it = ids_.lower_bound(prefix); it != ids_.end() && it->first.starts_with(prefix); ++it) {
      if (auto c = contents_.find(it->second); c != contents_.end()) c->second.expiration = expiration;
    }
  }

  // Requires the write lock.
  void put(const std::string& key, Entry e) {
    if (auto old = contents_.find(key); old != contents_.end()) {
      if (auto id = ids_.find(old->second.entryId); id != ids_.end() && id->second == key) ids_.erase(id);
    }
    ids_[e.entryId] = key;
    contents_[key] = std::move(e);
  }

  // Requires the write lock.
  void erase(std::map<std::string, Entry>::iterator it) {
    if (auto id = ids_.find(it->second.entryId); id != ids_.end() && id->second == it->first) ids_.erase(id);
    contents_.erase(it);
  }

  // Writes the latest state unless it is already on disk. Serialises under
  // the shared lock, writes with only saveMu_ held, so lookups and hits go on
  // while the file is synced; writers queued behind one another find their
  // change already written and return at once.
  Status flush() {
    // Flushes run one at a time under saveMu_. A flush that waited behind another finds that
    // generation already recorded in written_ and returns without writing.
    std::lock_guard w(saveMu_);
    std::string out;
    uint64_t generation = 0;
    {
      std::shared_lock l(lock_);
      generation = generation_;
      if (generation == written_) return {};
      out = serialise();
    }
    if (auto s = files::WriteAtomic(file_, out, 0644); !s) return s;
    // Records the generation that was serialised, not the current one, so a change made during the
    // write keeps them different and the next flush writes again.
    written_ = generation;
    return {};
  }

  void markDirty() {
    {
      std::lock_guard l(wakeMu_);
      dirty_ = true;
    }
    wake_.notify_all();
  }

  // The deferred writer of hits: waits for a change, lets further changes
  // gather for saveDelay, then writes them at once.
  void saveDeferred(std::stop_token st) {
    std::unique_lock w(wakeMu_);
    while (!st.stop_requested()) {
      // wait returns false only when stop was requested, which ends the thread.
      if (!wake_.wait(w, st, [&] { return dirty_; })) return;
      wake_.wait_for(w, st, options_.saveDelay, [] { return false; });
      if (st.stop_requested()) return;  // the destructor writes what is left
      // dirty_ is cleared before writing, so a hit during the write sets it again and leads to
      // another round.
      dirty_ = false;
      w.unlock();
      if (auto s = flush(); !s) {
        logger::Warningf(kLogTag, "Failed to save the updated cache content", errorField(s.error()));
        w.lock();
        dirty_ = true;  // try again after another delay
        continue;
      }
      w.lock();
    }
  }

  // Requires the lock (either mode).
  std::string serialise() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : contents_) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, k);
      out += ':';
      appendEntry(out, e);
    }
    out += '}';
    return out;
  }

  // A missing file only logs a warning. A parse error or any bad entry discards the whole file and
  // the cache starts empty; files of entries that were not loaded then become orphans for the
  // cleanup.
  void load() {
    auto text = files::ReadAll(file_);
    if (!text) {
      logger::Warningf(kLogTag, "Unable to read cache contents. This may not be a real problem",
                       errorField(text.error()));
      return;
    }
    auto parsed = json::Parse(*text);
    std::map<std::string, Entry> loaded;
    Error bad;
    if (!parsed) {
      bad = parsed.error();
    } else if (!parsed->is_object()) {
      bad = Error("cache contents are not a JSON object");
    } else {
      for (const auto& [k, v] : parsed->items()) {
        auto e = Entry::FromJson(v);
        if (!e) {
          bad = Error(fmt::format("{}: {}", k, e.error().message));
          break;
        }
        loaded.emplace(k, std::move(*e));
      }
    }
    if (!bad.message.empty()) {
      logger::Warningf(kLogTag, "Corrupted cache file, discarding cache contents.", errorField(bad));
      return;
    }
    std::unique_lock l(lock_);
    // Goes through put so that ids_ is built together with contents_.
    for (auto& [k, e] : loaded) put(k, std::move(e));
    logger::Infof(kLogTag, "Cache contents loaded", {{"entries", contents_.size()}});
  }

  // What an expired entry's removal may delete: its own name directly in the
  // cache folder (a bundle goes as a whole), or a path below that name. Paths
  // read back from the index are never trusted to point elsewhere.
  std::string removalPath(const Entry& e) const {
    // For the entry id "abc/css/a.css" the top name is "abc". A file's cleaned path must be
    // folder_/abc or lie below it; a bundle removes folder_/abc as a whole. An empty result
    // deletes nothing.
    const std::string top = e.entryId.substr(0, e.entryId.find('/'));
    if (top.empty() || top == "." || top == ".." || top == kTmpFolderName || top == kIndexFileName) return "";
    const std::string own = paths::Join(folder_, top);
    if (e.IsBundle()) return own;
    const std::string path = paths::Clean(e.path);
    return path == own || path.starts_with(own + "/") ? path : "";
  }

  void removeExpired() {
    std::unique_lock l(lock_);
    const int64_t now = options_.now();
    for (auto it = contents_.begin(); it != contents_.end();) {
      if (!isExpired(it->second, now)) {
        ++it;
        continue;
      }
      const std::string path = removalPath(it->second);
      std::error_code ec;
      if (path.empty()) {
        logger::Warningf(kLogTag, "Couldn't remove file from cache",
                         {{"error", fmt::format("{} lies outside the cache folder", it->second.path)}});
      } else if (fs::remove_all(path, ec); ec) {
        logger::Warningf(kLogTag, "Couldn't remove file from cache", {{"error", ec.message()}});
      }
      // The entry is turned into JSON before erase so that the log line can still show it.
      const auto data = it->second.ToJson();
      auto next = std::next(it);
      erase(it);
      it = next;
      logger::Infof(kLogTag, "Cache entry deleted", {{"data", json::Json::parse(data.dump())}});
      // Each removal counts as one change, and a single flush follows once the lock is released.
      ++generation_;
    }
    l.unlock();
    if (auto s = flush(); !s) logger::Warningf(kLogTag, "Failed to save the updated cache content", errorField(s.error()));
  }

  // Top-level names that are neither the index file, nor the tmp folder, nor an entry id that
  // passes GetByEntryId are removed after the grace period. std::remove deletes files and only
  // empty folders, and any failure is logged.
  void removeOrphanFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      logger::Warningf(kLogTag, "Couldn't read cache dir", {{"error", ec.message()}});
      return;
    }
    // With now 10000 and a grace of 3600 s the limit is 6400, so a file whose mtime or ctime is
    // 7000 is kept.
    const int64_t graceLimit = options_.now() - options_.orphanGrace.count();
    for (const auto& name : names) {
      if (name == kIndexFileName || name == kTmpFolderName || GetByEntryId(name)) continue;
      const std::string path = paths::Join(folder_, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      // ctime moves when a finished download is renamed into the folder.
      if (static_cast<int64_t>(std::max(st.st_mtime, st.st_ctime)) > graceLimit) continue;
      if (std::remove(path.c_str()) != 0) {
        logger::Warningf(kLogTag, "Couldn't remove orphan file from cache dir",
                         {{"error", fmt::format("remove {}: {}", path, std::strerror(errno))}});
      }
    }
    removeStaleTransfers();
  }

  void removeStaleTransfers() {
    // Only regular files in the tmp folder are removed, and only when their mtime is older than
    // staleTransferAge.
    const int64_t limit = options_.now() - options_.staleTransferAge.count();
    std::error_code ec;
    for (fs::directory_iterator it(tmpFolder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = paths::Join(tmpFolder_, it->path().filename().string());
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (static_cast<int64_t>(st.st_mtime) > limit) continue;  // a transfer may still resume it
      if (std::remove(path.c_str()) != 0) {
        logger::Warningf(kLogTag, "Couldn't remove stale transfer from cache tmp dir",
                         {{"error", fmt::format("remove {}: {}", path, std::strerror(errno))}});
      }
    }
  }

  // Keyed by full path; a name that lstat fails on is skipped, and a failure to read the folder
  // replaces the whole listing with an "error" object.
  json::Json getDiskStats() const {
    json::Json out = json::Json::object();
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = paths::Join(folder_, it->path().filename().string());
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      out[path] = {{"name", it->path().filename().string()},
                   {"modifiedTime", logger::FormatTimestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime))},
                   {"size", static_cast<int64_t>(st.st_size)}};
    }
    if (ec) {
      logger::Warningf(kLogTag, "Couldn't read cache dir", {{"error", ec.message()}});
      return json::Json{{"error", fmt::format("Couldn't read cache dir: {}", ec.message())}};
    }
    return out;
  }

  const std::string folder_;
  const std::string tmpFolder_;
  const std::string file_;
  CacheOptions options_;  // fixed after construction
  std::shared_ptr<Downloader> downloader_;
  mutable std::shared_mutex lock_;  // guards contents_, ids_ and every entry in them
  std::map<std::string, Entry> contents_;  // normalised URL -> entry
  std::map<std::string, std::string> ids_;  // entry id -> its key in contents_
  uint64_t generation_ = 0;  // guarded by lock_; counts changes of the index
  std::mutex saveMu_;  // guards written_ and serialises writes of the index file
  uint64_t written_ = 0;  // generation_ last written to file_
  std::mutex wakeMu_;  // pairs with wake_ for the clean-up's and the saver's waits; guards dirty_
  std::condition_variable_any wake_;
  bool dirty_ = false;  // a hit changed the index since the saver last looked
  std::jthread cleanup_;
  std::jthread saver_;
};

}  // namespace

Result<std::shared_ptr<Cache>> NewCache(const std::string& folder, const std::string& tmpFolder,
                                        const std::string& file, std::shared_ptr<status::Collector> collector,
                                        CacheOptions options) {
  // The downloader's options are copied before `options` is moved into the cache.
  auto downloaderOptions = options.downloader;
  auto c = std::make_shared<cache>(folder, tmpFolder, file, std::move(options));
  if (auto s = c->init(NewDownloader(folder, tmpFolder, http::NewClient(), std::move(downloaderOptions))); !s) {
    return Fail(s.error());
  }
  if (collector) {
    std::weak_ptr<cache> weak = c;
    // The callback holds a weak pointer, so registering does not keep the cache alive; once the
    // cache is gone it yields nullopt. A failed registration is only logged.
    auto s = collector->Register("cache", [weak]() -> std::optional<status::StatusMap> {
      if (auto self = weak.lock()) return self->Collect();
      return std::nullopt;
    });
    if (!s) logger::Warningf(kLogTag, "Unable to register the cache status", errorField(s.error()));
  }
  return std::shared_ptr<Cache>(c);
}

std::shared_ptr<Cache> NewCacheWithDefaults(const config::Config& cfg, std::shared_ptr<status::Collector> collector) {
  // The folder comes from the configuration, falling back to "cache" under the base path. The tmp
  // folder and the index file both live inside it, and any failure ends the process.
  const std::string folder = cfg.GetString(constants::CacheDirKey(), paths::Join(paths::GetBasePath(), "cache"));
  auto c = NewCache(folder, paths::Join(folder, kTmpFolderName), paths::Join(folder, kIndexFileName),
                    std::move(collector));
  if (!c) Fatal(c.error().message);
  return *c;
}

CacheFunc NewCacheFn(std::string address, std::shared_ptr<Cache> cache) {
  return [address = std::move(address), cache = std::move(cache)](const std::string& url,
                                                                  std::chrono::nanoseconds ttl) -> Result<std::string> {
    auto entry = cache->Get(url, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
    if (!entry) return Fail(entry.error());
    return fmt::format("http://{}/cache/{}", address, entry->entryId);
  };
}

}  // namespace orvane::cache
