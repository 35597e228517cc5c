#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/event/publisher.h"
#include "common/concurrency.h"
#include "common/error.h"
#include "common/json.h"
#include "merrox/types.h"

namespace orvane::ads {

struct Slot;

// Hands one request to the persistent HTTP request queue: tried at once, kept
// for retries when it failed for a passing reason. `data` null sends "null".
using EnqueueFunc = std::function<merrox::PopOutcome(const std::string& method, const std::string& url,
                                                     const json::Json& data)>;

// Sends proofs of play: scheduled slots straight through the queue,
// programmatic ads through the ad-server client.
class PopManager {
 public:
  virtual ~PopManager() = default;
  virtual Result<std::string> ConfirmProgrammaticSlot(const Context& ctx, const std::string& id,
                                                      int64_t displayTime) = 0;
  virtual Status ConfirmScheduledSlot(const Slot& slot, int64_t displayTime) = 0;
};

std::shared_ptr<PopManager> NewPopManager(EnqueueFunc httpQueue, std::shared_ptr<event::Publisher> publisher);

// The tracking URL with its "display_time" set and the query written in
// sorted form encoding.
Result<std::string> TrackingUrl(const std::string& trackingUrl, int64_t displayTime);

}  // namespace orvane::ads
