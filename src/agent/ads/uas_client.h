#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/ads/ads.h"
#include "agent/ads/loop.h"
#include "agent/ads/pop_manager.h"
#include "agent/event/publisher.h"
#include "common/concurrency.h"
#include "common/error.h"
#include "common/json.h"
#include "merrox/types.h"

// Plays the UAS server's loops, one loop manager per display area.
namespace orvane::ads {

inline constexpr std::string_view kNoContent = "No content available.";
inline constexpr std::string_view kAdNotFoundUas = "Ad not found";

// The answer to an ad request: slots and ads, never null.
struct UASResponse {
  std::vector<json::OrderedJson> advertisement;
  json::OrderedJson ToJson() const;
};

// A handed-out slot or ad, with the id under which it is confirmed.
struct NextItem {
  std::string id;
  json::OrderedJson value;
};

class LoopManager {
 public:
  virtual ~LoopManager() = default;
  virtual json::OrderedJson Collect(const merrox::Params& params) = 0;
  virtual Result<std::string> Confirm(const Context& ctx, const std::string& id, int64_t displayTime) = 0;
  virtual Result<NextItem> GetNext(const Context& ctx, const std::shared_ptr<merrox::Data>& data,
                                   const merrox::Params& params) = 0;
};

struct LoopManagerOptions {
  std::chrono::milliseconds loopTimeout{5000};
  // Scheduled slots handed out and never confirmed are kept at most this
  // many per display; the oldest is dropped beyond it.
  size_t maxInProgressScheduled = 1000;
};

std::shared_ptr<LoopManager> NewLoopManager(const std::string& displayId, merrox::CacheFunc cache,
                                            std::chrono::nanoseconds assetTTL,
                                            std::shared_ptr<event::Publisher> publisher,
                                            const std::string& loopFolder, std::shared_ptr<PopManager> popManager,
                                            LoopManagerOptions options = {});

class UASClient {
 public:
  virtual ~UASClient() = default;
  virtual json::OrderedJson Collect(const Context& ctx) = 0;
  virtual Result<std::string> Confirm(const Context& ctx, const std::string& id, int64_t displayTime) = 0;
  // Errors carry the HTTP status in httpStatus (500 or 400).
  virtual Result<UASResponse> GetNextSlots(const Context& ctx, const std::shared_ptr<merrox::Data>& data) = 0;
  virtual Result<merrox::Params> GetUASParams(const Context& ctx) = 0;
};

struct UASClientOptions {
  merrox::CacheFunc cache{};
  std::chrono::nanoseconds assetTTL = std::chrono::hours(720);
  std::shared_ptr<event::Publisher> publisher{};
  EnqueueFunc httpQueue{};
  std::string loopFolder{};  // the data folder's "loops" when empty
  LoopManagerOptions manager{};
  // Display ids come from the player: at most this many loop managers (and
  // loop files) are made; further display ids fail for their area.
  size_t maxDisplayAreas = 64;
  // Handed-out slot and ad ids kept for confirmation; the oldest is dropped beyond it.
  size_t maxInProgressSlots = 4000;
};

// Fails with "Unable to create directory %s. err: %v" when the loop folder
// cannot be made; the agent stops on it.
Result<std::shared_ptr<UASClient>> NewUASClient(UASClientOptions options);

}  // namespace orvane::ads
