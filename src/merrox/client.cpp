/*
 * Implements the ad-server client and its proof-of-play sender. GetAd posts a request, drops ad
 * objects without a text id, and caches each ad's media when a cache function is set. It stores
 * ads whose media were cached, or every ad object when there is no cache function, in a map of ads
 * in progress keyed by id, and expires flagged ads at once. Confirm and Expire take the ad out of
 * that map before notifying the server. A background task removes ads whose lease has passed at
 * every tick, with one mutex guarding the ads and another the per-URL traffic counts.
 */
#include "merrox/client.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/concurrency.h"
#include "common/logger.h"

namespace orvane::merrox {
namespace {

constexpr std::string_view kTag = "MerroxClient";

// Used only to size a response. An unlisted status gets "", so the caller writes "status code N"
// in its place.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class proofOfPlay final : public ProofOfPlay {
 public:
  proofOfPlay(EventFunc eventFn, PoPFunc popFunc) : eventFn_(std::move(eventFn)), popFunc_(std::move(popFunc)) {}

  Status Confirm(const Ad& ad, int64_t displayTime) override {
    return send(ad, kProofOfPlayUrl, "Invalid proof of play URL", "POST", ProofOfPlayRequest{displayTime},
                "ad-pop-failed");
  }

  Status Expire(const Ad& ad) override {
    return send(ad, kExpirationUrl, "Invalid expire url", "GET", std::nullopt, "ad-expire-failed");
  }

 private:
  // Shared by Confirm and Expire. A URL or ad id that is not text fails with a 400 proof-of-play
  // error before anything is sent. A response status of 400 or more raises the given warning event
  // with the ad id and response body, but the call fails only when the sender reports an error.
  Status send(const Ad& ad, std::string_view urlKey, std::string_view invalidUrl, const std::string& method,
              const std::optional<ProofOfPlayRequest>& body, const std::string& failedEvent) {
    auto url = TextOf(ad, urlKey);
    if (!url) return Fail(PoPError(400, invalidUrl));
    auto id = TextOf(ad, kAdId);
    if (!id) return Fail(PoPError(400, "Invalid ad id"));
    if (!popFunc_) return Fail("no proof-of-play sender");
    PopOutcome out = popFunc_(method, *url, body);
    if (out.response && out.response->status >= 400 && eventFn_) {
      eventFn_(failedEvent, fmt::format("adId: {}, error: {}", *id, out.response->body), "",
               std::string(kSeverityWarning));
    }
    if (out.error) return Fail(*out.error);
    return {};
  }

  EventFunc eventFn_;
  PoPFunc popFunc_;
};

class client final : public Client {
 public:
  explicit client(ClientOptions o)
      : opts_(std::move(o)),
        httpClient_(http::NewClient({.defaultTimeout = opts_.requestTimeout})),
        pop_(NewProofOfPlay(opts_.eventFn, opts_.popFunc)),
        ticker_(opts_.adExpiryInterval) {
    if (opts_.maxInProgressAds == 0) opts_.maxInProgressAds = 1;
    if (opts_.maxCacheTasks == 0) opts_.maxCacheTasks = 1;
    // Sweeps expired leases at each tick until Wait returns false after Stop. The destructor calls
    // Close first, so the jthread member can join when it is destroyed.
    expiryTask_ = std::jthread([this] {
      while (ticker_.Wait()) removeExpiredAds();
    });
  }

  ~client() override { Close(); }

  void Close() override { ticker_.Stop(); }

  // The ad leaves the map before the send, so a failed send still loses it and a second Confirm of
  // the id yields not found. Returns "" when the ad was never cached and so has no original URL.
  Result<std::string> Confirm(const std::string& adId, int64_t displayTime) override {
    auto ad = take(adId);
    if (!ad) return Fail(ad.error());
    if (auto s = pop_->Confirm(*ad, displayTime); !s) return Fail(s.error());
    return TextOf(*ad, kOriginalAssetUrl).value_or("");
  }

  Status Expire(const std::string& adId) override {
    auto ad = take(adId);
    if (!ad) return Fail(ad.error());
    return pop_->Expire(*ad);
  }

