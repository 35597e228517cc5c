/*
 * Builds the loopback and all-interfaces addresses from the fixed ports, the local status URL for
 * a port, and the configuration key of the cache folder.
 */
#include "common/constants.h"

#include <fmt/format.h>

namespace orvane::constants {

std::string AgentLocalAddress() { return fmt::format("localhost:{}", kAgentPort); }
std::string AgentAllInterfacesAddress() { return fmt::format("0.0.0.0:{}", kAgentPort); }
std::string WatchdogLocalAddress() { return fmt::format("localhost:{}", kWatchdogPort); }
std::string StatusUrl(int port) { return fmt::format("http://localhost:{}/status", port); }
std::string CacheDirKey() { return fmt::format("{}.dir", "cache"); }

}  // namespace orvane::constants
