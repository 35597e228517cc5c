#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/orvanenet/caller.h"
#include "db/database.h"
#include "event/event.h"

namespace orvane::event {

inline constexpr std::string_view kPublishRoute = "/publish-events";
inline constexpr size_t kMaxMessageBytes = 512;

struct PublisherOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::chrono::nanoseconds retryPause = std::chrono::seconds(10);
  int attempts = 3;
  int batchSize = 1000;
};

// Keeps events in the event store and sends them to the management server in
// batches. An event leaves the store only once the server has taken the batch
// that holds it, so a restart at any moment loses none (at worst one batch is
// sent twice).
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Keeps the client and starts the publish cycle; returns at once. Later
  // calls are ignored.
  virtual void Start(std::shared_ptr<orvanenet::Caller> client) = 0;
  // Validates and stores one event; a bad name or a store failure is logged.
  // Returns the store's error, so that a caller who answers for the event
  // (the local API) does not report a lost event as taken; a bad name is
  // dropped without an error.
  virtual Status Submit(const std::string& name, const std::string& message, const std::string& source,
                        const Severity& severity) = 0;
};

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<db::Database> db, PublisherOptions options = {});

// Submit with the source "player" (the process checker, the update installer).
EventFunc NewEventFunc(std::shared_ptr<Publisher> publisher);
// Submit unchanged (the ad-server client).
EventFn NewEventFn(std::shared_ptr<Publisher> publisher);

// Whether a trimmed, lower-cased name is 3 to 64 letters, digits and hyphens,
// starting and ending with a letter or digit.
bool IsValidEventName(std::string_view name);

}  // namespace orvane::event
