/*
 * Shared setup for cache tests. A CacheFixture owns a temporary folder, a clock that tests move, a
 * captured log and a loopback HTTP server. The server's handler answers from replies the test
 * registers by path. Tests build caches with Make, register replies with Serve, ServeReply or
 * ServeOnce, hold requests with Gate until OpenGate, and build zip bodies with MakeZip. The route
 * tables and gates share one mutex, and the condition variable wakes handlers waiting at a gate.
 */
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cache/cache.h"
#include "common/logger.h"
#include "loopback_server.h"
#include "test_support.h"

namespace orvane::cache {

// Lines the logger writes while a test runs.
class CapturedLog : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // Counts lines that contain the text, so a line matching twice counts once.
  int Count(std::string_view text) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

struct ZipMember {
  std::string name;
  std::string content;
  bool dir = false;
  bool symlink = false;  // content is the link's target
};

// An archive written by libzip, returned as bytes.
inline std::string MakeZip(const std::string& scratch, const std::vector<ZipMember>& members) {
  // The scratch archive is truncated each call, then read back as bytes. Each member's Unix mode
  // goes in the top 16 bits of its external attributes; for a regular file that is S_IFREG | 0644
  // shifted left by 16.
  int err = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& m : members) {
    zip_int64_t idx = 0;
    if (m.dir) {
      idx = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
      idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    const zip_uint32_t mode = m.symlink ? (S_IFLNK | 0777) : m.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return orvane::testing::ReadFile(scratch);
}

// A cache over a temporary folder, a clock the test moves, and a loopback
// server whose routes the test sets.
class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CapturedLog>();
    logger::ConfigureSink(log_, "");
    folder_ = dir_.file("cache");
    server_ = std::make_unique<orvane::testing::LoopbackServer>([this](const orvane::testing::HttpRequestSeen& r) {
      std::unique_lock l(routesMu_);
      // The handler waits while the full path, query included, is gated, then looks up the route
      // without its query. A once-reply replaces the route's reply and is erased, but only for a
      // path that also has a regular route. Any other path gets 404.
      routesCv_.wait(l, [&] { return !gated_.contains(r.path); });
      const std::string route = r.path.substr(0, r.path.find('?'));
      auto it = routes_.find(route);
      if (it == routes_.end()) return orvane::testing::HttpReply::Of(404, {}, "not found\n");
      auto reply = it->second;
      if (auto once = onceRoutes_.find(route); once != onceRoutes_.end()) {
        reply = once->second;
        onceRoutes_.erase(once);
      }
      return reply;
    });
  }

  void TearDown() override {
    // Gates open first so that handlers blocked on them return. The cache is released before the
    // server, and the log sink is detached last.
    OpenGate();
    cache_.reset();
    server_.reset();
    logger::ConfigureSink(nullptr, "");
  }

  CacheOptions Options() {
    CacheOptions o;
    o.now = [this] { return now_.load(); };
    o.cleanupInterval = std::chrono::hours(24);
    // The MIME types file is a path inside the temp dir that this fixture never writes.
    o.downloader.mimeTypesFile = dir_.file("no-mime.types");
    return o;
  }

  std::shared_ptr<Cache> Make(CacheOptions o) {
    // The temporary folder and cache.json both live inside the cache folder. A failed NewCache is
    // reported as a test failure and returns nullptr.
    auto c = NewCache(folder_, folder_ + "/tmp", folder_ + "/cache.json", nullptr, std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }
  std::shared_ptr<Cache> Make() { return Make(Options()); }

  void Serve(const std::string& path, std::string body, std::string contentType) {
    std::lock_guard l(routesMu_);
    routes_[path] = orvane::testing::HttpReply::Of(200, {{"Content-Type", std::move(contentType)}}, std::move(body));
  }
  void ServeReply(const std::string& path, orvane::testing::HttpReply reply) {
    std::lock_guard l(routesMu_);
    routes_[path] = std::move(reply);
  }
  // Answered once instead of the route, for the next request of the path.
  void ServeOnce(const std::string& path, orvane::testing::HttpReply reply) {
    std::lock_guard l(routesMu_);
    onceRoutes_[path] = std::move(reply);
  }
  void Gate(const std::string& path) {
    std::lock_guard l(routesMu_);
    gated_.insert(path);
  }
  void OpenGate() {
    {
      std::lock_guard l(routesMu_);
      gated_.clear();
    }
    routesCv_.notify_all();
  }

  std::string Url(const std::string& path) const { return server_->url(path); }
  std::string Zip(const std::vector<ZipMember>& members) { return MakeZip(dir_.file("scratch.zip"), members); }

  // Names directly in the cache folder, sorted.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  orvane::testing::TempDir dir_;
  std::string folder_;
  // Starts at the real time: the orphan sweep compares file times with it.
  std::atomic<int64_t> now_{std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()};
  std::shared_ptr<CapturedLog> log_;
  std::unique_ptr<orvane::testing::LoopbackServer> server_;
  std::shared_ptr<Cache> cache_;
  std::mutex routesMu_;  // guards routes_, onceRoutes_, gated_
  std::condition_variable routesCv_;
  std::map<std::string, orvane::testing::HttpReply> routes_;
  std::map<std::string, orvane::testing::HttpReply> onceRoutes_;
  std::set<std::string> gated_;
};

}  // namespace orvane::cache
