#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/orvanenet/handler/image.h"
#include "agent/orvanenet/handler/module_handlers.h"
#include "agent/orvanenet/net/router.h"
#include "common/error.h"

// The remote commands of the management server.
namespace orvane::orvanenet::handler {

struct Options {
  // Ends the process; replaced by tests.
  std::function<void(int status)> exit;
  std::chrono::nanoseconds restartDelay = std::chrono::seconds(5);
  // Captures the first display; replaced by tests.
  std::function<Result<Image>()> capture;
  // Lists the network interfaces for "/identify"; replaced by tests.
  InterfaceLister interfaces;
  // When the agent process started; the start of the process when unset.
  std::chrono::system_clock::time_point startTime{};
};

// Registers the twelve routes in their fixed order.
void RegisterAll(net::Router& router, const Options& options);

// The handlers that need no module, for tests.
net::SessionHandlerFunc Screenshot(std::function<Result<Image>()> capture);
net::SessionHandlerFunc GetLogs();
net::SessionHandlerFunc GetPlayerInternals();
net::SessionHandlerFunc UpdateRestartSchedule();
net::SessionHandlerFunc RestartPlayer(std::function<void(int)> exit, std::chrono::nanoseconds delay);

// "+hhmm" / "-hhmm" of a UTC offset in seconds, rounded to the nearest minute.
std::string UtcOffsetSecondsToHours(long offsetSeconds);

// Local time as RFC 3339 with whole seconds and the local offset ("Z" for UTC).
std::string FormatLocalRfc3339(std::chrono::system_clock::time_point t);

}  // namespace orvane::orvanenet::handler
