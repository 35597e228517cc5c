#pragma once

// Device events: what modules raise and the publisher stores and sends.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace orvane::event {

// "info", "warning" or "critical".
using Severity = std::string;

inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kCritical = "critical";

// The fixed table of severities; the local API accepts a player's event only
// with one of these.
inline constexpr std::array<std::string_view, 3> kSeverities = {kInfo, kWarning, kCritical};
bool IsKnownSeverity(std::string_view severity);

// Source of an event raised without one.
inline constexpr std::string_view kDefaultSource = "player";

// Names of the events the agent raises.
inline constexpr std::string_view kAgentRestarted = "agent-restarted";
inline constexpr std::string_view kAgentProcessDied = "agent-process-died";
inline constexpr std::string_view kAgentUpdateCycleFailed = "agent-update-cycle-failed";
inline constexpr std::string_view kAgentUpdateBackupFailed = "agent-update-backup-failed";
inline constexpr std::string_view kAgentUpdateFailed = "agent-update-failed";
inline constexpr std::string_view kAgentUpdateCompleted = "agent-update-completed";
inline constexpr std::string_view kAssetCacheFailed = "asset-cache-failed";
inline constexpr std::string_view kAdPopFailed = "ad-pop-failed";
inline constexpr std::string_view kAdExpireFailed = "ad-expire-failed";
inline constexpr std::string_view kAdServerReturnedNoAds = "ad-server-returned-no-ads";
inline constexpr std::string_view kAdServerReturnedNoAssets = "ad-server-returned-no-assets";
inline constexpr std::string_view kAdServerEndpointFailed = "ad-server-endpoint-failed";
inline constexpr std::string_view kAppCacheFailed = "app-cache-failed";
inline constexpr std::string_view kContentRendered = "content-rendered";

// One event as stored and sent: keys "name", "source", "severity", "message",
// "eventTime" (milliseconds since the Unix epoch, UTC), in that order.
struct Event {
  std::string name;
  std::string source;
  Severity severity;
  std::string message;
  int64_t eventTime = 0;

  json::OrderedJson ToJson() const;
  // Missing keys stay empty; a key of the wrong type is an error.
  static Result<Event> FromJson(const json::Json& value);
  bool operator==(const Event&) const = default;
};

// For modules that only raise events with the default source (process checker,
// update installer): name, message, severity.
using EventFunc = std::function<void(const std::string& name, const std::string& message, const Severity& severity)>;

// For the ad-server client: name, message, source, severity.
using EventFn = std::function<void(const std::string& name, const std::string& message, const std::string& source,
                                   const Severity& severity)>;

}  // namespace orvane::event
