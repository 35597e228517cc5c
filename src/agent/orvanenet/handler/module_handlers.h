#pragma once

#include <chrono>

#include "agent/orvanenet/net/router.h"

// Handlers that reach the agent's modules through the session context.
namespace orvane::orvanenet::handler {

net::SessionHandlerFunc Identify();
net::SessionHandlerFunc SetId();
net::SessionHandlerFunc Verify();
net::SessionHandlerFunc SetConfig();
net::SessionHandlerFunc UpdateVersions();
// Start time: when the agent process started.
net::SessionHandlerFunc StatusHandler(std::chrono::system_clock::time_point startTime);
net::SessionHandlerFunc UpdateDeviceFlags();

}  // namespace orvane::orvanenet::handler
