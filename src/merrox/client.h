#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "merrox/parameter.h"
#include "merrox/types.h"

// The agent's client of the programmatic ad server: posts ad and asset
// requests, caches the media of every ad, keeps handed-out ads in progress
// until they are confirmed, expired or their lease runs out, and counts the
// traffic per ad-server URL.
namespace orvane::merrox {

inline constexpr std::string_view kAdNotFound = "ad not found";
inline constexpr std::string_view kMissingRequestData = "missing request data";

// Sends proofs of play and expiry notices of stored ads.
class ProofOfPlay {
 public:
  virtual ~ProofOfPlay() = default;
  virtual Status Confirm(const Ad& ad, int64_t displayTime) = 0;
  virtual Status Expire(const Ad& ad) = 0;
};

std::shared_ptr<ProofOfPlay> NewProofOfPlay(EventFunc eventFn, PoPFunc popFunc);

class Client {
 public:
  virtual ~Client() = default;
  // Stops the lease expiry task.
  virtual void Close() = 0;
  // Sends the proof of play of an ad in progress; yields its original media URL.
  virtual Result<std::string> Confirm(const std::string& adId, int64_t displayTime) = 0;
  virtual Status Expire(const std::string& adId) = 0;
  virtual Result<AdResponse> GetAd(const Request& request) = 0;
  virtual Result<AssetResponse> GetAssets(const Request& request) = 0;
  virtual std::map<std::string, Ad> GetInProgressAds() = 0;
  virtual std::map<std::string, Stats> GetStats() = 0;
};

struct ClientOptions {
  std::chrono::milliseconds requestTimeout{10000};
  EventFunc eventFn{};                      // may be empty
  CacheFunc cacheFn{};                      // may be empty: ads keep their URLs
  std::chrono::nanoseconds assetTTL = std::chrono::hours(720);
  PoPFunc popFunc{};
  std::chrono::milliseconds adExpiryInterval{60000};
  // Ads a player never confirms must not grow memory without end: past this
  // many ads in progress the oldest one is dropped (nothing is sent for it).
  size_t maxInProgressAds = 1000;
  // Ad-server answers larger than this fail instead of filling memory.
  uint64_t maxResponseBytes = 8ull * 1024 * 1024;
  // Media of one answer are cached by at most this many tasks at once.
  size_t maxCacheTasks = 8;
};

std::shared_ptr<Client> NewClient(ClientOptions options);

// Size of a request as counted in the statistics: each header's name and its
// values joined with ",", plus the body.
int64_t RequestSize(const http::Headers& headers, std::string_view body);
// Size of a response written out in HTTP/1.1 form: status line, headers, body.
int64_t ResponseSize(const http::Response& response);

}  // namespace orvane::merrox
