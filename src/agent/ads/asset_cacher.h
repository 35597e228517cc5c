#pragma once

#include <chrono>
#include <memory>

#include "agent/cache/cache.h"
#include "agent/event/publisher.h"
#include "agent/parameter/manager.h"
#include "common/json.h"
#include "merrox/client.h"

namespace orvane::ads {

struct AssetCacherOptions {
  // Pause while no configuration has been deployed.
  std::chrono::nanoseconds noConfigSleep = std::chrono::seconds(60);
  // Period when "asset_cache_interval" is absent or unusable.
  std::chrono::nanoseconds defaultInterval = std::chrono::hours(1);
  int64_t assetTTLSeconds = 2592000;  // 30 days
};

// Fills the content cache ahead of time with the assets the ad server's asset
// endpoint lists, one after another, once per period.
class AssetCacher {
 public:
  virtual ~AssetCacher() = default;
  // Runs until Stop; called on a task of its own.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // {"lastRun": RFC 3339 time, "interval": period such as "1h0m0s"}
  virtual json::OrderedJson Collect() = 0;
};

std::shared_ptr<AssetCacher> NewAssetCacher(std::shared_ptr<merrox::Client> client,
                                            std::shared_ptr<parameter::Manager> manager,
                                            std::shared_ptr<event::Publisher> publisher,
                                            std::shared_ptr<cache::Cache> cacher, AssetCacherOptions options = {});

// A duration in the form "1h0m0s", "1m30s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::ads