  Result<AdResponse> GetAd(const Request& request) override {
    auto body = post(request.ServerUrl(), request);
    if (!body) return Fail(body.error());
    auto resp = DecodeAdResponse(*body);
    if (!resp) return Fail(resp.error());
    // An empty list raises a warning event but is still a success with an empty answer.
    if (resp->advertisement.empty()) {
      event("ad-server-returned-no-ads", "");
      return AdResponse{};
    }
    // An ad without a text id can be neither confirmed nor expired.
    std::vector<Ad> ads;
    ads.reserve(resp->advertisement.size());
    for (auto& ad : resp->advertisement) {
      // Entries that are not objects pass through; only objects lacking a text id are dropped.
      if (ad.is_object() && !TextOf(ad, kAdId)) {
        logger::Warningf(kTag, "Leaving out ad without a text id", {{"ad", json::MustMarshal(ad)}});
        continue;
      }
      ads.push_back(std::move(ad));
    }
    if (opts_.cacheFn) {
      cacheAds(ads);
    } else {
      for (const auto& ad : ads) {
        if (ad.is_object()) putInProgress(ad);
      }
    }
    AdResponse out;
    for (auto& ad : ads) {
      if (ad.is_object()) {
        auto it = ad.find(kShouldExpire);
        // This covers ads the server marked and ads whose caching failed, since cacheAd sets the
        // flag. Both are expired and left out, and the result of that expiry is ignored.
        if (it != ad.end() && it->is_boolean() && it->get<bool>()) {
          (void)pop_->Expire(ad);
          continue;
        }
      }
      out.advertisement.push_back(std::move(ad));
    }
    return out;
  }

  Result<AssetResponse> GetAssets(const Request& request) override {
    auto body = post(request.AssetEndpointUrl(), request);
    if (!body) return Fail(body.error());
    auto resp = DecodeAssetResponse(*body);
    if (!resp) return Fail(resp.error());
    if (resp->asset.empty()) event("ad-server-returned-no-assets", "");
    return std::move(*resp);
  }

  std::map<std::string, Ad> GetInProgressAds() override {
    std::shared_lock l(lock_);
    std::map<std::string, Ad> out;
    for (const auto& [id, e] : inProgressAds_) out.emplace(id, e.ad);
    return out;
  }

  std::map<std::string, Stats> GetStats() override {
    std::shared_lock l(statsLock_);
    return bandwidthStats_;
  }

 private:
  struct entry {
    Ad ad;
    uint64_t seq = 0;
  };

  void event(const std::string& name, const std::string& message) {
    if (opts_.eventFn) opts_.eventFn(name, message, "", std::string(kSeverityWarning));
  }

  Result<std::string> post(const std::string& url, const Request& request) {
    auto data = request.GetData();
    if (!data) return Fail(std::string(kMissingRequestData));
    auto body = json::Marshal(data->ToJson());
    if (!body) return Fail(body.error());
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(*body);
    req.timeout = opts_.requestTimeout;
    req.maxBodyBytes = opts_.maxResponseBytes;
    auto resp = httpClient_->Do(req);
    if (!resp) return Fail(resp.error());
    {
      std::unique_lock l(statsLock_);
      // Traffic is counted only for exchanges that got an answer, error statuses included, keyed
      // by the full URL.
      bandwidthStats_[url].Add(RequestSize(req.headers, req.body), ResponseSize(*resp));
    }
    // A status of 400 or more raises a warning event and fails with Kind::Http and the status
    // code. For example, 503 gives "Ad server returned an error. url: ..., code: 503, body: ...".
    if (resp->status < 400) return std::move(resp->body);
    const auto details = fmt::format("url: {}, code: {}, body: {}", url, resp->status, resp->body);
    event("ad-server-endpoint-failed", details);
    return Fail("Ad server returned an error. " + details, Error::Kind::Http, static_cast<int>(resp->status));
  }

