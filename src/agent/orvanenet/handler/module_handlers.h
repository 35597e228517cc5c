#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "agent/orvanenet/net/router.h"
#include "common/platform/network.h"

// Handlers that reach the agent's modules through the session context.
namespace orvane::orvanenet::handler {

using InterfaceLister = std::function<Result<std::vector<platform::NetInterface>>()>;

// Interfaces come from the platform layer unless a lister is given.
net::SessionHandlerFunc Identify(InterfaceLister interfaces = {});
net::SessionHandlerFunc SetId();
net::SessionHandlerFunc Verify();
net::SessionHandlerFunc SetConfig();
net::SessionHandlerFunc UpdateVersions();
// Start time: when the agent process started.
net::SessionHandlerFunc StatusHandler(std::chrono::system_clock::time_point startTime);
net::SessionHandlerFunc UpdateDeviceFlags();

}  // namespace orvane::orvanenet::handler