  // Caches the media of every ad with a bounded number of tasks; each task
  // writes only the ads it took.
  void cacheAds(std::vector<Ad>& ads) {
    // Tasks claim indices from a shared counter, so each ad is cached by exactly one task. The
    // calling thread is one of the tasks, and the threads join when workers goes out of scope. For
    // example, 20 ads with 8 tasks start 7 threads plus the caller.
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < ads.size(); i = next++) cacheAd(ads[i]);
    };
    const size_t tasks = std::min(opts_.maxCacheTasks, ads.size());
    std::vector<std::jthread> workers;
    for (size_t t = 1; t < tasks; ++t) workers.emplace_back(work);
    work();
  }

  void cacheAd(Ad& ad) {
    if (!ad.is_object()) return;
    auto url = TextOf(ad, kAssetUrl);
    // An asset URL that is not text fails as a cache error without calling the cache function.
    Result<std::string> local = url ? opts_.cacheFn(*url, opts_.assetTTL)
                                    : Result<std::string>(Fail("asset_url is not text"));
    if (local) {
      // The ad keeps the server URL under the original key, points its asset URL to the local copy
      // and then enters progress.
      ad[std::string(kOriginalAssetUrl)] = *url;
      ad[std::string(kAssetUrl)] = *local;
      putInProgress(ad);
      return;
    }
    event("app-cache-failed", fmt::format("url: {}, error: {}", url.value_or(""), local.error().message));
    // The flag makes GetAd expire the ad instead of handing it out.
    ad[std::string(kShouldExpire)] = true;
  }

  void putInProgress(const Ad& ad) {
    auto id = TextOf(ad, kAdId);
    if (!id) return;
    std::unique_lock l(lock_);
    // Storing an existing id again removes its old entry first, so it moves to the newest position
    // instead of counting twice.
    if (auto it = inProgressAds_.find(*id); it != inProgressAds_.end()) {
      order_.erase(it->second.seq);
      inProgressAds_.erase(it);
    }
    // Evicts the oldest entries until there is room. With the default limit of 1000 and 1000 in
    // progress, one ad is dropped before the new one is added.
    while (inProgressAds_.size() >= opts_.maxInProgressAds && !order_.empty()) {
      auto oldest = order_.begin();
      logger::Warningf(kTag, "Dropping the oldest ad in progress", {{"adId", oldest->second}});
      inProgressAds_.erase(oldest->second);
      order_.erase(oldest);
    }
    const uint64_t seq = ++seq_;
    inProgressAds_[*id] = entry{ad, seq};
    order_[seq] = *id;
  }

  Result<Ad> take(const std::string& id) {
    std::unique_lock l(lock_);
    auto it = inProgressAds_.find(id);
    if (it == inProgressAds_.end()) return Fail(std::string(kAdNotFound), Error::Kind::NotFound);
    Ad ad = std::move(it->second.ad);
    order_.erase(it->second.seq);
    inProgressAds_.erase(it);
    return ad;
  }

  void removeExpiredAds() {
    const int64_t now = nowSeconds();
    std::unique_lock l(lock_);
    for (auto it = inProgressAds_.begin(); it != inProgressAds_.end();) {
      auto lease = it->second.ad.find(kLeaseExpiry);
      bool expired = false;
      // A missing or non-numeric lease never expires. A numeric lease is truncated, so 1700.9
      // counts as expired from second 1700 on.
      if (lease != it->second.ad.end() && lease->is_number()) {
        const double v = lease->get<double>();
        expired = static_cast<double>(now) >= std::trunc(v);
      }
      if (expired) {
        order_.erase(it->second.seq);
        it = inProgressAds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ClientOptions opts_;
  std::shared_ptr<http::Client> httpClient_;
  std::shared_ptr<ProofOfPlay> pop_;

  std::shared_mutex lock_;  // guards inProgressAds_, order_ and seq_
  std::map<std::string, entry> inProgressAds_;
  // Mirrors inProgressAds_ through each entry's seq, so both maps must change together.
  std::map<uint64_t, std::string> order_;  // insertion order, oldest first
  uint64_t seq_ = 0;

  std::shared_mutex statsLock_;  // guards bandwidthStats_
  std::map<std::string, Stats> bandwidthStats_;

  Ticker ticker_;  // stopping it ends the expiry task
  std::jthread expiryTask_;
};

}  // namespace

std::shared_ptr<ProofOfPlay> NewProofOfPlay(EventFunc eventFn, PoPFunc popFunc) {
  return std::make_shared<proofOfPlay>(std::move(eventFn), std::move(popFunc));
}

std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<client>(std::move(options)); }

// Repeated names merge into one entry with values joined by ",". For example, two "Accept" headers
// "a" and "b" count 6 + 3 = 9 bytes plus the body; no separators or line endings are counted.
int64_t RequestSize(const http::Headers& headers, std::string_view body) {
  std::map<std::string, std::string> joined;
  for (const auto& [name, value] : headers) {
    auto [it, fresh] = joined.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  int64_t size = static_cast<int64_t>(body.size());
  for (const auto& [name, value] : joined) size += static_cast<int64_t>(name.size() + value.size());
  return size;
}

// Counts the status line, each header with two bytes after the name and two after the value, two
// more bytes before the body, and the body. For example, status 200 gives "HTTP/1.1 200 OK\r\n",
// 17 bytes.
int64_t ResponseSize(const http::Response& response) {
  std::string_view reason = reasonPhrase(response.status);
  const std::string status =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                  reason.empty() ? fmt::format("status code {}", response.status) : std::string(reason));
  size_t size = status.size();
  for (const auto& [name, value] : response.headers) size += name.size() + 2 + value.size() + 2;
  size += 2 + response.body.size();
  return static_cast<int64_t>(size);
}

}  // namespace orvane::merrox
